/*
 * Builds and takes down the simulated USB stack for a test, and reads back the trace of the test
 * image. Setup goes from the bottom up: driver image, adapter model, glue, host controller, then
 * the device attached above the PDO of the port, and last the owner that hands these pointers to
 * the pipes. Teardown stops the control pipe while everything below it still works, then releases
 * the rest.
 */
#include "UsbFixture.h"

#include <chrono>
#include <thread>

#include "KDebugTrace.h"
#include "KDriverBase.h"
#include "UsbTestImage.h"
#include "dbg_capture.h"
#include "ke_control.h"
#include "ldr_loader.h"

// The condition is tested before the time, so it runs at least once even with 0 ms, and a
// condition that comes true during the last sleep still counts.
bool waitFor(const std::function<bool()>& condition, int milliseconds)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A failed ASSERT leaves this function early with the later members still empty; unplugAll checks
// for that.
void UsbFixture::plug(const kvsim::AdapterSettings& settings)
{
  KiUseRealClock();
  kvdbg::DbgClearCapture();
  ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"kvusbtest", DriverEntry, &driver));
  commonMask = 0;
  driverMask = 0xFFFFFFFF;
  adapter = std::make_unique<kvsim::CAdapterModel>(settings);
  glue = std::make_unique<CUsbDeviceGlue>(*adapter);
  host = std::make_unique<CUsbHostController>();
  ASSERT_EQ(STATUS_SUCCESS, host->Start());
  ASSERT_EQ(STATUS_SUCCESS, host->PlugDevice(glue.get(), &port));
  pdo = host->PhysicalDevice(port);
  ASSERT_NE(nullptr, pdo);
  device = kvusbtestNewDevice();
  ASSERT_NE(nullptr, device);
  lower.emplace();
  ASSERT_EQ(STATUS_SUCCESS, lower->Attach(device, pdo));
  control.emplace();
  owner = std::make_unique<CTestPipeOwner>();
  owner->lower = &*lower;
  owner->deviceObject = device->DeviceObject();
  owner->control = &*control;
}

void UsbFixture::startControlPipe()
{
  ASSERT_EQ(STATUS_SUCCESS, control->init(owner.get(), 5, URB_FUNCTION_VENDOR_OTHER));
}

void UsbFixture::unplugAll()
{
  if (control) {
    control->stopControlPipe(4);
    control.reset();
  }
  if (lower) {
    lower->Detach();
    lower.reset();
  }
  if (device != nullptr) {
    kvusbtestDeleteDevice(device);
    device = nullptr;
  }
  if (host) {
    // The host was given a raw pointer to the glue, and the glue a reference to the adapter, so
    // they are released in the order host, glue, adapter.
    host->Shutdown();
    host.reset();
  }
  glue.reset();
  adapter.reset();
  if (driver != nullptr) {
    driverMask = 0;
    EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(driver));
    driver = nullptr;
  }
  owner.reset();
}

std::vector<std::string> UsbFixture::traceTexts()
{
  std::vector<std::string> texts;
  for (const std::string& line : kvdbg::DbgCapturedTexts("kvusbtest")) {
    // Cuts the 9-character module name and the 12 characters behind it: a 30-character line keeps
    // its last 9. Lines of 21 characters or fewer stay whole.
    texts.push_back(line.size() > 21 && line.compare(0, 9, "kvusbtest") == 0 ? line.substr(21) : line);
  }
  return texts;
}

bool UsbFixture::traced(const std::string& text)
{
  for (const std::string& line : traceTexts()) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

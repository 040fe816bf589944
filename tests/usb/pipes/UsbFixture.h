// One adapter model on a port of the USB host, a device of the test image attached above its PDO, the lower device
// and the control pipe, and the image's trace lines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CUsbControlPipe.h"
#include "CUsbPipeOwner.h"
#include "KUsbLowerDevice.h"
#include "UsbDeviceGlue.h"
#include "UsbHostController.h"
#include "adapter/AdapterModel.h"

// Polls the condition until it holds or the time is up.
bool waitFor(const std::function<bool()>& condition, int milliseconds = 3000);

class CTestPipeOwner : public CUsbPipeOwner {
public:
  KUsbLowerDevice* usbLowerDevice() override { return lower; }
  PDEVICE_OBJECT usbDeviceObject() override { return deviceObject; }
  CUsbControlPipe* usbControlPipe() override { return control; }
  bool isDeviceGoingAway() override { return goingAway.load(); }

  KUsbLowerDevice* lower = nullptr;
  PDEVICE_OBJECT deviceObject = nullptr;
  CUsbControlPipe* control = nullptr;
  std::atomic<bool> goingAway{false};
};

class UsbFixture : public ::testing::Test {
protected:
  // Called by SetUp; a test that needs other settings calls TearDown and plugs again.
  void plug(const kvsim::AdapterSettings& settings = kvsim::AdapterSettings());
  void unplugAll();
  void SetUp() override { plug(); }
  void TearDown() override { unplugAll(); }

  // Starts the control pipe the way the device start does.
  void startControlPipe();
  static bool traced(const std::string& text);
  static std::vector<std::string> traceTexts();

  std::unique_ptr<kvsim::CAdapterModel> adapter;
  std::unique_ptr<CUsbDeviceGlue> glue;
  std::unique_ptr<CUsbHostController> host;
  ULONG port = 0;
  PDEVICE_OBJECT pdo = nullptr;
  PDRIVER_OBJECT driver = nullptr;
  KDevice* device = nullptr;
  std::optional<KUsbLowerDevice> lower;
  std::optional<CUsbControlPipe> control;
  std::unique_ptr<CTestPipeOwner> owner;
};

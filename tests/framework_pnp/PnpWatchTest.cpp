// CKernelPnpWatch on a device-interface class: a device already present arrives through the work item at
// PASSIVE_LEVEL, removal reaches the owner, a second watch is refused, stop unregisters once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "KDebugTrace.h"
#include "ProbeDriver.h"
#include "dbg_capture.h"
#include "ke_control.h"
#include "ldr_loader.h"
#include "pnp_manager.h"

namespace {

constexpr GUID ProbeClass = {0x4B565046, 0x5050, 0x4E00, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B}};

size_t countTraced(const std::string& text)
{
  size_t count = 0;
  for (const std::string& line : kvdbg::DbgCapturedTexts()) {
    count += line.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

bool waitTraced(const std::string& text)
{
  for (int i = 0; i < 500; i++) {
    if (countTraced(text) > 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class PnpWatchTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    KiSetStopHook([this](const KI_STOP& stop) { m_stops.push_back(stop.Line); });
    kvdbg::DbgClearCapture();
    ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"fwpnp", DriverEntry, &m_driver));
    commonMask = 0xFFFFFFFF;
  }

  void TearDown() override
  {
    probeUnwatch(true);
    KvPnpRemoveAll();
    EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(m_driver));
    commonMask = 0;
    KiSetStopHook(nullptr);
    for (const std::string& stop : m_stops) {
      ADD_FAILURE() << "stop: " << stop;
    }
  }

  PKV_DEVNODE plug(const char16_t* instance)
  {
    KV_DEVICE_DESCRIPTION description;
    description.DeviceId = u"fwpnp";
    description.InstanceId = instance;
    description.HardwareIds = {u"ROOT\\fwpnp"};
    description.Service = u"fwpnp";
    description.ClassGuid = ProbeClass;
    description.Persistent = false;
    return KvPnpCreateDevnode(description, nullptr);
  }

  PDRIVER_OBJECT m_driver = nullptr;
  std::vector<std::string> m_stops;
};

TEST_F(PnpWatchTest, APresentDeviceArrivesAtPassiveLevelAndItsRemovalReachesTheOwner)
{
  PKV_DEVNODE devnode = plug(u"0200");
  ASSERT_NE(nullptr, devnode);
  ASSERT_EQ(STATUS_SUCCESS, probeWatch(m_driver));
  ASSERT_TRUE(waitTraced("client arrived <\\??\\ROOT#fwpnp#0200#"));
  EXPECT_TRUE(waitTraced("> irql 0"));
  EXPECT_EQ(STATUS_ACCESS_DENIED, probeWatch(m_driver)) << "one registration at a time";

  EXPECT_EQ(STATUS_SUCCESS, KvPnpQueryRemoveDevice(devnode));
  EXPECT_EQ(1u, countTraced("client removed <\\??\\ROOT#fwpnp#0200#"));

  probeUnwatch(false);
  probeUnwatch(false);
  EXPECT_EQ(1u, countTraced("Unregister Pnp notification for handle"));
}

} // namespace

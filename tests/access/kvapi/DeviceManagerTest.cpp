// The device manager's window procedure: WM_DEVICECHANGE and WM_POWERBROADCAST messages with hand-built records,
// sent to it directly, and the callbacks they cause. No message loop, no PC.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CDeviceManager.h"

namespace {

// Registers two callbacks for one interface class, one for another and one for power events, then
// sends messages to the manager's window and compares what was recorded. All four registrations
// use Record, told apart by their userData label, and append to the global g_Calls. The fixture
// clears that log and starts a new manager for each test. The window belongs to the test's own
// thread, so SendMessageA runs the window procedure directly and the calls are recorded when it
// returns.
constexpr GUID kClassA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kClassA in the last byte only, 9 for 8, so a comparison of less than the whole GUID
// would show up as a call to the wrong label.
constexpr GUID kClassB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr GUID kClassUnknown = {0x99999999, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

struct CALL {
  ULONG Type;
  std::string Name;
  bool operator==(const CALL&) const = default;
};

std::vector<CALL> g_Calls;

// Reads value as a pointer to text: the label "first" with "nameA" is recorded as "first:nameA",
// and a value of 0 leaves just the label and the colon, as in "power:".
void Record(void* userData, ULONG type, void*, ULONG_PTR value)
{
  g_Calls.push_back({type, std::string(static_cast<const char*>(userData)) + ":" +
                               (value != 0 ? reinterpret_cast<const char*>(value) : "")});
}

DEV_BROADCAST_DEVICEINTERFACE_A InterfaceRecord(const GUID& interfaceClass)
{
  DEV_BROADCAST_DEVICEINTERFACE_A record = {};
  record.dbcc_size = sizeof(record);
  record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record.dbcc_classguid = interfaceClass;
  return record;
}

class DeviceManagerTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_Calls.clear();
    ASSERT_EQ(m_Manager.init(), 0u);
    ASSERT_EQ(m_Manager.addInterface(Record, const_cast<char*>("first"), kClassA, "nameA"), 0u);
    // The same class a second time: the expected calls name only "first", so this entry would
    // reveal a manager that calls every match.
    ASSERT_EQ(m_Manager.addInterface(Record, const_cast<char*>("second"), kClassA, "nameA2"), 0u);
    ASSERT_EQ(m_Manager.addInterface(Record, const_cast<char*>("b"), kClassB, ""), 0u);
    m_Manager.setPowerCallback(Record, const_cast<char*>("power"));
  }

  CDeviceManager m_Manager;
};

TEST_F(DeviceManagerTest, MessagesCallTheFirstNodeOfTheirClassOrThePowerCallback)
{
  DEV_BROADCAST_DEVICEINTERFACE_A a = InterfaceRecord(kClassA);
  DEV_BROADCAST_DEVICEINTERFACE_A b = InterfaceRecord(kClassB);
  strcpy(b.dbcc_name, "");
  DEV_BROADCAST_DEVICEINTERFACE_A unknown = InterfaceRecord(kClassUnknown);
  // Rows without calls still expect TRUE as the answer. The row with 0xC000 comes out as 0xC000,
  // because DBT_DEVICEARRIVAL is 0x8000 and that bit is already in it; a manager that tested the
  // bit instead of the whole value would call back.
  const struct {
    UINT Message;
    WPARAM WParam;
    const void* Record;
    std::vector<CALL> Calls;
  } cases[] = {
      {WM_DEVICECHANGE, DBT_DEVICEARRIVAL, &a, {{DeviceEventArrival, "first:nameA"}}},
      {WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, &a, {{DeviceEventRemoval, "first:nameA"}}},
      {WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, &b, {{DeviceEventRemoval, "b:"}}},
      {WM_DEVICECHANGE, DBT_DEVICEARRIVAL, &unknown, {}},
      {WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, &a, {}},
      {WM_DEVICECHANGE, 0x0007, nullptr, {}}, // DBT_DEVNODES_CHANGED carries no record
      {WM_DEVICECHANGE, 0xC000 | DBT_DEVICEARRIVAL, &a, {}},
      {WM_POWERBROADCAST, PBT_APMSUSPEND, nullptr, {{DeviceEventSuspend, "power:"}}},
      {WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, nullptr, {{DeviceEventResume, "power:"}}},
      {WM_POWERBROADCAST, PBT_APMQUERYSUSPENDFAILED, nullptr, {{DeviceEventResume, "power:"}}},
      {WM_POWERBROADCAST, PBT_APMQUERYSUSPEND, nullptr, {}},
      {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, nullptr, {}},
  };
  for (const auto& c : cases) {
    g_Calls.clear();
    const LRESULT answer = SendMessageA(m_Manager.window(), c.Message, c.WParam, reinterpret_cast<LPARAM>(c.Record));
    EXPECT_EQ(g_Calls, c.Calls) << std::hex << c.Message << " " << c.WParam;
    EXPECT_EQ(answer, TRUE) << std::hex << c.Message << " " << c.WParam;
  }
}

TEST_F(DeviceManagerTest, ClearedCallbacksAndUnknownHandlesCallNothing)
{
  // No handle was ever registered, so any value is unknown.
  EXPECT_EQ(m_Manager.removeHandle(reinterpret_cast<HANDLE>(0x1234)), static_cast<DWORD>(ERROR_INVALID_DATA));
  m_Manager.clearCallbacks();
  DEV_BROADCAST_DEVICEINTERFACE_A a = InterfaceRecord(kClassA);
  // Before clearCallbacks this message and the next would have recorded "first:nameA" and
  // "power:".
  SendMessageA(m_Manager.window(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&a));
  SendMessageA(m_Manager.window(), WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  EXPECT_TRUE(g_Calls.empty());
}

TEST_F(DeviceManagerTest, ShutdownClosesTheWindowAndASecondManagerCanStartAfter)
{
  // Fetched before the shutdown, as the check afterwards needs the old handle.
  HWND window = m_Manager.window();
  m_Manager.shutdown();
  EXPECT_FALSE(IsWindow(window));
  // Starts while the first manager object still exists, so it is shutdown, not the destructor,
  // that has to make room for it.
  CDeviceManager second;
  EXPECT_EQ(second.init(), 0u);
  EXPECT_TRUE(IsWindow(second.window()));
}

} // namespace

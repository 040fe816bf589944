// The service control manager of a running PC, through advapi32: kernel driver services loaded and unloaded,
// scripted Win32 services, deletion, the enumeration's size protocol and the refusals without elevation.
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>

#include "PcFixture.h"

namespace {

// Each test starts with three installed drivers that differ in how they stop: kvtestdrv can be
// stopped, kvnounload has no unload routine, and kvpnpdrv is held by a root device. The tests
// reach them through m_Manager, which is opened with all access while the process still counts as
// elevated.
class ServiceTest : public PcFixture {
protected:
  void SetUp() override
  {
    // A failed ASSERT leaves only the function it stands in. Without this wrapper the requests
    // below would go on to a PC that did not boot.
    ASSERT_NO_FATAL_FAILURE(PcFixture::SetUp());
    ASSERT_TRUE(m_Pc->Request("install", {"kvtestdrv", KVTESTDRV_PATH}));
    ASSERT_TRUE(m_Pc->Request("install", {"kvnounload", KVNOUNLOAD_PATH}));
    ASSERT_TRUE(m_Pc->Request("install", {"kvpnpdrv", KVPNPDRV_PATH}));
    // The device names kvpnpdrv as its service, so that driver is installed first. The device is
    // why kvpnpdrv is already running when a test begins.
    ASSERT_TRUE(m_Pc->Request("root", {"kvtest", "kvpnpdrv", "{4B565054-0001-4000-8000-000000000001}", "KvTest"}));
    m_Manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_Manager, nullptr);
  }
  void TearDown() override
  {
    // Null when SetUp ended early or when a test closed the manager for a restart. The handle is
    // closed before the base class shuts the PC down.
    if (m_Manager != nullptr) {
      CloseServiceHandle(m_Manager);
    }
    PcFixture::TearDown();
  }

  // The status starts zeroed, so a failed query returns 0, which is none of the SERVICE_ state
  // values.
  DWORD State(SC_HANDLE service)
  {
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    return status.dwCurrentState;
  }

  SC_HANDLE m_Manager = nullptr;
};

enum SERVICE_CALL { Query, Stop, Start };

// One row of the table: an optional script, one call on one service, and the answer expected from
// it.
struct SERVICE_STEP {
  const char* Script; // simpc service arguments before the step, or nullptr
  const char* Service;
  SERVICE_CALL Call;
  BOOL Result;
  DWORD Error;
  DWORD StateAfter; // what the call answered (Query, Stop) or the next status query shows (Start)
};

TEST_F(ServiceTest, EachKindOfServiceAnswersItsControlsAndMovesToItsNextState)
{
  // The rows share one PC, and each starts from the state the row before left, so their order is
  // part of the test. After "after 2", the query that follows the start shows START_PENDING and
  // the next row's query, the second, shows RUNNING. An added or removed query would shift such
  // rows.
  const SERVICE_STEP steps[] = {
      {nullptr, "kvtestdrv", Query, TRUE, 0, SERVICE_STOPPED},
      {nullptr, "kvtestdrv", Stop, FALSE, ERROR_SERVICE_NOT_ACTIVE, SERVICE_STOPPED},
      {nullptr, "kvtestdrv", Start, TRUE, 0, SERVICE_RUNNING},
      {nullptr, "kvtestdrv", Start, FALSE, ERROR_SERVICE_ALREADY_RUNNING, SERVICE_RUNNING},
      {nullptr, "kvtestdrv", Stop, TRUE, 0, SERVICE_STOPPED},
      {nullptr, "kvnounload", Start, TRUE, 0, SERVICE_RUNNING},
      {nullptr, "kvnounload", Stop, FALSE, ERROR_INVALID_SERVICE_CONTROL, SERVICE_RUNNING},
      // Plug and Play still runs the root device on it.
      {nullptr, "kvpnpdrv", Stop, FALSE, ERROR_INVALID_SERVICE_CONTROL, SERVICE_RUNNING},
      // The Program Compatibility Assistant of a 6.x profile: running, stopped at the first query after the stop.
      {nullptr, "PcaSvc", Query, TRUE, 0, SERVICE_RUNNING},
      {nullptr, "PcaSvc", Stop, TRUE, 0, SERVICE_STOP_PENDING},
      {nullptr, "PcaSvc", Query, TRUE, 0, SERVICE_STOPPED},
      {"after 2", "PcaSvc", Start, TRUE, 0, SERVICE_START_PENDING},
      {nullptr, "PcaSvc", Query, TRUE, 0, SERVICE_RUNNING},
      {"refuse", "PcaSvc", Stop, FALSE, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, SERVICE_RUNNING},
      {"never", "PcaSvc", Stop, TRUE, 0, SERVICE_STOP_PENDING},
      {nullptr, "PcaSvc", Query, TRUE, 0, SERVICE_STOP_PENDING},
      {nullptr, "PcaSvc", Stop, FALSE, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, SERVICE_STOP_PENDING},
      {"stopped", "PcaSvc", Query, TRUE, 0, SERVICE_STOPPED},
      {"fallback 1", "PcaSvc", Start, TRUE, 0, SERVICE_STOPPED},
  };
  int index = 0;
  for (const SERVICE_STEP& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++) + " " + step.Service);
    if (step.Script != nullptr) {
      std::vector<std::string> arguments = {step.Service};
      const std::string script = step.Script;
      // Splits at the first space: "after 2" on PcaSvc becomes the arguments PcaSvc, after, 2.
      // "refuse" has no space, so find gives npos, substr takes the whole word and no third
      // argument is added.
      const size_t space = script.find(' ');
      arguments.push_back(script.substr(0, space));
      if (space != std::string::npos) {
        arguments.push_back(script.substr(space + 1));
      }
      ASSERT_TRUE(m_Pc->Request("service", arguments));
    }
    // Each row opens its own handle, so the state carried from row to row is the service's and not
    // the handle's.
    SC_HANDLE service = OpenServiceA(m_Manager, step.Service, SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    // A successful call need not reset the last error, and the check below expects 0 after
    // success. A value left by an earlier row would fail it.
    SetLastError(0);
    BOOL result = FALSE;
    DWORD state = 0;
    switch (step.Call) {
    case Query:
      result = QueryServiceStatus(service, &status);
      state = status.dwCurrentState;
      break;
    case Stop:
      result = ControlService(service, SERVICE_CONTROL_STOP, &status);
      // The status is read after a refusal too: stopping the idle kvtestdrv gives
      // ERROR_SERVICE_NOT_ACTIVE together with SERVICE_STOPPED.
      state = status.dwCurrentState;
      break;
    case Start:
      // StartServiceA hands back no status, so the state is queried further down.
      result = StartServiceA(service, 0, nullptr);
      break;
    }
    EXPECT_EQ(result, step.Result);
    // Compared before State is called, whose query could replace the last error.
    EXPECT_EQ(GetLastError(), result ? 0 : step.Error);
    if (step.Call == Start) {
      // Only a start gets this extra query. After the first stop of PcaSvc it would already show
      // STOPPED where the row expects STOP_PENDING.
      state = State(service);
    }
    EXPECT_EQ(state, step.StateAfter);
    EXPECT_TRUE(CloseServiceHandle(service));
  }
}

TEST_F(ServiceTest, OpeningNamesTheMissingDatabaseOrService)
{
  EXPECT_EQ(OpenSCManagerA(nullptr, "Other", SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DATABASE_DOES_NOT_EXIST));
  SC_HANDLE active = OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_CONNECT);
  EXPECT_NE(active, nullptr);
  // The database is valid here, so the error concerns the service name alone.
  EXPECT_EQ(OpenServiceA(active, "kvnosuch", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // Service names are matched without regard to case.
  SC_HANDLE service = OpenServiceA(active, "KVTESTDRV", SERVICE_QUERY_STATUS);
  EXPECT_NE(service, nullptr);
  // A handle opened for status only may not stop the service.
  SERVICE_STATUS status{};
  // kvtestdrv is stopped, and a handle with the stop right would get ERROR_SERVICE_NOT_ACTIVE.
  // ERROR_ACCESS_DENIED therefore shows that the handle's rights are checked before the service's
  // state.
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The variable keeps its value after the close, and the repeated close below passes it again.
  // Nothing is opened in between, so the value cannot have been given to a new handle.
  CloseServiceHandle(service);
  CloseServiceHandle(active);
  // A handle closed, or none at all, is refused, and the manager goes on answering.
  EXPECT_FALSE(CloseServiceHandle(service));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseServiceHandle(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_NE(OpenServiceA(m_Manager, "kvtestdrv", SERVICE_QUERY_STATUS), nullptr);
}

// Two handles are held on one service, so that the mark for deletion, the first close and the last
// close can each be observed separately.
TEST_F(ServiceTest, DeletedServiceLosesItsKeyAtTheLastCloseOnly)
{
  // The image path is not checked at creation; the missing file shows only at the start below.
  SC_HANDLE created = CreateServiceA(m_Manager, "kvsvcnew", "New driver", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "System32\\drivers\\kvsvcnew.sys",
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(created, nullptr);
  // The name alone decides: another path and no display name still give ERROR_SERVICE_EXISTS.
  EXPECT_EQ(CreateServiceA(m_Manager, "kvsvcnew", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "x.sys", nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  // Opened before the deletion, because a marked service can no longer be opened.
  SC_HANDLE second = OpenServiceA(m_Manager, "kvsvcnew", SERVICE_ALL_ACCESS);
  ASSERT_NE(second, nullptr);
  // Its image is not on the disk.
  EXPECT_FALSE(StartServiceA(second, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // This only sets the mark. The mark belongs to the service, so a second deletion is refused
  // through the other handle as well.
  EXPECT_TRUE(DeleteService(created));
  EXPECT_FALSE(DeleteService(second));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_EQ(OpenServiceA(m_Manager, "kvsvcnew", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  const char key[] = "SYSTEM\\CurrentControlSet\\Services\\kvsvcnew";
  HKEY opened = nullptr;
  EXPECT_TRUE(CloseServiceHandle(created));
  // One handle is closed, but second still holds the service, so its key must be there with its
  // values.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &opened), ERROR_SUCCESS);
  // The size goes in as the room available, here the 4 bytes of a DWORD.
  DWORD type = 0, size = sizeof(type);
  EXPECT_EQ(RegQueryValueExA(opened, "Type", nullptr, nullptr, reinterpret_cast<LPBYTE>(&type), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(SERVICE_KERNEL_DRIVER));
  RegCloseKey(opened);
  // With the last handle the key goes, and the error for the name changes from marked for deletion
  // to does not exist.
  EXPECT_TRUE(CloseServiceHandle(second));
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &opened), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenServiceA(m_Manager, "kvsvcnew", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

// A driver that refuses its stop keeps its key while it runs; the mark outlives the restart, whose boot removes it.
TEST_F(ServiceTest, DeletedServiceThatCannotBeStoppedLosesItsKeyAtTheNextBoot)
{
  SC_HANDLE running = OpenServiceA(m_Manager, "kvnounload", SERVICE_ALL_ACCESS);
  ASSERT_NE(running, nullptr);
  // The driver has to be running: it is what keeps the key after the last handle is closed.
  ASSERT_TRUE(StartServiceA(running, 0, nullptr));
  EXPECT_TRUE(DeleteService(running));
  EXPECT_TRUE(CloseServiceHandle(running));
  const char key[] = "SYSTEM\\CurrentControlSet\\Services\\kvnounload";
  HKEY opened = nullptr;
  // No handle on the service is left, yet the key is still there, unlike that of the stopped
  // service in the test before.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &opened), ERROR_SUCCESS);
  RegCloseKey(opened);
  EXPECT_EQ(OpenServiceA(m_Manager, "kvnounload", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  // The handle belongs to the run that ends here. It is cleared at once, so that TearDown does not
  // close it again if an ASSERT below leaves the test.
  CloseServiceHandle(m_Manager);
  m_Manager = nullptr;

  // The same m_Pc boots again on the same machine folder, so what the registry keeps carries over
  // to the second run.
  ASSERT_TRUE(m_Pc->ShutDown());
  ASSERT_TRUE(m_Pc->Boot());
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &opened), ERROR_FILE_NOT_FOUND);
  // The new run needs its own manager handle, which TearDown closes.
  m_Manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(m_Manager, nullptr);
  EXPECT_EQ(OpenServiceA(m_Manager, "kvnounload", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // Services not marked stay.
  SC_HANDLE kept = OpenServiceA(m_Manager, "kvtestdrv", SERVICE_QUERY_STATUS);
  EXPECT_NE(kept, nullptr);
  CloseServiceHandle(kept);
  std::ifstream log(m_Pc->Machine() + "/debug.log");
  const std::string lines((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The newline belongs to the search text, so a longer service name that begins the same way
  // would not match.
  EXPECT_NE(lines.find("simpc: boot deletes service kvnounload\n"), std::string::npos);
}

TEST_F(ServiceTest, DriverEnumerationAsksForItsSizeAndLaysRecordsBeforeTheirTexts)
{
  DWORD needed = 0, returned = 0, resume = 0;
  // With no buffer the call fails on purpose and reports in needed how many bytes the full list
  // takes.
  EXPECT_FALSE(EnumServicesStatusExA(m_Manager, SC_ENUM_PROCESS_INFO, SERVICE_DRIVER, SERVICE_STATE_ALL, nullptr, 0,
                                     &needed, &returned, &resume, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(returned, 0u);
  std::vector<BYTE> buffer(needed);
  // Starts the second call at the first service again, whatever the sizing call left here.
  resume = 0;
  ASSERT_TRUE(EnumServicesStatusExA(m_Manager, SC_ENUM_PROCESS_INFO, SERVICE_DRIVER, SERVICE_STATE_ALL, buffer.data(),
                                    needed, &needed, &returned, &resume, nullptr));
  auto* records = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSA*>(buffer.data());
  size_t texts = 0;
  std::vector<std::string> names;
  for (DWORD i = 0; i < returned; i++) {
    names.push_back(records[i].lpServiceName);
    // The 2 stands for the terminators of both texts; "kvtestdrv" alone takes 9 + 1 = 10 bytes.
    texts += strlen(records[i].lpServiceName) + strlen(records[i].lpDisplayName) + 2;
    const BYTE* text = reinterpret_cast<const BYTE*>(records[i].lpServiceName);
    // The array of records comes first, so a name may start no earlier than the end of the last
    // record and must lie inside the buffer.
    EXPECT_GE(text, buffer.data() + returned * sizeof(ENUM_SERVICE_STATUS_PROCESSA));
    EXPECT_LT(text, buffer.data() + buffer.size());
    EXPECT_EQ(records[i].ServiceStatusProcess.dwServiceType, static_cast<DWORD>(SERVICE_KERNEL_DRIVER));
    // Only kvpnpdrv has been started, by its root device; the other two are merely installed.
    EXPECT_EQ(records[i].ServiceStatusProcess.dwCurrentState,
              names.back() == "kvpnpdrv" ? SERVICE_RUNNING : SERVICE_STOPPED);
  }
  // The size has to match exactly: records and texts with no gap and no spare byte.
  EXPECT_EQ(buffer.size(), returned * sizeof(ENUM_SERVICE_STATUS_PROCESSA) + texts);
  // Driver services only, in name order.
  EXPECT_EQ(names, (std::vector<std::string>{"kvnounload", "kvpnpdrv", "kvtestdrv"}));

  // Room for one record: it comes, and the resume handle points at the rest.
  std::vector<BYTE> small(sizeof(ENUM_SERVICE_STATUS_PROCESSA) + 32);
  resume = 0;
  EXPECT_FALSE(EnumServicesStatusExA(m_Manager, SC_ENUM_PROCESS_INFO, SERVICE_DRIVER, SERVICE_STATE_ALL, small.data(),
                                     static_cast<DWORD>(small.size()), &needed, &returned, &resume, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(returned, 1u);
  // The index at which a further call would go on, with one of the three services delivered.
  EXPECT_EQ(resume, 1u);
  EXPECT_STREQ(reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSA*>(small.data())->lpServiceName, "kvnounload");
}

TEST_F(ServiceTest, ProcessWithoutElevationIsRefusedWhatChangesServices)
{
  // m_Manager was opened in SetUp, before this point, so the test opens handles of its own. The
  // base TearDown unsets the variable, even when an ASSERT leaves the test early.
  setenv("KV_NOT_ELEVATED", "1", 1);
  EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, GENERIC_WRITE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Connecting and enumerating change nothing and are granted.
  SC_HANDLE reader = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  ASSERT_NE(reader, nullptr);
  // The manager handle is valid, so this refusal comes from the rights asked for on the service;
  // the query right alone is granted next.
  EXPECT_EQ(OpenServiceA(reader, "kvtestdrv", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SC_HANDLE service = OpenServiceA(reader, "kvtestdrv", SERVICE_QUERY_STATUS);
  EXPECT_NE(service, nullptr);
  EXPECT_EQ(State(service), static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(service);
  CloseServiceHandle(reader);
}

} // namespace

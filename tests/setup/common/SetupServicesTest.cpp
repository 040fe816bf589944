// The setup tools' service routines against the services of a running PC: kernel drivers loaded or not, the
// Program Compatibility Assistant's scripted reactions, the search for foreign CAPI drivers, and the refusal
// without administrator rights.
#include <stdlib.h>

#include <string>

#include "SetupFixture.h"
#include "SetupLog.h"
#include "SetupPcFixture.h"
#include "SetupServices.h"

namespace {

// Runs the routines that check, stop, start, delete and list services against the service manager
// of a booted test PC. SetUp registers kvtestdrv without loading it, so a test starts with that
// driver stopped and loads it when it needs a running one. A result is judged three ways: the
// return value, the state or flags written through pointers, and the German log entries found by
// Logged. Exists asks the service manager itself, since the routines' return values alone do not
// tell whether a service is still there.
class SetupServicesTest : public SetupPcFixture {
protected:
  void SetUp() override
  {
    // A fatal failure in the base SetUp returns from that function alone; the wrapper ends this
    // one too, before m_Pc is used.
    ASSERT_NO_FATAL_FAILURE(SetupPcFixture::SetUp());
    // The message boxes are compared with their English text, while the log entries stay German in
    // any case tested here.
    SetSetupLanguage(kLangEnglish);
    ASSERT_TRUE(m_Pc->Request("install", {"kvtestdrv", KVTESTDRV_PATH}));
  }
  // A driver service without an image, as another vendor's installer leaves one.
  void AddDriverService(const char* name, const char* displayName)
  {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    // Creating a service does not open its image, so the file need not exist. With a demand start
    // nothing runs it, and it stays in state 1, SERVICE_STOPPED.
    SC_HANDLE service =
        CreateServiceA(manager, name, displayName, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                       SERVICE_ERROR_NORMAL, "System32\\drivers\\x.sys", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }
  bool Exists(const char* name)
  {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    // The handle is closed by now and serves merely as a yes or no: OpenServiceA gives null for an
    // unknown name.
    return service != nullptr;
  }
  bool Logged(const std::string& caption, const std::string& value, const std::string& text)
  {
    // The search covers the whole log, so an entry written earlier in the same test matches as
    // well. Delete the log first where that matters.
    return SetupLog().find(Entry(caption, value, text, 0, true)) != std::string::npos;
  }
};

struct CHECK_CASE {
  const char* Name;
  BOOL Query;
  DWORD State;
  bool Result;
  const char* Text; // of the entry, nullptr for none
  const char* Value;
};

// With Query set, true means that the service is in another state than the one asked for.
// kvtestdrv is stopped (1): asking for SERVICE_STOPPED gives false, asking for SERVICE_RUNNING (4)
// gives true. A service that does not exist also gives false, and the log entry tells the two
// apart. Without Query the state is ignored and true means present.
TEST_F(SetupServicesTest, CheckServiceAnswersPresenceOrADifferentState)
{
  const CHECK_CASE cases[] = {
      {"kvtestdrv", FALSE, SERVICE_STOPPED, true, nullptr, nullptr},
      {"kvtestdrv", TRUE, SERVICE_STOPPED, false, "Service hat den angeforderten Status.\r\n",
       "Service: kvtestdrv, Status: 1"},
      {"kvtestdrv", TRUE, SERVICE_RUNNING, true, "Status entspricht nicht dem Angefordertem.\r\n",
       "Service: kvtestdrv, Status: 1"},
      {"PcaSvc", TRUE, SERVICE_STOPPED, true, "Status entspricht nicht dem Angefordertem.\r\n",
       "Service: PcaSvc, Status: 4"},
      {"kvnosuch", TRUE, SERVICE_STOPPED, false, "Kein Handle auf den Service.\r\n", "kvnosuch"},
  };
  for (const CHECK_CASE& check : cases) {
    SCOPED_TRACE(std::string(check.Name) + (check.Query ? " query " + std::to_string(check.State) : ""));
    // Without this, the entry of an earlier case could satisfy the search of a later one.
    DeleteLog();
    int accessDenied = 0;
    EXPECT_EQ(checkService(check.Name, check.Query, check.State, &accessDenied), check.Result);
    EXPECT_EQ(accessDenied, 0);
    if (check.Text == nullptr) {
      EXPECT_EQ(SetupLog(), "");
    } else {
      EXPECT_TRUE(Logged("checkService", check.Value, check.Text)) << SetupLog();
    }
  }
}

TEST_F(SetupServicesTest, WithoutAdministratorRightsTheChecksShowTheBoxAndEnd)
{
  // The variable holds for the whole process. The checks up to unsetenv are EXPECTs, because an
  // ASSERT would return early and leave later tests without rights.
  setenv("KV_NOT_ELEVATED", "1", 1);
  int accessDenied = 0;
  EXPECT_FALSE(checkService("kvtestdrv", TRUE, SERVICE_STOPPED, &accessDenied));
  // False is also the answer for a service already in the wanted state, so this flag is what marks
  // a refusal.
  EXPECT_EQ(accessDenied, 1);
  EXPECT_TRUE(Logged("checkService", "kvtestdrv", "Fehlende Adminrechte.\r\n"));
  EXPECT_FALSE(deleteService("kvtestdrv", TRUE, SERVICE_STOPPED));
  EXPECT_TRUE(Logged("deleteService", "kvtestdrv", "Fehlende Adminrechte.\r\n"));
  DWORD state = 0;
  EXPECT_FALSE(setServiceStatus(SERVICE_FORM::Stop, "kvtestdrv", &state, SERVICE_CONTROL_STOP, TRUE));
  unsetenv("KV_NOT_ELEVATED");
  EXPECT_TRUE(Exists("kvtestdrv"));
  const std::string boxes = DebugLog();
  const std::string box =
      "MessageBox: The program cannot be executed. | Restart the program with administrator access rights.";
  EXPECT_NE(boxes.find(box), std::string::npos) << boxes;
  // The second search starts one character after the first hit, so it needs a second box with the
  // same text.
  EXPECT_NE(boxes.find(box, boxes.find(box) + 1), std::string::npos) << "deleteService shows it too";
  EXPECT_NE(boxes.find("MessageBox: Error | Restart the program with administrator access rights."), std::string::npos);
}

TEST_F(SetupServicesTest, StopSendsNoControlToAStoppedServiceAndWaitsForOneThatStops)
{
  DWORD state = 0;
  // Stopping a stopped service answers false but still fills in the state, so false alone does not
  // mean that the service runs.
  EXPECT_FALSE(setServiceStatus(SERVICE_FORM::Stop, "kvtestdrv", &state, SERVICE_CONTROL_STOP, TRUE));
  EXPECT_EQ(state, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_TRUE(Logged("setServiceStatus:kvtestdrv", "SERVICE_STOPPED", "Service Status.\r\n"));
  EXPECT_EQ(SetupLog().find("Status gesetzt"), std::string::npos);

  ASSERT_TRUE(m_Pc->Request("load", {"kvtestdrv"}));
  // Now a control is sent. The log holds the state found before it, SERVICE_RUNNING, and the one
  // reached after it, SERVICE_STOPPED.
  EXPECT_TRUE(setServiceStatus(SERVICE_FORM::Stop, "kvtestdrv", &state, SERVICE_CONTROL_STOP, TRUE));
  EXPECT_EQ(state, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_TRUE(Logged("setServiceStatus:kvtestdrv", "SERVICE_RUNNING", "Service Status.\r\n"));
  EXPECT_TRUE(Logged("setServiceStatus:kvtestdrv", "SERVICE_STOPPED", "Status gesetzt.\r\n"));

  // PcaSvc reports STOP_PENDING until the second status query after the control.
  ASSERT_TRUE(m_Pc->Request("service", {"PcaSvc", "after", "2"}));
  EXPECT_TRUE(setServiceStatus(SERVICE_FORM::Stop, "PcaSvc", &state, SERVICE_CONTROL_STOP, FALSE));
  // A single query straight after the control would have given STOP_PENDING here, so the routine
  // has to keep asking until the stop is complete.
  EXPECT_EQ(state, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_TRUE(setServiceStatus(SERVICE_FORM::Start, "PcaSvc", &state, SERVICE_RUNNING, TRUE));
  EXPECT_EQ(state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(Logged("setServiceStatus:PcaSvc", "SERVICE_RUNNING", "Service gestartet.\r\n"));
  // A running service is not started again, and the start form never stops one.
  EXPECT_FALSE(setServiceStatus(SERVICE_FORM::Start, "PcaSvc", &state, SERVICE_RUNNING, FALSE));
  EXPECT_FALSE(setServiceStatus(SERVICE_FORM::Start, "PcaSvc", &state, SERVICE_STOPPED, FALSE));
  EXPECT_EQ(state, static_cast<DWORD>(SERVICE_RUNNING));

  ASSERT_TRUE(m_Pc->Request("service", {"PcaSvc", "refuse"}));
  EXPECT_FALSE(setServiceStatus(SERVICE_FORM::Stop, "PcaSvc", &state, SERVICE_CONTROL_STOP, TRUE));
  EXPECT_EQ(state, static_cast<DWORD>(SERVICE_RUNNING));
  // An unknown name already fails at the open, which is logged under its own caption with the
  // service name as value.
  EXPECT_FALSE(setServiceStatus(SERVICE_FORM::Stop, "kvnosuch", &state, SERVICE_CONTROL_STOP, TRUE));
  EXPECT_TRUE(Logged("setServiceStatus:OpenService", "kvnosuch", "Service nicht vorhanden.\r\n"));
}

TEST_F(SetupServicesTest, DeleteServiceDeletesOnlyInTheWantedState)
{
  ASSERT_TRUE(m_Pc->Request("load", {"kvtestdrv"}));
  // True although nothing is deleted: the driver runs and the wanted state is stopped. The later
  // successful deletion answers true as well, so Exists has to decide which of the two happened.
  EXPECT_TRUE(deleteService("kvtestdrv", TRUE, SERVICE_STOPPED));
  EXPECT_TRUE(Logged("deleteService", "kvtestdrv",
                     "Status entspricht nicht dem Angefordertem. Service kann nicht gelöscht werden.\r\n"));
  EXPECT_TRUE(Exists("kvtestdrv"));

  DWORD state = 0;
  EXPECT_TRUE(setServiceStatus(SERVICE_FORM::Stop, "kvtestdrv", &state, SERVICE_CONTROL_STOP, FALSE));
  EXPECT_TRUE(deleteService("kvtestdrv", TRUE, SERVICE_STOPPED));
  EXPECT_TRUE(Logged("deleteService", "kvtestdrv", "Service hat den angeforderten Status.\r\n"));
  EXPECT_TRUE(Logged("deleteService", "kvtestdrv", "Service wurde gelöscht.\r\n"));
  EXPECT_FALSE(Exists("kvtestdrv"));
  // The service is gone by now, and a missing one answers false.
  EXPECT_FALSE(deleteService("kvtestdrv", TRUE, SERVICE_STOPPED));
  EXPECT_TRUE(Logged("deleteService", "kvtestdrv", "Kein Handle auf den Service.\r\n"));
}

TEST_F(SetupServicesTest, ForeignCapiDriversAreFoundAndOnlyARunningOneClearsAllStopped)
{
  int foreign = 0, allStopped = 0;
  // Only the package's own and the system's CAPI service, and one whose "Capi" differs in case.
  AddDriverService("kvcapi", nullptr);
  AddDriverService("oscapi", nullptr);
  AddDriverService("ACapiX", nullptr);
  EXPECT_FALSE(getServices(&foreign, &allStopped));
  EXPECT_EQ(foreign, 0);
  // With no foreign driver found, allStopped is still set to 1; it started at 0, so the call wrote
  // it.
  EXPECT_EQ(allStopped, 1);

  AddDriverService("xcapi", nullptr);
  // This service has no "capi" in its name, so the search must go by more than that text.
  AddDriverService("fritzbase", "FRITZ!Card");
  EXPECT_TRUE(getServices(&foreign, &allStopped));
  EXPECT_EQ(foreign, 1);
  EXPECT_EQ(allStopped, 1);
  EXPECT_TRUE(Logged("getServices", "Service: xcapi, Status: 1", "Service hat den Status SERVICE_STOPPED.\r\n"));
  EXPECT_TRUE(Logged("getServices", "Service: fritzbase, Status: 1", "Service hat den Status SERVICE_STOPPED.\r\n"));

  // A running one: the test driver's image installed under a CAPI name.
  ASSERT_TRUE(m_Pc->Request("install", {"avmcapi", KVTESTDRV_PATH}));
  ASSERT_TRUE(m_Pc->Request("load", {"avmcapi"}));
  // Cleared because the call before left it at 1, which would hide a call that does not set it.
  // allStopped is 1 already and has to drop to 0.
  foreign = 0;
  EXPECT_TRUE(getServices(&foreign, &allStopped));
  EXPECT_EQ(foreign, 1);
  // One running driver is enough, though xcapi and fritzbase are still stopped.
  EXPECT_EQ(allStopped, 0);
  EXPECT_TRUE(
      Logged("getServices", "Service: avmcapi, Status: 4", "Service hat nicht den Status SERVICE_STOPPED.\r\n"));
}

} // namespace

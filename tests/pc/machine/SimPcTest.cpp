// The simulated PC hosted in the test process: a fresh machine folder, a root device installed the way setup
// does it, sleep and wake, a USB adapter matched to its driver by hardware ID and pulled again, and a second boot
// that finds everything again in the hive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "PnpTestDriver.h"
#include "SimPc.h"
#include "UsbHostController.h"
#include "exchange/Exchange.h"
#include "line/LineSocket.h"
#include "ke_control.h"
#include "ldr_loader.h"
#include "pnp_internal.h"
#include "reg_store.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Runs the simulated PC inside the test process and checks its device handling through status
// lines, devnode states, the registry, the debug log and the test driver's own control code. The
// PC is the single CSimPc instance and the registry store is a singleton too, so state outlives a
// test unless it is shut down or reset. A test boots the PC on the fixture's folder, installs the
// driver, and then either creates a root device or binds a hardware ID and plugs an adapter. The
// fixture collects kernel stops throughout and fails a test that caused one.
constexpr GUID KvTestClass = {0x4B565054, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

class SimPcTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The hook captures the fixture, so TearDown has to clear it before the fixture is destroyed.
    KiSetStopHook([this](const KI_STOP& Stop) { Stops.push_back(Stop.Line); });
    char Template[] = "/tmp/kvsimpc.XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Machine = std::string(Template) + "/pc";
  }
  void TearDown() override
  {
    // Shutting down comes first, so that a stop raised during the shutdown is still recorded
    // before the list is checked. Tests that already shut the PC down reach this call a second
    // time.
    CSimPc::Instance().Shutdown();
    EXPECT_THAT(Stops, ::testing::IsEmpty());
    KiSetStopHook(nullptr);
    // Machine is the "pc" folder inside the temporary one; removing its parent also takes whatever
    // a test put beside it, such as the exchange's socket.
    std::filesystem::remove_all(std::filesystem::path(Machine).parent_path());
  }

  PKV_DEVNODE InstallRootDevice()
  {
    // The PC must be booted before this helper is called. It reports failures with EXPECT because
    // it returns a value, so callers check the devnode for null themselves.
    EXPECT_EQ(CSimPc::Instance().InstallDriver("kvpnpdrv", KVPNPDRV_PATH), STATUS_SUCCESS);
    KV_DEVICE_DESCRIPTION Description;
    Description.DeviceId = u"kvtest";
    Description.HardwareIds = {u"ROOT\\kvtest"};
    Description.Service = u"kvpnpdrv";
    Description.ClassGuid = KvTestClass;
    Description.ClassName = u"KvTest";
    // Starts as a failure, so the check below cannot pass on a status that was never written.
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    PKV_DEVNODE Devnode = CSimPc::Instance().CreateRootDevice(Description, &Status);
    EXPECT_EQ(Status, STATUS_SUCCESS);
    return Devnode;
  }

  std::string LogText()
  {
    // The log is read afresh at each call. It keeps the lines of earlier boots on the same folder,
    // which the test of two boots relies on.
    std::ifstream Log(CSimPc::LogFile(Machine));
    std::stringstream Text;
    Text << Log.rdbuf();
    return Text.str();
  }

  std::string Machine;
  std::vector<std::string> Stops;
};

// The device's power state as the driver answers it over its own control code.
ULONG DriverPowerState(PDEVICE_OBJECT Device)
{
  // The event, the status block and State live on this stack frame while the driver may still be
  // working on the request, so the function must not return before the request completes.
  KEVENT Done;
  KeInitializeEvent(&Done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK IoStatus = {};
  ULONG State = 0;
  // The FALSE makes this an ordinary device control request, not an internal one. The I/O manager
  // frees the IRP when it completes, so it is neither freed nor touched after IoCallDriver.
  PIRP Irp = IoBuildDeviceIoControlRequest(IOCTL_KVPNP_QUERY_POWER_STATE, Device, NULL, 0, &State, sizeof(State), FALSE,
                                           &Done, &IoStatus);
  if (Irp == NULL) {
    return 0;
  }
  // A driver that finishes at once has already filled IoStatus; a pending one is waited for
  // without a timeout.
  if (IoCallDriver(Device, Irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, NULL);
  }
  // 0 is PowerDeviceUnspecified, so a failed query can never be taken for D0 or D3, the states the
  // tests compare with.
  return NT_SUCCESS(IoStatus.Status) ? State : 0;
}

} // namespace

TEST_F(SimPcTest, FirstBootMakesTheMachineFolder)
{
  // SetUp made just the parent folder; the boot itself has to create the machine folder and its
  // Windows tree.
  ASSERT_EQ(CSimPc::Instance().Boot(Machine), STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_directory(Machine + "/C/Windows/System32/drivers"));
  EXPECT_TRUE(std::filesystem::is_directory(Machine + "/C/Windows/Temp"));
  // The RunOnce keys of both registry views, which a new 64-bit Windows has and installers only open.
  for (const char16_t* Path :
       {u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
        u"\\Registry\\Machine\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce"}) {
    HANDLE Key = PnpRegOpen(Path, false);
    EXPECT_NE(Key, nullptr);
    PnpRegClose(Key);
  }
  // An exact match: a fresh PC reports its power state and nothing else, no devnode and no USB
  // port.
  EXPECT_THAT(CSimPc::Instance().Status(), ElementsAre("power S0"));
  // A PC that is already running refuses a second boot, even on its own folder.
  EXPECT_EQ(CSimPc::Instance().Boot(Machine), STATUS_INVALID_DEVICE_STATE);
  // The service name becomes a file name under the drivers folder, so one that contains a path is
  // refused.
  EXPECT_EQ(CSimPc::Instance().InstallDriver("../kvpnpdrv", KVPNPDRV_PATH), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(SimPcTest, RootDeviceComesBackFromTheHiveAtTheNextBoot)
{
  ASSERT_EQ(CSimPc::Instance().Boot(Machine), STATUS_SUCCESS);
  PKV_DEVNODE Devnode = InstallRootDevice();
  ASSERT_NE(Devnode, nullptr);
  EXPECT_THAT(CSimPc::Instance().Status(), Contains("devnode ROOT\\kvtest\\0000 Started kvpnpdrv"));
  EXPECT_TRUE(std::filesystem::exists(Machine + "/C/Windows/System32/drivers/kvpnpdrv.sys"));

  // Without an argument the PC goes to S3, as the next status line shows.
  EXPECT_EQ(CSimPc::Instance().Sleep(), STATUS_SUCCESS);
  EXPECT_THAT(CSimPc::Instance().Status(), Contains("power S3"));
  EXPECT_EQ(CSimPc::Instance().Wake(), STATUS_SUCCESS);
  CSimPc::Instance().Shutdown();
  // The shutdown has to unload the driver, so that finding it started after the next boot means it
  // was loaded again.
  EXPECT_EQ(KvFindDriver(u"kvpnpdrv"), nullptr);

  // A new PC on the same folder knows only what the hive kept.
  CmRegistryStore::Instance().Reset();
  // The store was emptied first, because as a singleton it would otherwise still hold the first
  // boot's keys in memory and the device could return without the hive file.
  ASSERT_EQ(CSimPc::Instance().Boot(Machine), STATUS_SUCCESS);
  EXPECT_THAT(CSimPc::Instance().Status(), Contains("devnode ROOT\\kvtest\\0000 Started kvpnpdrv"));
  PKV_DEVNODE Again = KvPnpFindDevnode(u"ROOT\\kvtest\\0000");
  ASSERT_NE(Again, nullptr);
  EXPECT_EQ(KvPnpDriverKey(Again), KvPnpDriverKey(Devnode));
  CSimPc::Instance().Shutdown();

  std::string Log = LogText();
  EXPECT_THAT(Log, HasSubstr("kvpnpdrv: S3"));
  EXPECT_THAT(Log, HasSubstr("kvpnpdrv: S5"));
  // The second search starts one character after the first hit, so it can succeed solely on a
  // further START line.
  size_t First = Log.find("kvpnpdrv: START 0");
  ASSERT_NE(First, std::string::npos);
  EXPECT_NE(Log.find("kvpnpdrv: START 0", First + 1), std::string::npos) << "started at both boots";
}

TEST_F(SimPcTest, PluggedAdapterIsMatchedByItsHardwareIdAndGoesAtUnplug)
{
  ASSERT_EQ(CSimPc::Instance().Boot(Machine), STATUS_SUCCESS);
  ASSERT_EQ(CSimPc::Instance().InstallDriver("kvpnpdrv", KVPNPDRV_PATH), STATUS_SUCCESS);
  // The binding has to exist before the adapter is plugged, as the match by hardware ID happens at
  // its arrival.
  ASSERT_EQ(CSimPc::Instance().RegisterHardwareId(u"USB\\VID_1D4B&PID_3000", u"kvpnpdrv", KvTestClass, u"KvTest"),
            STATUS_SUCCESS);
  ULONG Port = 0;
  std::string Error;
  ASSERT_EQ(CSimPc::Instance().PlugAdapter({"--serial", "KV30000042"}, &Port, &Error), STATUS_SUCCESS) << Error;
  std::vector<PKV_DEVNODE> Devnodes = KvPnpDevnodes();
  // No root device was made here, so the adapter's devnode is the sole one and index 0 is safe to
  // name it.
  ASSERT_EQ(Devnodes.size(), 1u);
  std::u16string Path = KvPnpInstancePath(Devnodes[0]);
  // The path is narrowed character by character, which is enough for its ASCII text.
  EXPECT_THAT(std::string(Path.begin(), Path.end()), HasSubstr("USB\\VID_1D4B&PID_3000\\"));
  EXPECT_EQ(KvPnpDevnodeState(Devnodes[0]), KV_DEVNODE_STATE::Started);
  EXPECT_EQ(KvPnpService(Devnodes[0]), u"kvpnpdrv");
  // Its line's losses, per B-channel.
  for (const char* Channel : {" b1 ", " b2 "}) {
    EXPECT_THAT(CSimPc::Instance().Status(), Contains("adapter " + std::to_string(Port) + Channel +
                                                      "tx-overruns 0 tx-underruns 0 rx-overruns 0 rx-underruns 0"));
  }

  CSimPc::Instance().UnplugUsb(Port);
  // The removal may finish after UnplugUsb returns, so the test waits for it before it reads the
  // final state and the log.
  EXPECT_TRUE(KvPnpWaitForRemoval(Devnodes[0], 2000));
  EXPECT_EQ(KvPnpDevnodeState(Devnodes[0]), KV_DEVNODE_STATE::Deleted);
  EXPECT_THAT(LogText(), HasSubstr("kvpnpdrv: SURPRISE_REMOVAL"));
}

// A device seen before is matched by its Enum key, not the database: plugged in again, also after a restart, it
// keeps its class (which device searches by class rely on), its driver key and the ID its driver was matched by.
TEST_F(SimPcTest, AnAdapterPluggedInAgainKeepsItsClassAndItsDriverKey)
{
  // The serial number given at the plug is the last part of the instance path, so the same serial
  // leads back to the same Enum key.
  const std::u16string EnumKey = PnpMachineRoot + u"\\Enum\\USB\\VID_1D4B&PID_3000\\KV30000042";
  // Opens the key anew at each call, so it also works after the registry store was reset and
  // loaded again.
  auto Text = [](const std::u16string& Path, const char16_t* Name) {
    HANDLE Key = PnpRegOpen(Path, false);
    std::u16string Value;
    PnpRegReadString(Key, Name, &Value);
    PnpRegClose(Key);
    return std::string(Value.begin(), Value.end());
  };
  ASSERT_EQ(CSimPc::Instance().Boot(Machine), STATUS_SUCCESS);
  ASSERT_EQ(CSimPc::Instance().InstallDriver("kvpnpdrv", KVPNPDRV_PATH), STATUS_SUCCESS);
  ASSERT_EQ(CSimPc::Instance().RegisterHardwareId(u"USB\\VID_1D4B&PID_3000", u"kvpnpdrv", KvTestClass, u"KvTest"),
            STATUS_SUCCESS);
  // As a preinstalled package's entry names its INF.
  HANDLE Entry = PnpRegOpen(PnpMachineRoot + u"\\Control\\CriticalDeviceDatabase\\usb#vid_1d4b&pid_3000", false);
  // RegisterHardwareId made this entry. Its key name is the hardware ID in lower case with the
  // backslash turned into "#": USB\VID_1D4B&PID_3000 becomes usb#vid_1d4b&pid_3000.
  ASSERT_NE(Entry, nullptr);
  PnpRegWriteString(Entry, u"InfPath", u"oem3.inf");
  PnpRegWriteString(Entry, u"InfSection", u"Install.NT");
  PnpRegClose(Entry);
  std::string DriverKey;
  // Three rounds: the first plug, a second one in the same session, and a third after a restart.
  // Each ends with the adapter unplugged, so the restart itself has no adapter to bring back.
  for (const bool Restart : {false, false, true}) {
    SCOPED_TRACE(Restart ? "after a restart" : "in the same session");
    if (Restart) {
      CSimPc::Instance().Shutdown();
      CmRegistryStore::Instance().Reset();
      ASSERT_EQ(CSimPc::Instance().Boot(Machine), STATUS_SUCCESS);
    }
    ULONG Port = 0;
    std::string Error;
    ASSERT_EQ(CSimPc::Instance().PlugAdapter({"--serial", "KV30000042"}, &Port, &Error), STATUS_SUCCESS) << Error;
    std::vector<PKV_DEVNODE> Devnodes = KvPnpDevnodes();
    // The devnode removed in the round before must no longer be listed.
    ASSERT_EQ(Devnodes.size(), 1u);
    EXPECT_EQ(KvPnpDevnodeState(Devnodes[0]), KV_DEVNODE_STATE::Started);
    EXPECT_EQ(Text(EnumKey, u"ClassGUID"), "{4B565054-0001-4000-8000-000000000001}");
    EXPECT_EQ(Text(EnumKey, u"Class"), "KvTest");
    // The first round records the driver key and checks that it starts with the class GUID and a
    // backslash; the later rounds must find the very same key rather than a newly numbered one.
    if (DriverKey.empty()) {
      DriverKey = Text(EnumKey, u"Driver");
      EXPECT_EQ(DriverKey.rfind("{4B565054-0001-4000-8000-000000000001}\\", 0), 0u) << DriverKey;
    }
    EXPECT_EQ(Text(EnumKey, u"Driver"), DriverKey);
    const std::u16string Driver =
        PnpMachineRoot + u"\\Control\\Class\\" + std::u16string(DriverKey.begin(), DriverKey.end());
    // The hardware ID in lower case, here with its backslash kept, unlike in the database's key
    // name.
    EXPECT_EQ(Text(Driver, u"MatchingDeviceId"), "usb\\vid_1d4b&pid_3000");
    // Carried over from the database entry's InfPath, which was written before the first plug.
    EXPECT_EQ(Text(Driver, u"InfPath"), "oem3.inf");
    CSimPc::Instance().UnplugUsb(Port);
    // Without this wait the next round could still find the old devnode in the list.
    EXPECT_TRUE(KvPnpWaitForRemoval(Devnodes[0], 2000));
  }
}

// USB devices stay plugged in across a restart: each adapter comes back on its port with the options it was plugged
// with and its driver starts again; a port emptied before the restart stays empty; the PC owns what came back.
TEST_F(SimPcTest, ARestartKeepsThePluggedAdaptersOnTheirPorts)
{
  ASSERT_EQ(CSimPc::Instance().Boot(Machine), STATUS_SUCCESS);
  ASSERT_EQ(CSimPc::Instance().InstallDriver("kvpnpdrv", KVPNPDRV_PATH), STATUS_SUCCESS);
  ASSERT_EQ(CSimPc::Instance().RegisterHardwareId(u"USB\\VID_1D4B&PID_3000", u"kvpnpdrv", KvTestClass, u"KvTest"),
            STATUS_SUCCESS);
  // The adapters take ports 1, 2 and 3 in this order, so the serial ending in 41 is on port 1 and
  // is the one pulled below.
  for (const char* Serial : {"KV30000041", "KV30000042", "KV30000043"}) {
    ULONG Port = 0;
    std::string Error;
    ASSERT_EQ(CSimPc::Instance().PlugAdapter({"--serial", Serial}, &Port, &Error), STATUS_SUCCESS) << Error;
  }
  CSimPc::Instance().UnplugUsb(1);

  // The registry store is not reset by the test here; what matters is which adapters the PC plugs
  // in again.
  ASSERT_EQ(CSimPc::Instance().Restart(Machine), STATUS_SUCCESS);
  std::vector<std::string> Devices;
  for (PKV_DEVNODE Devnode : KvPnpDevnodes()) {
    const std::u16string Path = KvPnpInstancePath(Devnode);
    Devices.push_back(std::string(Path.begin(), Path.end()) + " " + KvPnpStateName(KvPnpDevnodeState(Devnode)));
  }
  // Exactly these two in either order: the pulled adapter must not return, and both others must
  // have their driver running again.
  EXPECT_THAT(Devices, ::testing::UnorderedElementsAre("USB\\VID_1D4B&PID_3000\\KV30000042 Started",
                                                       "USB\\VID_1D4B&PID_3000\\KV30000043 Started"));
  const std::vector<std::string> Status = CSimPc::Instance().Status();
  EXPECT_THAT(Status, Contains("usb 2 Enumerated"));
  EXPECT_THAT(Status, Contains("usb 3 Enumerated"));
  EXPECT_THAT(Status, Contains(HasSubstr("adapter 2 b1 ")));
  EXPECT_THAT(Status, Contains(HasSubstr("adapter 3 b1 ")));
  // The space after the number keeps this from matching a port such as 10.
  EXPECT_THAT(Status, ::testing::Not(Contains(HasSubstr("adapter 1 "))));
  EXPECT_EQ(CSimPc::Instance().UsbHost()->PortState(1), USB_PORT_STATE::Empty);

  // Adapters that came back at the boot must be removable like freshly plugged ones, and their
  // status lines must be gone as soon as the calls return.
  CSimPc::Instance().UnplugUsb(2);
  CSimPc::Instance().UnplugUsb(3);
  EXPECT_THAT(CSimPc::Instance().Status(), ::testing::Not(Contains(HasSubstr("adapter "))));
}

// The adapter's line attaches to an exchange on its socket with the MSNs it was plugged with, and leaves it when the
// adapter is pulled.
TEST_F(SimPcTest, PluggedAdapterLineReachesTheExchange)
{
  // Declared before the server, which is given its address, so that it is destroyed after the
  // server.
  kvexchange::CExchange Exchange;
  kvline::CLineSocketServer Server;
  std::string Socket = std::filesystem::path(Machine).parent_path().string() + "/exchange.sock";
  // The server listens before the adapter is plugged, so the line finds its socket from the start.
  ASSERT_TRUE(Server.Listen(Socket, &Exchange));

  ASSERT_EQ(CSimPc::Instance().Boot(Machine), STATUS_SUCCESS);
  ASSERT_EQ(CSimPc::Instance().InstallDriver("kvpnpdrv", KVPNPDRV_PATH), STATUS_SUCCESS);
  ASSERT_EQ(CSimPc::Instance().RegisterHardwareId(u"USB\\VID_1D4B&PID_3000", u"kvpnpdrv", KvTestClass, u"KvTest"),
            STATUS_SUCCESS);
  ULONG Port = 0;
  std::string Error;
  ASSERT_EQ(CSimPc::Instance().PlugAdapter({"--line", "office", "--msn", "4711", "--exchange", Socket}, &Port, &Error),
            STATUS_SUCCESS)
      << Error;
  auto Attached = [&] { return Exchange.AttachedLines(); };
  // The line attaches in its own time after the plug, so the test polls: 200 tries of 10 ms, about
  // 2 seconds at most.
  for (int Tries = 0; Tries < 200 && Attached().empty(); ++Tries) {
    usleep(10000);
  }
  EXPECT_THAT(Attached(), ElementsAre("office"));

  CSimPc::Instance().UnplugUsb(Port);
  // Leaving is polled with the same limit; the exchange has to notice it, not just the PC.
  for (int Tries = 0; Tries < 200 && !Attached().empty(); ++Tries) {
    usleep(10000);
  }
  EXPECT_THAT(Attached(), ::testing::IsEmpty());
  // The server stops first, so no connection can reach the exchange while it shuts down.
  Server.Stop();
  Exchange.Shutdown();
}

// Load, start, I/O, sleep and wake, a refused removal, removal with the handle still open, unload.
TEST_F(SimPcTest, DriverLifeWithAnOpenHandle)
{
  ASSERT_EQ(CSimPc::Instance().Boot(Machine), STATUS_SUCCESS);
  PKV_DEVNODE Devnode = InstallRootDevice();
  ASSERT_NE(Devnode, nullptr);
  // By the device's own name, as user mode opens "\\.\\Telvex3000_1": the file then holds the function device,
  // which outlives its removal until the handle goes.
  std::u16string Name = u"\\??\\KvPnpTest1";
  UNICODE_STRING NameString;
  // The string points into Name without copying it, so Name must live and stay unchanged while
  // NameString is used.
  NameString.Buffer = Name.data();
  // Lengths count bytes without a terminating null: the 14 characters of the name at 2 bytes each
  // give 28.
  NameString.Length = NameString.MaximumLength = (USHORT)(Name.size() * sizeof(WCHAR));
  PFILE_OBJECT File = NULL;
  PDEVICE_OBJECT Device = NULL;
  // The call returns a reference on the file object, not on the device; holding File is what keeps
  // Device usable until it is dereferenced below.
  ASSERT_EQ(IoGetDeviceObjectPointer(&NameString, FILE_ALL_ACCESS, &File, &Device), STATUS_SUCCESS);
  EXPECT_EQ(DriverPowerState(Device), (ULONG)PowerDeviceD0);

  ASSERT_EQ(CSimPc::Instance().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  // The handle stays open through the sleep, and the driver still answers its control code while
  // its device is in D3.
  EXPECT_EQ(DriverPowerState(Device), (ULONG)PowerDeviceD3);
  ASSERT_EQ(CSimPc::Instance().Wake(), STATUS_SUCCESS);
  EXPECT_EQ(DriverPowerState(Device), (ULONG)PowerDeviceD0);

  HANDLE Key = PnpRegOpen(PnpMachineRoot + u"\\Enum\\ROOT\\kvtest\\0000\\Device Parameters", true);
  // Makes the driver refuse the query, so the removal fails with STATUS_DEVICE_BUSY and the device
  // has to stay started and in D0.
  PnpRegWriteDword(Key, KVPNP_VETO_QUERY_REMOVE, 1);
  EXPECT_EQ(KvPnpQueryRemoveDevice(Devnode), STATUS_DEVICE_BUSY);
  EXPECT_EQ(KvPnpDevnodeState(Devnode), KV_DEVNODE_STATE::Started);
  EXPECT_EQ(DriverPowerState(Device), (ULONG)PowerDeviceD0);
  // The veto has to be lifted before the next query, which would otherwise be refused as well.
  PnpRegWriteDword(Key, KVPNP_VETO_QUERY_REMOVE, 0);
  PnpRegClose(Key);

  // The removal is accepted although the file is open; the function device then lingers, and the
  // driver stays loaded with it.
  EXPECT_EQ(KvPnpQueryRemoveDevice(Devnode), STATUS_SUCCESS);
  EXPECT_NE(KvFindDriver(u"kvpnpdrv"), nullptr) << "its removed device is still open";
  // Drops the last hold on the removed device, which lets the removal finish and the driver
  // unload. Device must not be used from here on.
  ObDereferenceObject(File);
  EXPECT_TRUE(KvPnpWaitForRemoval(Devnode, 2000));
  EXPECT_EQ(KvFindDriver(u"kvpnpdrv"), nullptr);
  EXPECT_THAT(LogText(), HasSubstr("kvpnpdrv: unload"));
}

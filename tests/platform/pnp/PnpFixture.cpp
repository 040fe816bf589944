/*
 * Sets up and takes down a PnP test and turns recordings into text that tests can compare. SetUp
 * hooks the stops, links the driver image into a fresh directory and clears registry leftovers;
 * Plug then writes the device parameters and creates the devnode, and the sequence methods read
 * back the IRPs its PDO recorded. Stops may arrive from other threads, so they are collected under
 * a lock until TakeStops empties the list. TearDown removes the devices and waits for the unload
 * before it looks for untaken stops, so that stops raised by the unload are counted too.
 */
#include "PnpFixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "dbg_capture.h"
#include "ldr_loader.h"
#include "PnpTestDriver.h"
#include "pnp_internal.h"

namespace {

// The class of the test devices; any GUID serves.
constexpr GUID KvTestClass = {0x4B565054, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

// Indexed by the relation type of the IRP, from BusRelations at 0 to TargetDeviceRelation at 4, so
// the order must stay as it is.
const char* const RelationNames[] = {"Bus", "Ejection", "Power", "Removal", "Target"};

// Both power enumerations keep 0 for "unspecified" and start at 1, hence the subtraction:
// PowerDeviceD3 is 4 and gives "D3", PowerSystemSleeping3 is 4 and gives "S3".
std::string StateName(ULONG Type, ULONG State)
{
  if (Type == DevicePowerState) {
    return "D" + std::to_string(State - 1);
  }
  return "S" + std::to_string(State - 1);
}

} // namespace

// Cuts each UTF-16 unit down to one char, which is right for ASCII text only.
std::string Narrow(const std::u16string& Text)
{
  return std::string(Text.begin(), Text.end());
}

// Copies nothing: the result points into Text, which must outlive it and must not be resized
// meanwhile. The lengths are in bytes without a terminator, so "debug" gives 10.
UNICODE_STRING Ustr(std::u16string& Text)
{
  UNICODE_STRING String;
  String.Buffer = Text.data();
  String.Length = String.MaximumLength = (USHORT)(Text.size() * sizeof(WCHAR));
  return String;
}

void PnpTest::SetUp()
{
  KiSetStopHook([this](const KI_STOP& Stop) {
    std::lock_guard<std::mutex> Guard(StopLock);
    StopList.push_back(Stop);
  });
  // mkdtemp writes the unique name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char Template[] = "/tmp/kvpnp.XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  DriverDirectory = Template;
  ASSERT_EQ(symlink(KVPNPDRV_PATH, (DriverDirectory + "/kvpnpdrv.sys").c_str()), 0);
  KvPnpSetDriverDirectory(DriverDirectory);
  kvdbg::DbgClearCapture();
  // Devices of earlier tests in this process stay installed in the registry otherwise.
  PnpRegDeleteTree(PnpMachineRoot + u"\\Enum\\ROOT\\kvtest");
  PnpRegDeleteTree(PnpMachineRoot + u"\\Control\\Class\\" + PnpGuidText(KvTestClass, true));
}

void PnpTest::TearDown()
{
  KvPnpRemoveAll();
  // Up to 200 waits of 10 ms: the unload may finish a little after the removal, and 2 s without it
  // count as a failure.
  for (int I = 0; I < 200 && DriverLoaded(); I++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(DriverLoaded()) << "kvpnpdrv still loaded after its last device";
  for (const KI_STOP& Stop : TakeStops()) {
    ADD_FAILURE() << "unexpected stop: " << Stop.Line;
  }
  // The hook captured this fixture, so it must be gone before the fixture is destroyed.
  KiSetStopHook(nullptr);
  unlink((DriverDirectory + "/kvpnpdrv.sys").c_str());
  rmdir(DriverDirectory.c_str());
}

PKV_DEVNODE PnpTest::Plug(const char16_t* Instance, PARAMETERS Parameters, const DEVICE_CAPABILITIES* Capabilities,
                          NTSTATUS* Status)
{
  std::u16string Key = PnpMachineRoot + u"\\Enum\\ROOT\\kvtest\\" + Instance + u"\\Device Parameters";
  HANDLE Handle = PnpRegOpen(Key, true);
  EXPECT_NE(Handle, nullptr) << "no registry";
  // Every parameter is written, so that none is left over from an earlier device of the same instance.
  for (const char16_t* Name :
       {KVPNP_FAIL_START, KVPNP_VETO_QUERY_REMOVE, KVPNP_VETO_QUERY_STOP, KVPNP_VETO_QUERY_POWER, KVPNP_ARM_WAKE,
        KVPNP_SKIP_START_NEXT, KVPNP_LEAK_NOTIFICATION, KVPNP_LEAK_KEY, KVPNP_OPEN_IN_START}) {
    PnpRegWriteDword(Handle, Name, 0);
  }
  // Comes after the zeros, so the caller's values win over them.
  for (const auto& [Name, Value] : Parameters) {
    PnpRegWriteDword(Handle, Name, Value);
  }
  PnpRegClose(Handle);
  KV_DEVICE_DESCRIPTION Description;
  Description.DeviceId = u"kvtest";
  Description.InstanceId = Instance;
  Description.HardwareIds = {u"ROOT\\kvtest"};
  Description.Service = u"kvpnpdrv";
  Description.ClassGuid = KvTestClass;
  Description.ClassName = u"KvTest";
  Description.Description = u"PnP test device";
  if (Capabilities != NULL) {
    Description.Capabilities = *Capabilities;
  }
  return KvPnpCreateDevnode(Description, Status);
}

// Builds the key from the devnode's own instance path, which leads to the same "Device Parameters"
// key that Plug filled.
void PnpTest::SetParameter(PKV_DEVNODE Devnode, const char16_t* Name, ULONG Value)
{
  HANDLE Handle = PnpRegOpen(PnpMachineRoot + u"\\Enum\\" + KvPnpInstancePath(Devnode) + u"\\Device Parameters", true);
  PnpRegWriteDword(Handle, Name, Value);
  PnpRegClose(Handle);
}

std::vector<std::string> PnpTest::PnpSequence(PKV_DEVNODE Devnode)
{
  std::vector<std::string> Sequence;
  for (const KV_PDO_IRP& Irp : KvPnpPdoIrps(Devnode)) {
    if (Irp.MajorFunction != IRP_MJ_PNP) {
      continue;
    }
    // The sequences name the IRPs without the "_DEVICE" of START_DEVICE, REMOVE_DEVICE ...
    std::string Name = PnpMinorName(Irp.MinorFunction);
    const std::string DeviceSuffix = "_DEVICE";
    // "START_DEVICE" loses its last 7 characters and becomes "START". "QUERY_DEVICE_RELATIONS" has
    // the text in the middle and stays whole.
    if (Name.size() > DeviceSuffix.size() &&
        Name.compare(Name.size() - DeviceSuffix.size(), DeviceSuffix.size(), DeviceSuffix) == 0) {
      Name.resize(Name.size() - DeviceSuffix.size());
    }
    // The bound keeps an unknown relation type from reading past the table; its name then goes
    // without a suffix.
    if (Irp.MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS && Irp.Parameter < ARRAYSIZE(RelationNames)) {
      Name += std::string(" ") + RelationNames[Irp.Parameter];
    }
    EXPECT_EQ(Irp.Irql, PASSIVE_LEVEL) << Name;
    // The target relation is asked by whoever registers for target notifications.
    if (!(Irp.MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS && Irp.Parameter == TargetDeviceRelation)) {
      EXPECT_TRUE(Irp.OnPnpThread) << Name;
    }
    Sequence.push_back(Name);
  }
  return Sequence;
}

std::vector<std::string> PnpTest::PowerSequence(PKV_DEVNODE Devnode)
{
  std::vector<std::string> Sequence;
  for (const KV_PDO_IRP& Irp : KvPnpPdoIrps(Devnode)) {
    if (Irp.MajorFunction != IRP_MJ_POWER) {
      continue;
    }
    std::string Name;
    switch (Irp.MinorFunction) {
    case IRP_MN_SET_POWER:
      Name = "SET_POWER " + StateName(Irp.Parameter, Irp.PowerState);
      break;
    case IRP_MN_QUERY_POWER:
      Name = "QUERY_POWER " + StateName(Irp.Parameter, Irp.PowerState);
      break;
    case IRP_MN_WAIT_WAKE:
      Name = "WAIT_WAKE";
      break;
    default:
      Name = "POWER " + std::to_string(Irp.MinorFunction);
      break;
    }
    EXPECT_EQ(Irp.Irql, PASSIVE_LEVEL) << Name;
    Sequence.push_back(Name);
  }
  return Sequence;
}

std::vector<std::string> PnpTest::DriverLines()
{
  std::vector<std::string> Lines;
  for (const std::string& Text : kvdbg::DbgCapturedTexts()) {
    // rfind at position 0 matches only a line that begins with the prefix, whose length is the 10
    // cut off below.
    if (Text.rfind("kvpnpdrv: ", 0) == 0) {
      Lines.push_back(Text.substr(10));
    }
  }
  return Lines;
}

bool PnpTest::DriverLoaded()
{
  return KvFindDriver(u"kvpnpdrv") != NULL;
}

std::vector<KI_STOP> PnpTest::TakeStops()
{
  // The swap hands over the list and empties it in one step under the lock, so a stop is returned
  // by one call only.
  std::lock_guard<std::mutex> Guard(StopLock);
  std::vector<KI_STOP> Taken;
  Taken.swap(StopList);
  return Taken;
}

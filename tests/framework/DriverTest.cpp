/*
 * Runs a driver inside the test process and checks it from outside: by its device objects and
 * names, the statuses it returns and the trace lines it prints. The load() helper writes the trace
 * masks to the registry and then starts the driver, so it must come before addDevice() or a look
 * at the driver object. Devices are added on top of physical device objects that a second, empty
 * driver owns. Trace lines are read from a capture that lives outside the fixture, so it is
 * cleared wherever older lines could satisfy or spoil a check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KDebugTrace.h"
#include "KLowerDevice.h"
#include "CKPnpDriver.h"
#include "dbg_capture.h"
#include "ImageEntry.h"
#include "ke_control.h"
#include "ldr_loader.h"

namespace {

constexpr const char* Image = "fwtest";
constexpr const char16_t* ServiceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\fwtest";

// Sets up no dispatch routines: this driver only has to exist as the owner of the PDOs and of the
// device that blocks a name.
NTSTATUS NTAPI busEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
  return STATUS_SUCCESS;
}

// Opens the key if it already exists, so repeated loads can share one path; disposition is not
// looked at. The caller closes the handle.
HANDLE createOneKey(const char16_t* path)
{
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = nullptr;
  ULONG disposition = 0;
  EXPECT_EQ(STATUS_SUCCESS, ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition));
  return key;
}

// Keys are created one level at a time, as on Windows.
HANDLE createKey(const char16_t* path)
{
  std::u16string full(path);
  // The search starts past the backslash at index 9, the end of "\Registry", so the first prefix
  // made is "\Registry\Machine" (17 characters). The last component has no backslash after it and
  // is left to the final call, whose handle is returned.
  for (size_t at = full.find(u'\\', 10); at != std::u16string::npos; at = full.find(u'\\', at + 1)) {
    ZwClose(createOneKey(full.substr(0, at).c_str()));
  }
  return createOneKey(path);
}

void setDword(HANDLE key, const char16_t* valueName, ULONG value)
{
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  EXPECT_EQ(STATUS_SUCCESS, ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value)));
}

// The trace texts of the image after the driver named its trace: prefix and stamp taken off.
std::vector<std::string> traceTexts()
{
  std::vector<std::string> texts;
  for (const std::string& line : kvdbg::DbgCapturedTexts(Image)) {
    // The prefix takes 9 characters and the stamp 12, so the text starts at 21. A line without the
    // prefix, such as the banner, is kept whole, and the size test keeps substr from throwing on a
    // short line.
    texts.push_back(line.compare(0, 9, "fwtest  :") == 0 && line.size() >= 21 ? line.substr(21) : line);
  }
  return texts;
}

// Compares the whole text, so a line that was cut short or has something added does not count.
bool traced(const std::string& text)
{
  for (const std::string& line : traceTexts()) {
    if (line == text) {
      return true;
    }
  }
  return false;
}

// The test driver loaded from the image as DriverEntry would be, with a bus driver that owns the PDOs.
class DriverTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    kvdbg::DbgClearCapture();
    ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"fwbus", busEntry, &m_bus));
  }

  void TearDown() override
  {
    for (PDEVICE_OBJECT pdo : m_pdos) {
      IoDeleteDevice(pdo);
    }
    if (m_driver != nullptr) {
      PDEVICE_OBJECT device;
      // The list head is read again on each pass, because the removed device has left the list and
      // its NextDevice can no longer be followed.
      while ((device = m_driver->DeviceObject) != nullptr) {
        fwtestRemoveDevice(device);
      }
      EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(m_driver));
    }
    KvUnloadDriver(m_bus);
    // The failure switch and commonMask are globals that outlive the fixture; left set, they would
    // carry over into the next test.
    fwtestSetDeviceFailure(FwTestDeviceFailure::None);
    commonMask = 0;
    kvdbg::DbgClearCapture();
  }

  // The values must be in the registry before KvCreateDriver, since the masks are read while
  // DriverEntry runs. When withDriverValue is false, own is ignored.
  void load(ULONG common, bool withDriverValue = true, ULONG own = 0)
  {
    HANDLE debug = createKey((std::u16string(ServiceKey) + u"\\Debug").c_str());
    setDword(debug, u"common", common);
    UNICODE_STRING ownName;
    RtlInitUnicodeString(&ownName, u"fwtest");
    if (withDriverValue) {
      setDword(debug, u"fwtest", own);
    } else {
      // An earlier load may have left the value behind, so leaving it unwritten is not enough. It
      // may also be absent already, so the status is not checked.
      ZwDeleteValueKey(debug, &ownName);
    }
    ZwClose(debug);
    ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"fwtest", DriverEntry, &m_driver));
  }

  // The fixture keeps the PDO and deletes it in TearDown; tests must not delete it themselves.
  PDEVICE_OBJECT newPdo()
  {
    PDEVICE_OBJECT pdo = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, IoCreateDevice(m_bus, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo));
    // Ready, as its bus driver makes it before reporting it.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    m_pdos.push_back(pdo);
    return pdo;
  }

  // Goes through the driver extension, as the PnP manager does, so load() must have succeeded
  // first.
  NTSTATUS addDevice(PDEVICE_OBJECT pdo) { return m_driver->DriverExtension->AddDevice(m_driver, pdo); }

  // True only if the name resolves and the device accepts the open. Dropping the file object
  // closes it again, so the check leaves no open handle on a device that is removed later.
  static bool opens(const char16_t* path)
  {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device);
    if (NT_SUCCESS(status)) {
      ObDereferenceObject(file);
    }
    return NT_SUCCESS(status);
  }

  PDRIVER_OBJECT m_bus = nullptr;
  // Null before load() and after a test has unloaded the driver itself; TearDown then skips it.
  PDRIVER_OBJECT m_driver = nullptr;
  std::vector<PDEVICE_OBJECT> m_pdos;
};

TEST_F(DriverTest, EntryReadsTheMasksPrintsTheBannerAndNamesTheTrace)
{
  // Different values for the two masks show that neither is read in place of the other.
  load(0, true, 0x5);
  std::vector<std::string> texts = traceTexts();
  ASSERT_FALSE(texts.empty());
  // The banner carries the date and time the framework was compiled, which may be before this test's own build.
  EXPECT_THAT(texts[0], ::testing::ContainsRegex("^fwtest   V 4\\.00 \\([A-Z][a-z][a-z] [ 1-3][0-9] [0-9]{4},"
                                                 "[0-9]{2}:[0-9]{2}:[0-9]{2}\\)"));
  EXPECT_EQ(0u, commonMask);
  EXPECT_EQ(0x5u, driverMask);
  EXPECT_STREQ("fwtest  :", g_pDebugTrace->prefix());
  const UCHAR served[] = {IRP_MJ_CREATE,  IRP_MJ_CLOSE,          IRP_MJ_READ,
                          IRP_MJ_WRITE,   IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL,
                          IRP_MJ_CLEANUP, IRP_MJ_POWER,          IRP_MJ_SYSTEM_CONTROL,
                          IRP_MJ_PNP};
  // One routine serves all these functions, so the CREATE entry stands for it. FLUSH_BUFFERS must
  // differ, or a table filled with a single routine would pass too.
  for (UCHAR major : served) {
    EXPECT_EQ(m_driver->MajorFunction[IRP_MJ_CREATE], m_driver->MajorFunction[major]);
  }
  EXPECT_NE(m_driver->MajorFunction[IRP_MJ_CREATE], m_driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS]);
}

// A line written while the masks are read, before the trace has its name, comes out whole.
TEST_F(DriverTest, MissingValueLineBeforeTheTraceIsNamedIsPrintedWhole)
{
  // The image's trace object as it is at load, before any DriverEntry named it.
  KDebugTrace unnamed;
  g_pDebugTrace = &unnamed;
  // The driver's own value is missing, which causes the line, and a common mask with all bits set
  // lets it through.
  load(0xFFFFFFFF, false);
  EXPECT_STREQ("fwtest  :", g_pDebugTrace->prefix());
  EXPECT_TRUE(traced("registry entry <fwtest> missing error C0000034, use default 0"));
  EXPECT_EQ(0xFFFFFFFFu, commonMask);
}

TEST_F(DriverTest, UnitsAreTheLowestFreeAndComeBackWhenADeviceGoes)
{
  load(0);
  PDEVICE_OBJECT pdos[3] = {newPdo(), newPdo(), newPdo()};
  for (PDEVICE_OBJECT pdo : pdos) {
    ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
  }
  EXPECT_TRUE(opens(u"\\Device\\FwTest1"));
  EXPECT_TRUE(opens(u"\\??\\FwTest2"));
  EXPECT_TRUE(opens(u"\\Device\\FwTest3"));
  EXPECT_FALSE(opens(u"\\Device\\FwTest4"));
  // AddDevice has to clear this flag itself, as opens are refused while it is set.
  for (PDEVICE_OBJECT device = m_driver->DeviceObject; device != nullptr; device = device->NextDevice) {
    EXPECT_EQ(0u, device->Flags & DO_DEVICE_INITIALIZING);
  }

  PDEVICE_OBJECT second = nullptr;
  for (PDEVICE_OBJECT device = m_driver->DeviceObject; device != nullptr; device = device->NextDevice) {
    if (fwtestUnitOfDevice(device) == 2) {
      second = device;
    }
  }
  ASSERT_NE(nullptr, second);
  fwtestRemoveDevice(second);
  EXPECT_FALSE(opens(u"\\Device\\FwTest2"));
  EXPECT_FALSE(opens(u"\\??\\FwTest2"));

  // Units 1 and 3 are still in use, so the lowest free one is 2. A new device object goes to the
  // head of the driver's list, which is why DeviceObject is the one just added.
  ASSERT_EQ(STATUS_SUCCESS, addDevice(newPdo()));
  EXPECT_EQ(2u, fwtestUnitOfDevice(m_driver->DeviceObject));
  EXPECT_TRUE(opens(u"\\??\\FwTest2"));
}

TEST_F(DriverTest, DeviceBeyondTheLastUnitIsRefused)
{
  load(0);
  // Units run from 1 to UnitCount - 1; unit 0 is not given out, as the check on FwTest0 shows.
  for (ULONG unit = 1; unit < CKPnpDriver::UnitCount; ++unit) {
    ASSERT_EQ(STATUS_SUCCESS, addDevice(newPdo())) << unit;
  }
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, addDevice(newPdo()));
  EXPECT_FALSE(opens(u"\\Device\\FwTest0"));
  // Counted after the refusal, so a device object left by the refused call would make it 9 instead
  // of 8.
  ULONG devices = 0;
  for (PDEVICE_OBJECT device = m_driver->DeviceObject; device != nullptr; device = device->NextDevice) {
    ++devices;
  }
  EXPECT_EQ(8u, devices);
}

struct AddFailureCase {
  const char* what;
  // None where a taken name causes the failure instead.
  FwTestDeviceFailure failure;
  const char16_t* takenName; // a name that exists before AddDevice, or NULL
  bool takenIsLink;
  NTSTATUS status;
  // The exact trace text expected, without prefix and stamp.
  const char* line;
};

// The cases share one loaded driver and each expects unit 1. If a case kept its unit, the next
// would get unit 2, miss the blocked name and fail.
TEST_F(DriverTest, AddDeviceFailingAtEachStepLeavesNoDeviceNameOrUnit)
{
  const AddFailureCase cases[] = {
      {"factory", FwTestDeviceFailure::Factory, nullptr, false, STATUS_INSUFFICIENT_RESOURCES,
       "! cannot create device instance"},
      {"device name taken", FwTestDeviceFailure::None, u"\\Device\\FwTest1", false, STATUS_OBJECT_NAME_COLLISION,
       "! CKPnpDevice Constructor failed C0000035"},
      {"link taken", FwTestDeviceFailure::None, u"\\??\\FwTest1", true, STATUS_OBJECT_NAME_COLLISION,
       "! IoCreateSymbolicLink failed C0000035"},
      {"init", FwTestDeviceFailure::Init, nullptr, false, STATUS_INVALID_DEVICE_STATE,
       "! Error C0000184 initializing CKPnpDevice"},
  };
  load(DBG_ERROR | DBG_INIT | DBG_LIFETIME);
  for (const AddFailureCase& c : cases) {
    // Without this, "free unit number 1" from the case before would satisfy the check for this
    // one.
    kvdbg::DbgClearCapture(Image);
    fwtestSetDeviceFailure(c.failure);
    PDEVICE_OBJECT blocker = nullptr;
    UNICODE_STRING taken;
    UNICODE_STRING target;
    if (c.takenName != nullptr && !c.takenIsLink) {
      RtlInitUnicodeString(&taken, c.takenName);
      // Owned by the bus driver, so the test driver's device list can still be expected to be
      // empty.
      ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(m_bus, 0, &taken, FILE_DEVICE_UNKNOWN, 0, FALSE, &blocker));
    }
    if (c.takenName != nullptr && c.takenIsLink) {
      RtlInitUnicodeString(&taken, c.takenName);
      // No device has this name; the link only has to occupy its own.
      RtlInitUnicodeString(&target, u"\\Device\\Elsewhere");
      ASSERT_EQ(STATUS_SUCCESS, IoCreateSymbolicLink(&taken, &target));
    }

    EXPECT_EQ(c.status, addDevice(newPdo())) << c.what;
    EXPECT_TRUE(traced(c.line)) << c.what;
    EXPECT_TRUE(traced("free unit number 1")) << c.what;
    EXPECT_EQ(nullptr, m_driver->DeviceObject) << c.what;

    if (blocker != nullptr) {
      IoDeleteDevice(blocker);
    }
    if (c.takenName != nullptr && c.takenIsLink) {
      IoDeleteSymbolicLink(&taken);
    }
    // The blocker or link is gone by now, so a name that still opens would have been left by the
    // failed AddDevice.
    EXPECT_FALSE(opens(u"\\??\\FwTest1")) << c.what;
  }
  fwtestSetDeviceFailure(FwTestDeviceFailure::None);
  ASSERT_EQ(STATUS_SUCCESS, addDevice(newPdo()));
  EXPECT_EQ(1u, fwtestUnitOfDevice(m_driver->DeviceObject));
}

// Sends one request and returns its final status. The event, status block and buffer are on this
// stack frame, so the function must not return while the IRP is pending.
NTSTATUS callDevice(PDEVICE_OBJECT device, UCHAR major, ULONG_PTR* information)
{
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb = {};
  char buffer[128]; // room for what the test device's IOCTL reports
  // IoBuildSynchronousFsdRequest does not build device control requests, hence the two builders.
  // The length of 16 is what the read trace line reports.
  PIRP irp =
      major == IRP_MJ_DEVICE_CONTROL
          ? IoBuildDeviceIoControlRequest(0x222000, device, nullptr, 0, buffer, sizeof(buffer), FALSE, &event, &iosb)
          : IoBuildSynchronousFsdRequest(major, device, buffer, 16, nullptr, &event, &iosb);
  EXPECT_NE(nullptr, irp);
  NTSTATUS status = IoCallDriver(device, irp);
  // A request completed at once has its final status in the return value. Only a pending one is
  // waited for, and its status is then in iosb.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  if (information != nullptr) {
    *information = iosb.Information;
  }
  return status;
}

TEST_F(DriverTest, DispatchReachesTheDevicesHandlerAndTracesByMajorFunctionBit)
{
  load(DBG_READ);
  ASSERT_EQ(STATUS_SUCCESS, addDevice(newPdo()));
  PDEVICE_OBJECT device = m_driver->DeviceObject;
  // Drops the lines from loading and adding, so that the count below covers just the three
  // requests.
  kvdbg::DbgClearCapture(Image);

  ULONG_PTR information = 0;
  EXPECT_EQ(STATUS_NOT_IMPLEMENTED, callDevice(device, IRP_MJ_READ, &information));
  EXPECT_EQ(STATUS_NOT_IMPLEMENTED, callDevice(device, IRP_MJ_WRITE, nullptr));
  EXPECT_EQ(STATUS_SUCCESS, callDevice(device, IRP_MJ_DEVICE_CONTROL, &information));
  // 0x5A is 90, which fits in the 128 bytes callDevice offers for output.
  EXPECT_EQ(0x5Au, information);

  std::vector<std::string> texts = traceTexts();
  // Only the read bit is set in the common mask, so the write and the device control leave no
  // line.
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(0u, texts[0].find(">> IRP_MJ_READ 16 bytes "));
}

TEST_F(DriverTest, IrpForADeviceObjectWithoutItsDeviceIsRefused)
{
  load(0);
  PDEVICE_OBJECT orphan = nullptr;
  // Created with no extension, so the dispatch routine finds no KDevice behind it. The refusal
  // differs from the STATUS_NOT_IMPLEMENTED that a real device gives for a read.
  ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(m_driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &orphan));
  EXPECT_EQ(STATUS_ACCESS_DENIED, callDevice(orphan, IRP_MJ_READ, nullptr));
  IoDeleteDevice(orphan);
}

// Keeps the status that opens() reduces to a bool: a name that is missing, a device not yet ready
// and a device that refuses CREATE each give a different one.
NTSTATUS openStatus(const char16_t* path)
{
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device);
  if (NT_SUCCESS(status)) {
    ObDereferenceObject(file);
  }
  return status;
}

// A device without a link: its name exists (the open reaches the device, which does not serve CREATE), no link.
TEST_F(DriverTest, DeviceWithoutLinkMakesNoneAndDeletesNone)
{
  load(0);
  {
    // The inner scope ends the object's life before the last checks, which show that its
    // destructor removed both the name and the device object.
    KDevice device(u"FwNoLink", FILE_DEVICE_UNKNOWN, nullptr, FILE_DEVICE_SECURE_OPEN, 0);
    ASSERT_EQ(STATUS_SUCCESS, device.ConstructorStatus());
    EXPECT_EQ(&device, device.DeviceObject()->DeviceExtension);
    // Made outside DriverEntry and AddDevice: no one opens it until its creator says it is ready.
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, openStatus(u"\\Device\\FwNoLink"));
    device.DeviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
    EXPECT_EQ(STATUS_NOT_IMPLEMENTED, openStatus(u"\\Device\\FwNoLink"));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, openStatus(u"\\??\\FwNoLink"));
    EXPECT_EQ(0u, device.LinkName()->Length);
  }
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, openStatus(u"\\Device\\FwNoLink"));
  EXPECT_EQ(nullptr, m_driver->DeviceObject);
}

TEST_F(DriverTest, AttachedLowerDeviceIsTheTopOfThePhysicalDevicesStack)
{
  load(0);
  PDEVICE_OBJECT pdo = newPdo();
  ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
  // The extension holds the address of the KDevice itself, which is what makes this cast valid.
  KDevice* device = static_cast<KDevice*>(m_driver->DeviceObject->DeviceExtension);
  KAttachedLowerDevice lower;
  EXPECT_EQ(STATUS_NO_SUCH_DEVICE, lower.Detach());
  ASSERT_EQ(STATUS_SUCCESS, lower.Attach(device, pdo));
  EXPECT_EQ(pdo, lower.DeviceObject());
  EXPECT_EQ(pdo, lower.PhysicalDeviceObject());
  // An attached device needs one stack location more than the one below it: over a PDO of size 1
  // it has 2.
  EXPECT_EQ(pdo->StackSize + 1, device->DeviceObject()->StackSize);
  EXPECT_EQ(pdo->StackSize, lower.StackSize());
  // Detached within the test, because TearDown deletes the PDOs before it removes the driver's
  // devices.
  EXPECT_EQ(STATUS_SUCCESS, lower.Detach());
  EXPECT_EQ(nullptr, pdo->AttachedDevice);
}

TEST_F(DriverTest, UnloadTracesItsEnterAndExit)
{
  load(DBG_LIFETIME);
  EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(m_driver));
  // Tells TearDown that the driver is gone, so it is not unloaded twice. The captured lines can
  // still be read after the unload.
  m_driver = nullptr;
  EXPECT_TRUE(traced("CKPnpDriver::Unload(), enter"));
  EXPECT_TRUE(traced("CKPnpDriver::Unload(), exit"));
}

} // namespace

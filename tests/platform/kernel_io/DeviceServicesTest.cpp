// Services around requests: device properties a PnP manager gives, MDLs, completion routines and deferred power
// dispatches that hold the device, IRP allocation failures, and the buffers of kernel callers' requests.
#include <string.h>

#include <algorithm>

#include "IoTestSupport.h"
#include "io_internal.h"
#include "io_user.h"

namespace {

// Gives each test one unnamed device of the bench driver in Device. IoBench owns it and deletes it
// in TearDown.
class DeviceServices : public IoBench {
protected:
  void SetUp() override
  {
    IoBench::SetUp();
    Device = CreateDevice();
  }
  BENCH_DEVICE* Device = NULL;
};

struct PROPERTY_CASE {
  const char* Name;
  bool Physical;
  DEVICE_REGISTRY_PROPERTY Property;
  ULONG BufferLength;
  NTSTATUS Status;
  ULONG ResultLength;
};

const char16_t DriverKey[] = u"{4d36e97d-e325-11ce-bfc1-08002be10318}\\0007";

} // namespace

TEST_F(DeviceServices, PropertiesComeFromThePhysicalDevice)
{
  BENCH_DEVICE* Pdo = CreateDevice();
  // The two devices are created alike; this call is what sets Pdo apart. The size counts the
  // terminator: 44 units, or 88 bytes.
  KvIoSetDeviceProperty(Pdo->Device, DevicePropertyDriverKeyName, DriverKey, sizeof(DriverKey));
  // A 10-byte buffer fails but still reports the 88 bytes needed, so a caller can allocate and ask
  // again; the other failures report 0.
  const PROPERTY_CASE Cases[] = {
      {"driver key name", true, DevicePropertyDriverKeyName, 512, STATUS_SUCCESS, sizeof(DriverKey)},
      {"buffer too small", true, DevicePropertyDriverKeyName, 10, STATUS_BUFFER_TOO_SMALL, sizeof(DriverKey)},
      {"property the PnP manager did not give", true, DevicePropertyFriendlyName, 512, STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {"function device", false, DevicePropertyDriverKeyName, 512, STATUS_INVALID_DEVICE_REQUEST, 0},
  };
  for (const PROPERTY_CASE& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    UCHAR Buffer[512];
    // The fill and the odd start value of ResultLength reveal what the call wrote: a failure must
    // leave the first byte alone yet set the length.
    memset(Buffer, 0xEE, sizeof(Buffer));
    ULONG ResultLength = 12345;
    EXPECT_EQ(IoGetDeviceProperty(Case.Physical ? Pdo->Device : Device->Device, Case.Property, Case.BufferLength,
                                  Buffer, &ResultLength),
              Case.Status);
    EXPECT_EQ(ResultLength, Case.ResultLength);
    if (Case.Status == STATUS_SUCCESS) {
      EXPECT_EQ(memcmp(Buffer, DriverKey, sizeof(DriverKey)), 0);
    } else {
      EXPECT_EQ(Buffer[0], 0xEE);
    }
  }
  HANDLE Key = NULL;
  EXPECT_EQ(IoOpenDeviceRegistryKey(Device->Device, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &Key),
            STATUS_INVALID_DEVICE_REQUEST);
}

namespace {

// Creates the key, or opens it when it exists. ZwCreateKey makes just the last path component, so
// parents must exist first. The caller closes the returned handle; a failure is recorded but does
// not end the test.
HANDLE CreateKey(const char16_t* Path)
{
  UNICODE_STRING Name = Ustr(Path);
  OBJECT_ATTRIBUTES Attributes;
  InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  HANDLE Key = NULL;
  EXPECT_EQ(ZwCreateKey(&Key, KEY_ALL_ACCESS, &Attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL), STATUS_SUCCESS);
  return Key;
}

} // namespace

// The PnP manager names the keys; IoOpenDeviceRegistryKey opens (and if need be creates) the one asked for.
TEST_F(DeviceServices, DeviceRegistryKeyIsTheOneThePnpManagerNamed)
{
  BENCH_DEVICE* Pdo = CreateDevice();
  ZwClose(CreateKey(u"\\Registry\\Machine\\KioClass"));
  // The test creates just the parent of 0007, so the open below has to create the subkey itself.
  KvIoSetDeviceRegistryKey(Pdo->Device, PLUGPLAY_REGKEY_DRIVER, u"\\Registry\\Machine\\KioClass\\0007");

  HANDLE Key = NULL;
  ASSERT_EQ(IoOpenDeviceRegistryKey(Pdo->Device, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &Key), STATUS_SUCCESS);
  UNICODE_STRING Value = Ustr(u"Unit");
  ULONG Unit = 3;
  EXPECT_EQ(ZwSetValueKey(Key, &Value, 0, REG_DWORD, &Unit, sizeof(Unit)), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(Key), STATUS_SUCCESS);

  // This open goes by path and not through the device, so finding 3 under it proves that both
  // reached the same key.
  HANDLE Again = CreateKey(u"\\Registry\\Machine\\KioClass\\0007");
  UCHAR Buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  ULONG Length = 0;
  ASSERT_EQ(ZwQueryValueKey(Again, &Value, KeyValuePartialInformation, Buffer, sizeof(Buffer), &Length),
            STATUS_SUCCESS);
  auto* Partial = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(Buffer);
  EXPECT_EQ(Partial->Type, (ULONG)REG_DWORD);
  EXPECT_EQ(*reinterpret_cast<ULONG*>(Partial->Data), 3u);
  // The child goes first: a key with subkeys cannot be deleted. TearDown knows nothing of these
  // keys.
  EXPECT_EQ(ZwDeleteKey(Again), STATUS_SUCCESS);
  ZwClose(Again);
  HANDLE Parent = CreateKey(u"\\Registry\\Machine\\KioClass");
  ZwDeleteKey(Parent);
  ZwClose(Parent);

  EXPECT_EQ(IoOpenDeviceRegistryKey(Pdo->Device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &Key), STATUS_INVALID_PARAMETER);
}

TEST_F(DeviceServices, MdlsDescribeMapAndChain)
{
  static UCHAR Pool[3 * 4096];
  PUCHAR Start = Pool + 100;
  PIRP Irp = IoAllocateIrp(1, FALSE);
  ASSERT_NE(Irp, nullptr);
  PMDL Mdl = IoAllocateMdl(Start, 5000, FALSE, FALSE, Irp);
  ASSERT_NE(Mdl, nullptr);
  EXPECT_EQ(Irp->MdlAddress, Mdl);
  EXPECT_EQ(MmGetMdlVirtualAddress(Mdl), Start);
  EXPECT_EQ(MmGetMdlByteCount(Mdl), 5000u);
  EXPECT_EQ(MmGetMdlByteOffset(Mdl), (ULONG)((ULONG_PTR)Start & 0xFFF));
  EXPECT_EQ(Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);

  // For nonpaged memory the system address is the buffer's own address, so nothing has to be
  // mapped, locked or unlocked.
  MmBuildMdlForNonPagedPool(Mdl);
  EXPECT_TRUE(Mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority), Start);

  // TRUE marks a secondary buffer, which is appended to the IRP's chain; FALSE would put the MDL
  // in Irp->MdlAddress.
  PMDL Secondary = IoAllocateMdl(Pool, 16, TRUE, FALSE, Irp);
  ASSERT_NE(Secondary, nullptr);
  EXPECT_EQ(Mdl->Next, Secondary);

  PMDL Partial = IoAllocateMdl(Start, 5000, FALSE, FALSE, NULL);
  // Mdl covers 5000 bytes from Start. 4000 + 1000 ends exactly there and is allowed; the second
  // build ends at 4000 + 2000 = 6000, past the source, and is stopped.
  IoBuildPartialMdl(Mdl, Partial, Start + 4000, 1000);
  EXPECT_EQ(MmGetMdlVirtualAddress(Partial), Start + 4000);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(Partial, NormalPagePriority), Start + 4000);
  IoBuildPartialMdl(Mdl, Partial, Start + 4000, 2000);
  EXPECT_TRUE(Stopped("outside the source MDL"));
  // An expected stop must be forgotten after its check, since TearDown turns each one left into a
  // failure.
  ForgetStops();

  PMDL Locked = IoAllocateMdl(Pool, 64, FALSE, FALSE, NULL);
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(Locked, KernelMode, MmCached, NULL, FALSE, NormalPagePriority), nullptr);
  EXPECT_TRUE(Stopped("not locked"));
  ForgetStops();
  MmProbeAndLockPages(Locked, KernelMode, IoWriteAccess);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(Locked, NormalPagePriority), Pool);
  EXPECT_TRUE(Locked->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
  MmUnlockPages(Locked);
  EXPECT_EQ(Locked->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA), 0);

  IoFreeMdl(Locked);
  IoFreeMdl(Partial);
  IoFreeMdl(Secondary);
  IoFreeMdl(Mdl);
  IoFreeIrp(Irp);
}

TEST_F(DeviceServices, CompletionRoutineExHoldsTheDeviceUntilItRan)
{
  PIRP Held = NULL;
  Device->Handler[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP Irp) {
    IoMarkIrpPending(Irp);
    Held = Irp;
    return STATUS_PENDING;
  };
  BENCH_DEVICE* Owner = CreateDevice();
  // Sized for Device's stack. Owner never receives the IRP; it is just the device that must be
  // kept alive until the routine has run.
  PIRP Irp = IoAllocateIrp(Device->Device->StackSize, FALSE);
  ASSERT_NE(Irp, nullptr);
  IoGetNextIrpStackLocation(Irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  LONG_PTR Before = KvObPointerCount(Owner->Device);
  // The routine has to convert to a plain function pointer and so captures nothing: Context brings
  // its input and this static takes its result out.
  static int Ran;
  Ran = 0;
  ASSERT_EQ(IoSetCompletionRoutineEx(
                Owner->Device, Irp,
                [](PDEVICE_OBJECT, PIRP, PVOID Context) -> NTSTATUS {
                  Ran = (int)*static_cast<LONG_PTR*>(Context);
                  // Stops the completion here, so the IRP stays with the test, which frees it at
                  // the end.
                  return STATUS_MORE_PROCESSING_REQUIRED;
                },
                &Before, TRUE, TRUE, TRUE),
            STATUS_SUCCESS);
  // One reference is held from setting the routine until it has run: the count goes from n to n +
  // 1, stays there while the IRP is pending, and falls back to n.
  EXPECT_EQ(KvObPointerCount(Owner->Device), Before + 1);
  EXPECT_EQ(IoCallDriver(Device->Device, Irp), STATUS_PENDING);
  CompleteIrp(Held, STATUS_SUCCESS);
  EXPECT_EQ(Ran, (int)Before);
  EXPECT_EQ(KvObPointerCount(Owner->Device), Before);
  IoFreeIrp(Irp);
}

// A power IRP sent at DISPATCH_LEVEL to a power-pageable device reaches its dispatch routine later, on a system
// worker. That routine may finish the IRP, and the device may be deleted, before it returns; the device (and
// with it the driver's image) must stay until it has returned.
TEST_F(DeviceServices, DeferredPowerDispatchHoldsTheDeviceUntilItReturns)
{
  // Static: the worker may still be leaving the waits when the test ends.
  static KEVENT Finished;
  static KEVENT Release;
  KeInitializeEvent(&Finished, NotificationEvent, FALSE);
  KeInitializeEvent(&Release, NotificationEvent, FALSE);
  BENCH_DEVICE* Pageable = CreateDevice(NULL, DO_POWER_PAGABLE);
  Pageable->Handler[IRP_MJ_POWER] = [](PDEVICE_OBJECT, PIRP Irp) {
    PoStartNextPowerIrp(Irp);
    CompleteIrp(Irp, STATUS_SUCCESS);
    // Signalled after the completion, so when the test wakes, the IRP is finished and the routine
    // itself, kept inside by the wait on Release, is what holds the device.
    KeSetEvent(&Finished, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&Release, Executive, KernelMode, FALSE, NULL);
    return STATUS_SUCCESS;
  };
  POWER_STATE State;
  State.DeviceState = PowerDeviceD0;
  KIRQL OldIrql;
  // The raised level forces the deferral. It must drop again before the wait below, which may not
  // block at DISPATCH_LEVEL.
  KeRaiseIrql(DISPATCH_LEVEL, &OldIrql);
  NTSTATUS Status = PoRequestPowerIrp(Pageable->Device, IRP_MN_SET_POWER, State, NULL, NULL, NULL);
  KeLowerIrql(OldIrql);
  EXPECT_EQ(Status, STATUS_PENDING);
  LARGE_INTEGER Bound;
  Bound.QuadPart = -10LL * 1000 * 1000 * 10; // 10 s
  EXPECT_EQ(KeWaitForSingleObject(&Finished, Executive, KernelMode, FALSE, &Bound), STATUS_SUCCESS);
  // Saved because DeleteDevice clears the field. It is just compared with the list entries, never
  // dereferenced.
  PDEVICE_OBJECT Deleted = Pageable->Device;
  DeleteDevice(Pageable);
  bool AnyOpen = false;
  std::vector<PDEVICE_OBJECT> Left = IopDevicesOfDriver(Driver, &AnyOpen);
  EXPECT_NE(std::find(Left.begin(), Left.end(), Deleted), Left.end()) << "device gone while its dispatch runs";
  KeSetEvent(&Release, IO_NO_INCREMENT, FALSE);
  // The unload in TearDown waits for the reference the returning dispatch drops.
}

TEST_F(DeviceServices, IrpAllocationFailsAsInjected)
{
  // One allocation succeeds, the next two fail, later ones succeed. Third shows that
  // IoBuildDeviceIoControlRequest draws on the same count as IoAllocateIrp.
  KvIoFailIrpAllocationsAfter(1, 2);
  PIRP First = IoAllocateIrp(2, FALSE);
  PIRP Second = IoAllocateIrp(2, FALSE);
  IO_STATUS_BLOCK IoStatus;
  KEVENT Event;
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  PIRP Third = IoBuildDeviceIoControlRequest(0x222000, Device->Device, NULL, 0, NULL, 0, FALSE, &Event, &IoStatus);
  PIRP Fourth = IoAllocateIrp(2, FALSE);
  EXPECT_NE(First, nullptr);
  EXPECT_EQ(Second, nullptr);
  EXPECT_EQ(Third, nullptr);
  EXPECT_NE(Fourth, nullptr);
  IoFreeIrp(First);
  IoFreeIrp(Fourth);

  KvIoSetIrpFailurePredicate([](const KV_IRP_ALLOCATION& Allocation) { return Allocation.StackSize > 3; });
  PIRP Deep = IoAllocateIrp(4, FALSE);
  PIRP Shallow = IoAllocateIrp(3, FALSE);
  EXPECT_EQ(Deep, nullptr);
  ASSERT_NE(Shallow, nullptr);
  IoFreeIrp(Shallow);
  KvIoClearIrpFailures();
}

TEST_F(DeviceServices, KernelCallersGetTheirBuffersBack)
{
  Device->Handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    if (METHOD_FROM_CTL_CODE(Stack->Parameters.DeviceIoControl.IoControlCode) == METHOD_BUFFERED) {
      // Input and output share this buffer, so the input has to be read before it is overwritten.
      // It has no terminator to rely on, hence the counted string.
      auto* Buffer = static_cast<char*>(Irp->AssociatedIrp.SystemBuffer);
      EXPECT_EQ(std::string(Buffer, 3), "abc");
      memcpy(Buffer, "xyz!", 4);
      return CompleteIrp(Irp, STATUS_BUFFER_OVERFLOW, 4); // a warning still carries data
    }
    auto* Out = static_cast<char*>(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority));
    memcpy(Out, "direct", 6);
    return CompleteIrp(Irp, STATUS_SUCCESS, 6);
  };
  struct KERNEL_CASE {
    ULONG Method;
    NTSTATUS Status;
    const char* Output;
  };
  // Information limits the copy back: 4 of the 8 bytes arrive and four dots stay. The direct
  // handler writes 6 bytes through the MDL into the caller's own buffer and leaves two dots.
  const KERNEL_CASE Cases[] = {
      {METHOD_BUFFERED, STATUS_BUFFER_OVERFLOW, "xyz!...."},
      {METHOD_OUT_DIRECT, STATUS_SUCCESS, "direct.."},
  };
  for (const KERNEL_CASE& Case : Cases) {
    char Output[9] = "........";
    KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK IoStatus = {};
    // The I/O manager frees this IRP on completion, so the test must not. The handler completes it
    // inside IoCallDriver, so the results can be read without waiting for Event.
    PIRP Irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, Case.Method, FILE_ANY_ACCESS),
                                             Device->Device, (PVOID) "abc", 3, Output, 8, FALSE, &Event, &IoStatus);
    ASSERT_NE(Irp, nullptr);
    EXPECT_EQ(IoCallDriver(Device->Device, Irp), Case.Status);
    EXPECT_EQ(IoStatus.Status, Case.Status);
    EXPECT_EQ(std::string(Output, 8), Case.Output);
  }
}

// Names, links, device objects and file objects: what a driver and an opener see.
#include <algorithm>
#include <atomic>
#include <thread>

#include "IoTestSupport.h"
#include "io_internal.h"
#include "io_user.h"

namespace {

// One path to open and what must come of it. FileName is NULL where the open fails.
struct OPEN_CASE {
  const char16_t* Path;
  NTSTATUS Status;
  const char16_t* FileName; // what IRP_MJ_CREATE saw
};

class Namespace : public IoBench {
protected:
  // On success the caller owns a reference to the file object and has to drop it. The device
  // pointer carries no reference of its own and stays good just while the file is held.
  NTSTATUS KernelOpen(const char16_t* Path, PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject = NULL)
  {
    UNICODE_STRING Name = Ustr(Path);
    PDEVICE_OBJECT Top = NULL;
    NTSTATUS Status = IoGetDeviceObjectPointer(&Name, FILE_ALL_ACCESS, FileObject, &Top);
    if (DeviceObject != NULL) {
      *DeviceObject = Top;
    }
    return Status;
  }
};

} // namespace

TEST_F(Namespace, ResolvesDevicesLinksAndTails)
{
  BENCH_DEVICE* Device = CreateDevice(u"\\Device\\Kio1");
  ASSERT_EQ(CreateLink(u"\\??\\Kio1", u"\\Device\\Kio1"), STATUS_SUCCESS);
  ASSERT_EQ(CreateLink(u"\\DosDevices\\KioAlias", u"\\??\\Kio1"), STATUS_SUCCESS);
  // These two name each other, so resolving either one never reaches a device; the lookup must
  // give up with STATUS_OBJECT_NAME_INVALID.
  ASSERT_EQ(CreateLink(u"\\??\\LoopA", u"\\??\\LoopB"), STATUS_SUCCESS);
  ASSERT_EQ(CreateLink(u"\\??\\LoopB", u"\\??\\LoopA"), STATUS_SUCCESS);
  ASSERT_EQ(CreateLink(u"\\??\\Dangling", u"\\Device\\Gone"), STATUS_SUCCESS);

  const OPEN_CASE Cases[] = {
      {u"\\Device\\Kio1", STATUS_SUCCESS, u""},
      {u"\\??\\Kio1", STATUS_SUCCESS, u""},
      {u"\\??\\Kio1\\debug", STATUS_SUCCESS, u"\\debug"},
      {u"\\??\\kio1\\Debug\\x", STATUS_SUCCESS, u"\\Debug\\x"},
      {u"\\DosDevices\\KIO1", STATUS_SUCCESS, u""},
      {u"\\GLOBAL??\\KioAlias\\tail", STATUS_SUCCESS, u"\\tail"},
      {u"\\Device\\Kio", STATUS_OBJECT_NAME_NOT_FOUND, NULL},
      {u"\\Device\\Kio1x", STATUS_OBJECT_NAME_NOT_FOUND, NULL},
      {u"\\??\\Nope", STATUS_OBJECT_NAME_NOT_FOUND, NULL},
      {u"\\??\\Dangling", STATUS_OBJECT_NAME_NOT_FOUND, NULL},
      {u"\\??\\LoopA", STATUS_OBJECT_NAME_INVALID, NULL},
      {u"Device\\Kio1", STATUS_OBJECT_PATH_NOT_FOUND, NULL},
  };
  for (const OPEN_CASE& Case : Cases) {
    SCOPED_TRACE(Narrow(Case.Path));
    // Comparing counts shows that a good open sends exactly one CREATE and a failed one sends
    // none.
    size_t CreatesBefore = Device->CreateNames.size();
    PFILE_OBJECT FileObject = NULL;
    PDEVICE_OBJECT Top = NULL;
    EXPECT_EQ(KernelOpen(Case.Path, &FileObject, &Top), Case.Status);
    if (Case.Status == STATUS_SUCCESS) {
      ASSERT_EQ(Device->CreateNames.size(), CreatesBefore + 1);
      EXPECT_EQ(Device->CreateNames.back(), Case.FileName);
      EXPECT_EQ(Top, Device->Device);
      EXPECT_EQ(FileObject->DeviceObject, Device->Device);
      ObDereferenceObject(FileObject);
    } else {
      EXPECT_EQ(Device->CreateNames.size(), CreatesBefore);
    }
  }
}

TEST_F(Namespace, UserPathsResolveThroughDosDevices)
{
  BENCH_DEVICE* Device = CreateDevice(u"\\Device\\CAPI201");
  ASSERT_EQ(CreateLink(u"\\??\\CAPI201", u"\\Device\\CAPI201"), STATUS_SUCCESS);
  PKV_PROCESS Process = KvIoCreateProcess(100, FALSE);
  const std::u16string Path = u"\\\\.\\CAPI201\\debug";
  HANDLE Handle = NULL;
  ASSERT_EQ(KvIoUserCreateFile(Process, Path.data(), (ULONG)Path.size(), GENERIC_READ | GENERIC_WRITE, 0, &Handle),
            STATUS_SUCCESS);
  ASSERT_EQ(Device->CreateNames.size(), 1u);
  EXPECT_EQ(Device->CreateNames[0], u"\\debug");
  // A caller's terminator counted in the length changes nothing.
  HANDLE Terminated = NULL;
  ASSERT_EQ(KvIoUserCreateFile(Process, Path.c_str(), (ULONG)Path.size() + 1, GENERIC_READ, 0, &Terminated),
            STATUS_SUCCESS);
  EXPECT_EQ(KvIoUserClose(Process, Terminated), STATUS_SUCCESS);
  const std::u16string Drive = u"C:\\Windows\\x.txt";
  HANDLE Other = NULL;
  EXPECT_EQ(KvIoUserCreateFile(Process, Drive.data(), (ULONG)Drive.size(), GENERIC_READ, 0, &Other),
            STATUS_OBJECT_PATH_NOT_FOUND);
  // Handle is still open here. Ending the process closes it, which gives the last CLEANUP and
  // CLOSE; the pair before them comes from closing Terminated.
  KvIoTerminateProcess(Process);
  EXPECT_EQ(Device->Seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE,
                                              IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

TEST_F(Namespace, NewDevicesStartInitializingAndNamesCollide)
{
  BENCH_DEVICE* First = CreateDevice(u"\\Device\\Kio2");
  PDEVICE_OBJECT Second = NULL;
  UNICODE_STRING Name = Ustr(u"\\Device\\kio2");
  // Collides although the case differs. Links share the namespace with devices, so the link below
  // collides too.
  EXPECT_EQ(IoCreateDevice(Driver, 0, &Name, FILE_DEVICE_UNKNOWN, 0, FALSE, &Second), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(Second, nullptr);
  EXPECT_EQ(CreateLink(u"\\Device\\Kio2", u"\\Device\\Elsewhere"), STATUS_OBJECT_NAME_COLLISION);

  PDEVICE_OBJECT Plain = NULL;
  ASSERT_EQ(IoCreateDevice(Driver, 0, NULL, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &Plain),
            STATUS_SUCCESS);
  EXPECT_EQ(Plain->DeviceExtension, nullptr);
  EXPECT_EQ(Plain->StackSize, 1);
  EXPECT_TRUE(Plain->Flags & DO_DEVICE_INITIALIZING);
  EXPECT_EQ(Plain->DriverObject, Driver);
  // Newest first.
  EXPECT_EQ(Driver->DeviceObject, Plain);
  EXPECT_EQ(Plain->NextDevice, First->Device);
  // The bench does not know this device, so TearDown would not delete it.
  IoDeleteDevice(Plain);
  EXPECT_EQ(Driver->DeviceObject, First->Device);
}

TEST_F(Namespace, DeletedDeviceServesItsOpenFilesUntilTheLastClose)
{
  BENCH_DEVICE* Device = CreateDevice(u"\\Device\\Kio3");
  PFILE_OBJECT FileObject = NULL;
  PDEVICE_OBJECT Top = NULL;
  ASSERT_EQ(KernelOpen(u"\\Device\\Kio3", &FileObject, &Top), STATUS_SUCCESS);
  // The open file keeps the device's memory valid, so this pointer may be used until the last
  // reference to FileObject is dropped.
  PDEVICE_OBJECT Deleted = Device->Device;
  DeleteDevice(Device);
  EXPECT_EQ(Driver->DeviceObject, nullptr);

  PFILE_OBJECT Again = NULL;
  EXPECT_EQ(KernelOpen(u"\\Device\\Kio3", &Again), STATUS_OBJECT_NAME_NOT_FOUND);

  // The open file still reaches the driver.
  IO_STATUS_BLOCK IoStatus = {};
  KEVENT Event;
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  PIRP Irp = IoBuildDeviceIoControlRequest(0x222000, Deleted, NULL, 0, NULL, 0, FALSE, &Event, &IoStatus);
  ASSERT_NE(Irp, nullptr);
  // The build call leaves FileObject unset; a request on an open file has to carry it.
  IoGetNextIrpStackLocation(Irp)->FileObject = FileObject;
  EXPECT_EQ(IoCallDriver(Deleted, Irp), STATUS_SUCCESS);
  EXPECT_EQ(IoStatus.Status, STATUS_SUCCESS);

  ObDereferenceObject(FileObject);
  // CLEANUP comes before the control request because the open closes its own handle before it
  // returns. CLOSE waits for the dereference above. The failed second open adds nothing.
  EXPECT_EQ(Device->Seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLOSE}));
}

// Until its driver clears DO_DEVICE_INITIALIZING a device opens by no name and takes no device on top of it.
TEST_F(Namespace, InitializingDeviceRefusesOpensAndAttaches)
{
  BENCH_DEVICE* Device = CreateDevice(u"\\Device\\KioInit");
  BENCH_DEVICE* Upper = CreateDevice();
  Device->Device->Flags |= DO_DEVICE_INITIALIZING;
  PFILE_OBJECT FileObject = NULL;
  EXPECT_EQ(KernelOpen(u"\\Device\\KioInit", &FileObject), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(IoAttachDeviceToDeviceStack(Upper->Device, Device->Device), nullptr);
  EXPECT_TRUE(Device->Seen.empty());

  Device->Device->Flags &= ~DO_DEVICE_INITIALIZING;
  ASSERT_EQ(KernelOpen(u"\\Device\\KioInit", &FileObject), STATUS_SUCCESS);
  ObDereferenceObject(FileObject);
  // The return value is the device now directly below Upper; NULL above meant that nothing was
  // attached.
  EXPECT_EQ(IoAttachDeviceToDeviceStack(Upper->Device, Device->Device), Device->Device);
}

TEST_F(Namespace, KernelOpenSendsCleanupInsideTheOpenAndCloseWithTheLastReference)
{
  BENCH_DEVICE* Device = CreateDevice(u"\\Device\\Kio4");
  PFILE_OBJECT FileObject = NULL;
  ASSERT_EQ(KernelOpen(u"\\Device\\Kio4", &FileObject), STATUS_SUCCESS);
  EXPECT_EQ(Device->Seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
  ObReferenceObject(FileObject);
  ObDereferenceObject(FileObject);
  EXPECT_EQ(Device->Seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
  ObDereferenceObject(FileObject);
  EXPECT_EQ(Device->Seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

TEST_F(Namespace, RefusedCreateOwesNeitherCleanupNorClose)
{
  BENCH_DEVICE* Device = CreateDevice(u"\\Device\\Kio5");
  // Failing the CREATE means the file was never opened, so no later request is owed for it and the
  // test has no file object to dereference.
  Device->Handler[IRP_MJ_CREATE] = [](PDEVICE_OBJECT, PIRP Irp) { return CompleteIrp(Irp, STATUS_ACCESS_DENIED); };
  PFILE_OBJECT FileObject = NULL;
  EXPECT_EQ(KernelOpen(u"\\Device\\Kio5", &FileObject), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Device->Seen, (std::vector<UCHAR>{IRP_MJ_CREATE}));
}

TEST_F(Namespace, ExclusiveDeviceTakesOneOpenAtATime)
{
  CreateDevice(u"\\Device\\Kio6", 0, TRUE);
  PFILE_OBJECT First = NULL;
  PFILE_OBJECT Second = NULL;
  ASSERT_EQ(KernelOpen(u"\\Device\\Kio6", &First), STATUS_SUCCESS);
  EXPECT_EQ(First->DeviceObject->ReferenceCount, 1);
  // The handle of the first open is already closed, yet the device stays taken: exclusivity lasts
  // as long as the file object. The refused open must also leave ReferenceCount at 1.
  EXPECT_EQ(KernelOpen(u"\\Device\\Kio6", &Second), STATUS_ACCESS_DENIED);
  EXPECT_EQ(First->DeviceObject->ReferenceCount, 1);
  ObDereferenceObject(First);
  ASSERT_EQ(KernelOpen(u"\\Device\\Kio6", &Second), STATUS_SUCCESS);
  ObDereferenceObject(Second);
}

TEST_F(Namespace, OpensGoToTheTopOfTheStack)
{
  BENCH_DEVICE* Pdo = CreateDevice(u"\\Device\\KioPdo");
  BENCH_DEVICE* Fdo = CreateDevice();
  BENCH_DEVICE* Filter = CreateDevice();
  EXPECT_EQ(IoAttachDeviceToDeviceStack(Fdo->Device, Pdo->Device), Pdo->Device);
  EXPECT_EQ(Fdo->Device->StackSize, 2);
  // Attaching names Pdo but lands on the current top, Fdo, which is returned. Each level adds 1 to
  // StackSize: 1, 2, 3.
  EXPECT_EQ(IoAttachDeviceToDeviceStack(Filter->Device, Pdo->Device), Fdo->Device);
  EXPECT_EQ(Filter->Device->StackSize, 3);
  EXPECT_EQ(Pdo->Device->AttachedDevice, Fdo->Device);
  EXPECT_EQ(IoGetAttachedDevice(Pdo->Device), Filter->Device);

  PFILE_OBJECT FileObject = NULL;
  PDEVICE_OBJECT Top = NULL;
  ASSERT_EQ(KernelOpen(u"\\Device\\KioPdo", &FileObject, &Top), STATUS_SUCCESS);
  // The top device gets the requests, while the file object records the device that was named. Pdo
  // sees nothing because Filter completes the requests itself and passes none down.
  EXPECT_EQ(Top, Filter->Device);
  EXPECT_EQ(FileObject->DeviceObject, Pdo->Device);
  EXPECT_EQ(Filter->Seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
  EXPECT_TRUE(Pdo->Seen.empty());
  ObDereferenceObject(FileObject);

  // IoDetachDevice takes the lower device: this removes Filter from above Fdo and leaves Fdo on
  // Pdo.
  IoDetachDevice(Fdo->Device);
  EXPECT_EQ(Fdo->Device->AttachedDevice, nullptr);
  EXPECT_EQ(IoGetAttachedDevice(Pdo->Device), Fdo->Device);
}

struct HeldTopCase {
  const char* Name;
  UCHAR Major; // the request the top device pends: the CREATE of the open, or the CLOSE of its last reference
};

class HeldTop : public Namespace, public ::testing::WithParamInterface<HeldTopCase> {};

// CREATE and CLOSE go to the top of the stack, which the file does not hold: a driver that pends one and meanwhile
// loses its device (detached and deleted, as at REMOVE) must still find the device when it completes the request.
TEST_P(HeldTop, APendingRequestHoldsTheTopDeviceDeletedMeanwhile)
{
  const UCHAR Major = GetParam().Major;
  BENCH_DEVICE* Pdo = CreateDevice(u"\\Device\\KioHeldPdo");
  BENCH_DEVICE* Fdo = CreateDevice();
  ASSERT_EQ(IoAttachDeviceToDeviceStack(Fdo->Device, Pdo->Device), Pdo->Device);
  // Written on the sending thread and read on this one, so it is atomic.
  std::atomic<PIRP> Held{nullptr};
  Fdo->Handler[Major] = [&](PDEVICE_OBJECT, PIRP Irp) {
    // Must come before Held is set: from then on the test thread may complete the IRP.
    IoMarkIrpPending(Irp);
    Held = Irp;
    return STATUS_PENDING;
  };
  PFILE_OBJECT FileObject = NULL;
  // For CLOSE the file has to be open beforehand. That CREATE passes, as the handler is then set
  // for CLOSE alone.
  if (Major == IRP_MJ_CLOSE) {
    ASSERT_EQ(KernelOpen(u"\\Device\\KioHeldPdo", &FileObject), STATUS_SUCCESS);
  }
  // The open or the last dereference may block until the pended request completes, so it gets its
  // own thread while this one deletes the device and completes the IRP.
  std::thread Sender([&] {
    if (Major == IRP_MJ_CLOSE) {
      ObDereferenceObject(FileObject);
    } else {
      EXPECT_EQ(KernelOpen(u"\\Device\\KioHeldPdo", &FileObject), STATUS_SUCCESS);
    }
  });
  while (Held.load() == nullptr) {
    std::this_thread::yield();
  }
  PDEVICE_OBJECT Removed = Fdo->Device;
  IoDetachDevice(Pdo->Device);
  DeleteDevice(Fdo);
  // Compares addresses and never touches Removed, which may be freed. The list still includes
  // deleted devices whose memory is held.
  auto MemoryExists = [&] {
    bool AnyOpen = false;
    std::vector<PDEVICE_OBJECT> Live = IopDevicesOfDriver(Driver, &AnyOpen);
    return std::find(Live.begin(), Live.end(), Removed) != Live.end();
  };
  EXPECT_TRUE(MemoryExists()) << "device freed under its pending request";
  CompleteIrp(Held.load(), STATUS_SUCCESS);
  // Without the join the check below could run before the sender has let go of the device, and
  // FileObject could be read while it is being set.
  Sender.join();
  EXPECT_FALSE(MemoryExists()) << "the finished request still holds the deleted device";
  if (Major == IRP_MJ_CREATE && FileObject != NULL) {
    ObDereferenceObject(FileObject);
  }
}

// The names become part of the test names, so they may hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Namespace, HeldTop,
                         ::testing::Values(HeldTopCase{"Create", IRP_MJ_CREATE}, HeldTopCase{"Close", IRP_MJ_CLOSE}),
                         [](const ::testing::TestParamInfo<HeldTopCase>& Info) { return Info.param.Name; });

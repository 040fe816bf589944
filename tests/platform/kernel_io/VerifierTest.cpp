// Each I/O verifier check, made to fire: a bug-check line naming the rule and the module.
#include <thread>

#include "IoTestSupport.h"

namespace {

// Fixture with one bench device ready for a test. The usual case installs a faulty handler, sends
// an IRP with SendIoctl and then calls ExpectOneStop, which also clears the record, so one test
// can provoke several faults in turn.
class Verifier : public IoBench {
protected:
  void SetUp() override
  {
    IoBench::SetUp();
    Device = CreateDevice();
  }

  // Sends an IRP the I/O manager completes to its originator, so a mistake of the driver is the only fault.
  NTSTATUS SendIoctl(IO_STATUS_BLOCK* IoStatus, PIRP* Sent = NULL)
  {
    // The event and the status block are written when the IRP completes, so both must outlive it.
    // The event therefore lives in the fixture, and each send starts it unsignalled.
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    PIRP Irp = IoBuildDeviceIoControlRequest(0x222003, Device->Device, NULL, 0, NULL, 0, FALSE, &Event, IoStatus);
    EXPECT_NE(Irp, nullptr);
    if (Sent != NULL) {
      *Sent = Irp;
    }
    // Gives back what dispatch returned and does not wait for the event: a test whose handler
    // keeps the IRP has to complete it itself.
    return IoCallDriver(Device->Device, Irp);
  }

  // The one stop the case expects; it names the rule, the bug check and the module.
  void ExpectOneStop(const char* Rule, ULONG Code)
  {
    std::vector<KI_STOP> All = Stops();
    // With two or more stops the message prints the second, the one nobody expected; with none
    // All[1] would be out of range, hence the test for empty. A failed ASSERT leaves only this
    // helper, so the calling test runs on with its stops not forgotten.
    ASSERT_EQ(All.size(), 1u) << (All.empty() ? "no stop" : All[1].Line);
    // A substring match: cases give just the telling part of a rule, such as "still attached".
    EXPECT_NE(All[0].Rule.find(Rule), std::string::npos) << All[0].Line;
    EXPECT_EQ(All[0].Code, Code) << All[0].Line;
    EXPECT_NE(All[0].Line.find("[module "), std::string::npos);
    // Lets the next call in the same test count from zero.
    ForgetStops();
  }

  BENCH_DEVICE* Device = NULL;
  KEVENT Event;
};

} // namespace

TEST_F(Verifier, DispatchReturningAtAnotherIrql)
{
  Device->Handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP Irp) {
    CompleteIrp(Irp, STATUS_SUCCESS);
    KIRQL Old;
    // Old is dropped and the level never lowered, so dispatch is entered at PASSIVE_LEVEL and left
    // at DISPATCH_LEVEL. The IRP is already completed, which keeps this the only rule broken.
    KeRaiseIrql(DISPATCH_LEVEL, &Old);
    return STATUS_SUCCESS;
  };
  IO_STATUS_BLOCK IoStatus = {};
  SendIoctl(&IoStatus);
  ExpectOneStop("dispatch routine returned at another IRQL", DRIVER_VERIFIER_IOMANAGER_VIOLATION);
  // After reporting, the verifier is expected to put the caller's IRQL back; otherwise the rest of
  // the test would run raised.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(Verifier, CompletingWithStatusPending)
{
  PIRP Held = NULL;
  Device->Handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP Irp) {
    IoMarkIrpPending(Irp);
    Held = Irp;
    // The mark and the returned STATUS_PENDING agree with each other, so the status given to the
    // completion is the single fault. The refused IRP stays alive, which is why Held keeps it.
    CompleteIrp(Irp, STATUS_PENDING);
    return STATUS_PENDING;
  };
  IO_STATUS_BLOCK IoStatus = {};
  EXPECT_EQ(SendIoctl(&IoStatus), STATUS_PENDING);
  ExpectOneStop("IRP completed with STATUS_PENDING", DRIVER_VERIFIER_IOMANAGER_VIOLATION);
  // The completion did not happen; the driver's right one does.
  CompleteIrp(Held, STATUS_SUCCESS);
  EXPECT_EQ(IoStatus.Status, STATUS_SUCCESS);
}

TEST_F(Verifier, BuiltIrpsAreTheIoManagersToFree)
{
  IO_STATUS_BLOCK IoStatus = {};
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  PIRP Irp = IoBuildDeviceIoControlRequest(0x222003, Device->Device, NULL, 0, NULL, 0, FALSE, &Event, &IoStatus);
  ASSERT_NE(Irp, nullptr);
  // The I/O manager frees an IRP built this way when it completes. A free by the driver would make
  // that a second one, so the call has to be refused and leave the IRP alone.
  IoFreeIrp(Irp);
  ExpectOneStop("IoFreeIrp of an IRP the I/O manager frees", DRIVER_VERIFIER_IOMANAGER_VIOLATION);
  // Still whole: sent, it completes to its originator and is freed there.
  EXPECT_EQ(IoCallDriver(Device->Device, Irp), STATUS_SUCCESS);
  EXPECT_EQ(IoStatus.Status, STATUS_SUCCESS);
}

TEST_F(Verifier, CompletingAFinishedIrpAgain)
{
  Device->Handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP Irp) {
    CompleteIrp(Irp, STATUS_SUCCESS);
    // The first completion has already finished the request for its originator. The repeat is
    // reported under a bug check of its own, not the general I/O manager violation.
    return CompleteIrp(Irp, STATUS_SUCCESS);
  };
  IO_STATUS_BLOCK IoStatus = {};
  SendIoctl(&IoStatus);
  ExpectOneStop("IRP completed twice", MULTIPLE_IRP_COMPLETE_REQUESTS);
  EXPECT_EQ(IoStatus.Status, STATUS_SUCCESS);
}

TEST_F(Verifier, CompletingAnIrpThatAlreadyReachedTheTop)
{
  // An IRP from IoAllocateIrp belongs to its caller, who normally sets a completion routine that
  // returns STATUS_MORE_PROCESSING_REQUIRED to take it back. Without one the completion runs past
  // the owner, which is the first stop here.
  PIRP Irp = IoAllocateIrp(1, FALSE);
  ASSERT_NE(Irp, nullptr);
  // The single stack location is the target device's; the owner has to fill it before the call, as
  // nothing else says which request this is.
  IoGetNextIrpStackLocation(Irp)->MajorFunction = IRP_MJ_CLEANUP;
  // No completion routine of its own: the owner lets it run to the top, then completes it again.
  IoCallDriver(Device->Device, Irp);
  ExpectOneStop("completed to the top without STATUS_MORE_PROCESSING_REQUIRED", DRIVER_VERIFIER_IOMANAGER_VIOLATION);
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  ExpectOneStop("IRP completed twice", MULTIPLE_IRP_COMPLETE_REQUESTS);
  // The first free is the owner's rightful one and must stay silent: ExpectOneStop below accepts
  // exactly one stop, the one for the second free.
  IoFreeIrp(Irp);
  IoFreeIrp(Irp);
  ExpectOneStop("IoFreeIrp of a freed IRP", DRIVER_VERIFIER_IOMANAGER_VIOLATION);
}

TEST_F(Verifier, CompletingWithTheCancelRoutineStillSet)
{
  PIRP Held = NULL;
  Device->Handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP Irp) {
    IoMarkIrpPending(Irp);
    // The routine does nothing because it is not meant to run; that it is still set at completion
    // is the fault.
    IoSetCancelRoutine(Irp, [](PDEVICE_OBJECT, PIRP) {});
    Held = Irp;
    CompleteIrp(Irp, STATUS_SUCCESS);
    return STATUS_PENDING;
  };
  IO_STATUS_BLOCK IoStatus = {};
  EXPECT_EQ(SendIoctl(&IoStatus), STATUS_PENDING);
  ExpectOneStop("completed with its cancel routine still set", DRIVER_VERIFIER_IOMANAGER_VIOLATION);
  // The stop kept the IRP from completing; done right it goes through.
  EXPECT_EQ(KeReadStateEvent(&Event), 0);
  // Clear first, then complete: the other way round the same stop would fire again and the event
  // would stay unsignalled.
  IoSetCancelRoutine(Held, NULL);
  CompleteIrp(Held, STATUS_SUCCESS);
  EXPECT_NE(KeReadStateEvent(&Event), 0);
}

TEST_F(Verifier, PendingRuleBothWays)
{
  struct PENDING_CASE {
    const char* Name;
    bool Mark;
    NTSTATUS Returned;
    const char* Rule;
  };
  // The mark and the return value must agree, and each row breaks that one way: row one returns
  // STATUS_PENDING unmarked, row two marks the IRP and returns STATUS_SUCCESS.
  const PENDING_CASE Cases[] = {
      {"STATUS_PENDING without the mark", false, STATUS_PENDING, "returned STATUS_PENDING without IoMarkIrpPending"},
      {"the mark without STATUS_PENDING", true, STATUS_SUCCESS, "marked pending but dispatch returned"},
  };
  for (const PENDING_CASE& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Device->Handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP Irp) {
      if (Case.Mark) {
        IoMarkIrpPending(Irp);
      }
      // Completed in both rows, so that a forgotten IRP does not add a second stop.
      CompleteIrp(Irp, STATUS_SUCCESS);
      return Case.Returned;
    };
    IO_STATUS_BLOCK IoStatus = {};
    EXPECT_EQ(SendIoctl(&IoStatus), Case.Returned);
    ExpectOneStop(Case.Rule, DRIVER_VERIFIER_IOMANAGER_VIOLATION);
  }
}

TEST_F(Verifier, ReturningWithoutCompleting)
{
  // Written by the handler on the opener's thread and read by the test's thread, hence the atomic
  // store and load.
  PIRP Forgotten = NULL;
  Device->Handler[IRP_MJ_CLEANUP] = [&](PDEVICE_OBJECT, PIRP Irp) {
    __atomic_store_n(&Forgotten, Irp, __ATOMIC_RELEASE);
    return STATUS_SUCCESS;
  };
  // IoGetDeviceObjectPointer opens by name, so this case needs a named device besides the bench's
  // own.
  UNICODE_STRING Name = Ustr(u"\\Device\\KioVerifier");
  PDEVICE_OBJECT Named = NULL;
  // The extension holds a single pointer, set below to Device, so that requests to the named
  // device end up at Device's handlers.
  ASSERT_EQ(IoCreateDevice(Driver, sizeof(BENCH_DEVICE*), &Name, FILE_DEVICE_UNKNOWN, 0, FALSE, &Named),
            STATUS_SUCCESS);
  *static_cast<BENCH_DEVICE**>(Named->DeviceExtension) = Device;
  // The I/O manager clears this flag only for devices created in DriverEntry. Left set, it would
  // make the open fail before any CLEANUP is sent.
  Named->Flags &= ~DO_DEVICE_INITIALIZING;
  PFILE_OBJECT FileObject = NULL;
  PDEVICE_OBJECT Top = NULL;
  // The open sends CLEANUP before it returns, which the driver returns without completing; the I/O manager still
  // waits for it, so it is completed from another thread once the stop is seen.
  NTSTATUS Opened = STATUS_PENDING;
  std::thread Opener([&] { Opened = IoGetDeviceObjectPointer(&Name, FILE_ALL_ACCESS, &FileObject, &Top); });
  // The opener is stuck inside its open until the IRP completes, so the test polls instead of
  // joining. A hang here means that the stop never came.
  while (Stops().empty()) {
    std::this_thread::yield();
  }
  ExpectOneStop("without completing the IRP", DRIVER_VERIFIER_IOMANAGER_VIOLATION);
  // The stop is raised after dispatch has returned, so the pointer is stored by now; acquire pairs
  // with the release in the handler.
  CompleteIrp(__atomic_load_n(&Forgotten, __ATOMIC_ACQUIRE), STATUS_SUCCESS);
  // Opened, FileObject and Top are written by the other thread and may be read only after the
  // join.
  Opener.join();
  ASSERT_EQ(Opened, STATUS_SUCCESS);
  // The open handed over a reference to the file object; it is dropped before the device it refers
  // to is deleted.
  ObDereferenceObject(FileObject);
  IoDeleteDevice(Named);
}

TEST_F(Verifier, CallingPastTheLastStackLocation)
{
  // Above is not attached to Device, so its stack size stays one and an IRP built for it has one
  // location, which Above itself uses up.
  BENCH_DEVICE* Above = CreateDevice();
  Above->Handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP Irp) {
    // Forgot that the IRP was built for this device alone: there is no location left for the one below.
    NTSTATUS Status = IoCallDriver(Device->Device, Irp);
    // The refused call leaves the IRP with Above, which completes it with the status it got back.
    // That is how STATUS_INVALID_DEVICE_REQUEST reaches the sender below.
    return CompleteIrp(Irp, Status);
  };
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK IoStatus = {};
  PIRP Irp = IoBuildDeviceIoControlRequest(0x222003, Above->Device, NULL, 0, NULL, 0, FALSE, &Event, &IoStatus);
  ASSERT_NE(Irp, nullptr);
  EXPECT_EQ(IoCallDriver(Above->Device, Irp), STATUS_INVALID_DEVICE_REQUEST);
  ExpectOneStop("past the last stack location", NO_MORE_IRP_STACK_LOCATIONS);
  // The call was stopped before Device's dispatch routine was entered.
  EXPECT_TRUE(Device->Seen.empty());
}

TEST_F(Verifier, KernelCallsAboveTheirIrql)
{
  struct IRQL_CASE {
    const char* Rule;
    ULONG Code;
    std::function<void()> Call;
  };
  // Locals, because a lambda can capture these by value but not the fixture's members.
  PDEVICE_OBJECT Target = Device->Device;
  PDRIVER_OBJECT Owner = Driver;
  const IRQL_CASE Cases[] = {
      {"IoCreateDevice above PASSIVE_LEVEL", DRIVER_IRQL_NOT_LESS_OR_EQUAL,
       [Owner] {
         PDEVICE_OBJECT Created = NULL;
         EXPECT_EQ(IoCreateDevice(Owner, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &Created),
                   STATUS_INVALID_DEVICE_STATE);
         EXPECT_EQ(Created, nullptr);
       }},
      {"IoCreateSymbolicLink above PASSIVE_LEVEL", DRIVER_IRQL_NOT_LESS_OR_EQUAL,
       [] {
         UNICODE_STRING Link = Ustr(u"\\??\\KioLate");
         UNICODE_STRING Target = Ustr(u"\\Device\\KioLate");
         EXPECT_EQ(IoCreateSymbolicLink(&Link, &Target), STATUS_INVALID_DEVICE_STATE);
       }},
      {"IoGetDeviceProperty above PASSIVE_LEVEL", DRIVER_IRQL_NOT_LESS_OR_EQUAL,
       [Target] {
         ULONG Length = 0;
         UCHAR Buffer[8];
         EXPECT_EQ(IoGetDeviceProperty(Target, DevicePropertyDriverKeyName, sizeof(Buffer), Buffer, &Length),
                   STATUS_INVALID_DEVICE_STATE);
       }},
      {"IoBuildDeviceIoControlRequest above PASSIVE_LEVEL", DRIVER_IRQL_NOT_LESS_OR_EQUAL,
       [Target] {
         KEVENT Event;
         KeInitializeEvent(&Event, NotificationEvent, FALSE);
         IO_STATUS_BLOCK IoStatus;
         EXPECT_EQ(IoBuildDeviceIoControlRequest(0x222003, Target, NULL, 0, NULL, 0, FALSE, &Event, &IoStatus),
                   nullptr);
       }},
      {"IoBuildSynchronousFsdRequest above APC_LEVEL", DRIVER_IRQL_NOT_LESS_OR_EQUAL,
       [Target] {
         KEVENT Event;
         KeInitializeEvent(&Event, NotificationEvent, FALSE);
         IO_STATUS_BLOCK IoStatus;
         EXPECT_EQ(IoBuildSynchronousFsdRequest(IRP_MJ_READ, Target, NULL, 0, NULL, &Event, &IoStatus), nullptr);
       }},
  };
  for (const IRQL_CASE& Case : Cases) {
    SCOPED_TRACE(Case.Rule);
    KIRQL Old;
    // DISPATCH_LEVEL (2) is above both limits in the table, PASSIVE_LEVEL (0) and APC_LEVEL (1),
    // so one raise serves all rows.
    KeRaiseIrql(DISPATCH_LEVEL, &Old);
    Case.Call();
    // Lowered before the check, so the next row starts from PASSIVE_LEVEL again.
    KeLowerIrql(Old);
    ExpectOneStop(Case.Rule, Case.Code);
  }
}

// At APC_LEVEL a synchronous read may still be built; a device control request may not.
TEST_F(Verifier, DeviceControlRequestsAreBuiltAtPassiveLevelOnly)
{
  IO_STATUS_BLOCK IoStatus = {};
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  KIRQL Old;
  KeRaiseIrql(APC_LEVEL, &Old);
  // APC_LEVEL is exactly the limit for this call and one above the limit for the next, so just one
  // of the two may stop.
  PIRP Read = IoBuildSynchronousFsdRequest(IRP_MJ_READ, Device->Device, NULL, 0, NULL, &Event, &IoStatus);
  PIRP Control = IoBuildDeviceIoControlRequest(0x222003, Device->Device, NULL, 0, NULL, 0, FALSE, &Event, &IoStatus);
  KeLowerIrql(Old);
  EXPECT_EQ(Control, nullptr);
  ExpectOneStop("IoBuildDeviceIoControlRequest above PASSIVE_LEVEL", DRIVER_IRQL_NOT_LESS_OR_EQUAL);
  ASSERT_NE(Read, nullptr);
  // Sending the read is also its clean-up, since the I/O manager frees it on completion.
  EXPECT_EQ(IoCallDriver(Device->Device, Read), STATUS_SUCCESS);
}

TEST_F(Verifier, DeletingADeviceStillAttached)
{
  BENCH_DEVICE* Upper = CreateDevice();
  // The call returns the device that was on top before, here Device itself as nothing was attached
  // to it.
  ASSERT_EQ(IoAttachDeviceToDeviceStack(Upper->Device, Device->Device), Device->Device);
  // Deleted without IoDetachDevice, Upper would leave Device pointing at an object that is gone.
  IoDeleteDevice(Upper->Device);
  ExpectOneStop("still attached", DRIVER_VERIFIER_IOMANAGER_VIOLATION);
}

struct LEAK_CASE {
  const char* Name;
  bool DeleteDevice;
  bool KeepReference;
  const char* Rule;
};

TEST_F(Verifier, UnloadFindsWhatADriverLeft)
{
  const LEAK_CASE Cases[] = {
      {"device never deleted", false, false, "device object left at unload"},
      {"device deleted, reference kept", true, true, "device object still referenced at unload"},
  };
  for (const LEAK_CASE& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    PDRIVER_OBJECT Leaky = NULL;
    // Each row loads a driver of its own because it ends by unloading it. The empty DriverUnload
    // makes the driver unloadable yet cleans up nothing.
    ASSERT_EQ(KvCreateDriver(
                  u"leaky",
                  [](PDRIVER_OBJECT DriverObject, PUNICODE_STRING) -> NTSTATUS {
                    DriverObject->DriverUnload = [](PDRIVER_OBJECT) {};
                    return STATUS_SUCCESS;
                  },
                  &Leaky),
              STATUS_SUCCESS);
    PDEVICE_OBJECT Left = NULL;
    // Both rows use this name, so the first row's device must be gone before the second creates
    // its own.
    UNICODE_STRING Name = Ustr(u"\\Device\\Leaky");
    ASSERT_EQ(IoCreateDevice(Leaky, 0, &Name, FILE_DEVICE_UNKNOWN, 0, FALSE, &Left), STATUS_SUCCESS);
    // Taken before the delete, while the object surely exists; this reference then keeps Left
    // valid until the dereference at the end.
    if (Case.KeepReference) {
      ObReferenceObject(Left);
    }
    if (Case.DeleteDevice) {
      IoDeleteDevice(Left);
    }
    EXPECT_EQ(KvUnloadDriver(Leaky), STATUS_SUCCESS);
    // Checked by hand because the stop must name the leaky driver as its module, which
    // ExpectOneStop does not compare.
    std::vector<KI_STOP> All = Stops();
    ASSERT_EQ(All.size(), 1u);
    EXPECT_NE(All[0].Rule.find(Case.Rule), std::string::npos) << All[0].Line;
    EXPECT_EQ(All[0].Module, "leaky");
    ForgetStops();
    // Tidy up behind the leak so that the next case starts clean.
    if (!Case.DeleteDevice) {
      IoDeleteDevice(Left);
    }
    if (Case.KeepReference) {
      ObDereferenceObject(Left);
    }
  }
}

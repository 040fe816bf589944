// The completion walk of IofCompleteRequest, seen from an originator, a filter with a completion routine and the
// driver below it.
#include <thread>

#include "IoTestSupport.h"

namespace {

enum class TIMING { AtOnce, Later };
enum class OUTCOME { Success, Error, Cancel };

const UCHAR OnAll = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
const ULONG TestIoctl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_NEITHER, FILE_ANY_ACCESS);

struct WALK_CASE {
  const char* Name;
  TIMING Timing;
  OUTCOME Outcome;
  UCHAR InvokeOn;
  NTSTATUS RoutineReturns;
  bool Propagate; // the routine marks the IRP pending when PendingReturned is set
  bool RoutineRuns;
  const char* Stop; // the verifier rule the case breaks, if any
};

const WALK_CASE WalkCases[] = {
    {"at once, success, routine on success", TIMING::AtOnce, OUTCOME::Success, SL_INVOKE_ON_SUCCESS, STATUS_SUCCESS,
     true, true, NULL},
    {"at once, success, routine on error only", TIMING::AtOnce, OUTCOME::Success, SL_INVOKE_ON_ERROR, STATUS_SUCCESS,
     true, false, NULL},
    {"at once, error, routine on error", TIMING::AtOnce, OUTCOME::Error, SL_INVOKE_ON_ERROR, STATUS_SUCCESS, true, true,
     NULL},
    {"at once, error, routine on success only", TIMING::AtOnce, OUTCOME::Error, SL_INVOKE_ON_SUCCESS, STATUS_SUCCESS,
     true, false, NULL},
    {"at once, success, routine keeps the IRP", TIMING::AtOnce, OUTCOME::Success, OnAll,
     STATUS_MORE_PROCESSING_REQUIRED, true, true, NULL},
    {"at once, error, routine keeps the IRP", TIMING::AtOnce, OUTCOME::Error, OnAll, STATUS_MORE_PROCESSING_REQUIRED,
     false, true, NULL},
    {"later, success, routine propagates pending", TIMING::Later, OUTCOME::Success, OnAll, STATUS_SUCCESS, true, true,
     NULL},
    {"later, success, routine forgets pending", TIMING::Later, OUTCOME::Success, OnAll, STATUS_SUCCESS, false, true,
     "STATUS_PENDING without IoMarkIrpPending"},
    {"later, error, routine keeps the IRP", TIMING::Later, OUTCOME::Error, OnAll, STATUS_MORE_PROCESSING_REQUIRED, true,
     true, NULL},
    {"later, success, kept IRP without pending mark", TIMING::Later, OUTCOME::Success, OnAll,
     STATUS_MORE_PROCESSING_REQUIRED, false, true, "STATUS_PENDING without IoMarkIrpPending"},
    {"later, error, no routine runs, pending passes up by itself", TIMING::Later, OUTCOME::Error, SL_INVOKE_ON_SUCCESS,
     STATUS_SUCCESS, false, false, NULL},
    {"later, cancel, routine on cancel only", TIMING::Later, OUTCOME::Cancel, SL_INVOKE_ON_CANCEL, STATUS_SUCCESS, true,
     true, NULL},
    {"later, cancel, routine on success only", TIMING::Later, OUTCOME::Cancel, SL_INVOKE_ON_SUCCESS, STATUS_SUCCESS,
     false, false, NULL},
    {"later, cancel, routine keeps the IRP", TIMING::Later, OUTCOME::Cancel, OnAll, STATUS_MORE_PROCESSING_REQUIRED,
     true, true, NULL},
};

NTSTATUS StatusOf(OUTCOME Outcome)
{
  switch (Outcome) {
  case OUTCOME::Success:
    return STATUS_SUCCESS;
  case OUTCOME::Error:
    return STATUS_IO_DEVICE_ERROR;
  case OUTCOME::Cancel:
    return STATUS_CANCELLED;
  }
  return STATUS_UNSUCCESSFUL;
}

// What the filter's completion routine saw.
struct ROUTINE_STATE {
  const WALK_CASE* Case = NULL;
  bool InCall = false;
  bool Ran = false;
  bool RanInsideCall = false;
  BOOLEAN PendingReturned = FALSE;
  KIRQL Irql = PASSIVE_LEVEL;
  PDEVICE_OBJECT Device = NULL;
};

NTSTATUS NTAPI FilterRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
  auto* State = static_cast<ROUTINE_STATE*>(Context);
  State->Ran = true;
  State->RanInsideCall = State->InCall;
  State->PendingReturned = Irp->PendingReturned;
  State->Irql = KeGetCurrentIrql();
  State->Device = DeviceObject;
  if (State->Case->Propagate && Irp->PendingReturned) {
    IoMarkIrpPending(Irp);
  }
  return State->Case->RoutineReturns;
}

VOID NTAPI LowerCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  UNREFERENCED_PARAMETER(DeviceObject);
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  CompleteIrp(Irp, STATUS_CANCELLED);
}

class Completion : public IoBench {
protected:
  void SetUp() override
  {
    IoBench::SetUp();
    Lower = CreateDevice();
    Filter = CreateDevice();
    ASSERT_EQ(IoAttachDeviceToDeviceStack(Filter->Device, Lower->Device), Lower->Device);
  }

  BENCH_DEVICE* Lower = NULL;
  BENCH_DEVICE* Filter = NULL;
};

} // namespace

TEST_F(Completion, WalksRoutinesPendingAndTheOriginatorAsWindowsDoes)
{
  for (const WALK_CASE& Case : WalkCases) {
    SCOPED_TRACE(Case.Name);
    ROUTINE_STATE State;
    State.Case = &Case;
    PIRP Held = NULL;
    Filter->Handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP Irp) {
      IoCopyCurrentIrpStackLocationToNext(Irp);
      IoSetCompletionRoutine(Irp, FilterRoutine, &State, (Case.InvokeOn & SL_INVOKE_ON_SUCCESS) != 0,
                             (Case.InvokeOn & SL_INVOKE_ON_ERROR) != 0, (Case.InvokeOn & SL_INVOKE_ON_CANCEL) != 0);
      return IoCallDriver(Lower->Device, Irp);
    };
    Lower->Handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP Irp) {
      if (Case.Timing == TIMING::AtOnce) {
        return CompleteIrp(Irp, StatusOf(Case.Outcome), 5);
      }
      IoMarkIrpPending(Irp);
      IoSetCancelRoutine(Irp, LowerCancel);
      Held = Irp;
      return STATUS_PENDING;
    };

    KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK IoStatus = {};
    PIRP Irp = IoBuildDeviceIoControlRequest(TestIoctl, Filter->Device, NULL, 0, NULL, 0, FALSE, &Event, &IoStatus);
    ASSERT_NE(Irp, nullptr);
    State.InCall = true;
    NTSTATUS Returned = IoCallDriver(Filter->Device, Irp);
    State.InCall = false;

    if (Case.Timing == TIMING::AtOnce) {
      EXPECT_EQ(Returned, StatusOf(Case.Outcome));
      EXPECT_EQ(State.RanInsideCall, Case.RoutineRuns);
    } else {
      EXPECT_EQ(Returned, STATUS_PENDING);
      EXPECT_FALSE(State.Ran);
      ASSERT_NE(Held, nullptr);
      std::thread Completer([&] {
        if (Case.Outcome == OUTCOME::Cancel) {
          EXPECT_TRUE(IoCancelIrp(Held));
        } else if (IoSetCancelRoutine(Held, NULL) != NULL) {
          CompleteIrp(Held, StatusOf(Case.Outcome), 5);
        }
      });
      Completer.join();
    }
    EXPECT_EQ(State.Ran, Case.RoutineRuns);
    if (State.Ran) {
      EXPECT_EQ(State.Irql, DISPATCH_LEVEL);
      EXPECT_EQ(State.Device, Filter->Device);
      EXPECT_EQ(State.PendingReturned, Case.Timing == TIMING::Later);
    }
    if (State.Ran && Case.RoutineReturns == STATUS_MORE_PROCESSING_REQUIRED) {
      // The filter owns the IRP again and sends it on its way up.
      EXPECT_EQ(KeReadStateEvent(&Event), 0);
      IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    EXPECT_NE(KeReadStateEvent(&Event), 0);
    EXPECT_EQ(IoStatus.Status, StatusOf(Case.Outcome));
    EXPECT_EQ(IoStatus.Information, Case.Outcome == OUTCOME::Cancel ? 0u : 5u);
    if (Case.Stop != NULL) {
      EXPECT_TRUE(Stopped(Case.Stop));
      ForgetStops();
    }
    EXPECT_TRUE(Stops().empty()) << Stops()[0].Line;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  }
}

TEST_F(Completion, SkippedLocationPassesPendingUp)
{
  PIRP Held = NULL;
  Filter->Handler[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP Irp) {
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Lower->Device, Irp);
  };
  Lower->Handler[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP Irp) {
    EXPECT_EQ(IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length, 16u);
    IoMarkIrpPending(Irp);
    Held = Irp;
    return STATUS_PENDING;
  };
  UCHAR Buffer[16];
  KEVENT Event;
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK IoStatus = {};
  PIRP Irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, Filter->Device, Buffer, sizeof(Buffer), NULL, &Event, &IoStatus);
  ASSERT_NE(Irp, nullptr);
  EXPECT_EQ(IoCallDriver(Filter->Device, Irp), STATUS_PENDING);
  std::thread([&] { CompleteIrp(Held, STATUS_SUCCESS, 16); }).join();
  EXPECT_EQ(KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
  EXPECT_EQ(IoStatus.Information, 16u);
}

// The framework's synchronous call: the routine hands the IRP back, the dispatch waits and completes it itself.
TEST_F(Completion, DispatchThatWaitsForTheLowerDriverReturnsItsStatus)
{
  PIRP Held = NULL;
  Filter->Handler[IRP_MJ_PNP] = [&](PDEVICE_OBJECT, PIRP Irp) {
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(
        Irp,
        [](PDEVICE_OBJECT, PIRP, PVOID Context) -> NTSTATUS {
          KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &Done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Lower->Device, Irp) == STATUS_PENDING) {
      KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, NULL);
    }
    NTSTATUS Status = Irp->IoStatus.Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
  };
  Lower->Handler[IRP_MJ_PNP] = [&](PDEVICE_OBJECT, PIRP Irp) {
    IoMarkIrpPending(Irp);
    __atomic_store_n(&Held, Irp, __ATOMIC_RELEASE);
    return STATUS_PENDING;
  };
  KEVENT Event;
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK IoStatus = {};
  PIRP Irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, Filter->Device, NULL, 0, NULL, &Event, &IoStatus);
  ASSERT_NE(Irp, nullptr);
  std::thread Caller([&] { EXPECT_EQ(IoCallDriver(Filter->Device, Irp), STATUS_DEVICE_BUSY); });
  while (__atomic_load_n(&Held, __ATOMIC_ACQUIRE) == NULL) {
    std::this_thread::yield();
  }
  CompleteIrp(Held, STATUS_DEVICE_BUSY);
  Caller.join();
  EXPECT_EQ(IoStatus.Status, STATUS_DEVICE_BUSY);
}

TEST_F(Completion, OwnerOfAnAllocatedIrpTakesItBackReusesAndFreesIt)
{
  int Completions = 0;
  Lower->Handler[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP Irp) {
    return CompleteIrp(Irp, STATUS_SUCCESS,
                       IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode);
  };
  PIRP Irp = IoAllocateIrp(Lower->Device->StackSize, FALSE);
  ASSERT_NE(Irp, nullptr);
  EXPECT_EQ(Irp->CurrentLocation, Irp->StackCount + 1);
  for (ULONG Round = 1; Round <= 3; Round++) {
    PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
    Next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    Next->Parameters.DeviceIoControl.IoControlCode = Round;
    IoSetCompletionRoutine(
        Irp,
        [](PDEVICE_OBJECT DeviceObject, PIRP, PVOID Context) -> NTSTATUS {
          EXPECT_EQ(DeviceObject, nullptr); // the originator has no device
          ++*static_cast<int*>(Context);
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &Completions, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(Lower->Device, Irp), STATUS_SUCCESS);
    EXPECT_EQ(Irp->IoStatus.Information, Round);
    IoReuseIrp(Irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
  }
  IoFreeIrp(Irp);
  EXPECT_EQ(Completions, 3);
}

TEST_F(Completion, DefaultMajorFunctionRefusesTheRequest)
{
  PDRIVER_OBJECT Plain = NULL;
  ASSERT_EQ(KvCreateDriver(
                u"plain", [](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS { return STATUS_SUCCESS; }, &Plain),
            STATUS_SUCCESS);
  PDEVICE_OBJECT Device = NULL;
  ASSERT_EQ(IoCreateDevice(Plain, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &Device), STATUS_SUCCESS);
  KEVENT Event;
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK IoStatus = {};
  PIRP Irp = IoBuildDeviceIoControlRequest(TestIoctl, Device, NULL, 0, NULL, 0, TRUE, &Event, &IoStatus);
  ASSERT_NE(Irp, nullptr);
  EXPECT_EQ(IoCallDriver(Device, Irp), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(IoStatus.Status, STATUS_INVALID_DEVICE_REQUEST);
  IoDeleteDevice(Device);
  // No DriverUnload: the driver cannot be unloaded.
  EXPECT_EQ(KvUnloadDriver(Plain), STATUS_INVALID_DEVICE_REQUEST);
}

// A request of IoBuildDeviceIoControlRequest is finished by an APC to its thread: the thread hears of it only
// below APC_LEVEL, whether the driver completed it at once or from another thread, and a wait at APC_LEVEL for
// its event does not end.
TEST_F(Completion, BuiltRequestFinishesInItsThreadBelowApcLevel)
{
  PIRP Held = NULL;
  Lower->Handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode != TestIoctl) {
      return CompleteIrp(Irp, STATUS_SUCCESS, 0);
    }
    IoMarkIrpPending(Irp);
    __atomic_store_n(&Held, Irp, __ATOMIC_RELEASE);
    return STATUS_PENDING;
  };
  const ULONG AtOnce = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_NEITHER, FILE_ANY_ACCESS);
  for (bool Later : {false, true}) {
    SCOPED_TRACE(Later ? "completed from another thread" : "completed at once");
    KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK IoStatus = {};
    IoStatus.Status = STATUS_PENDING;
    PIRP Irp = IoBuildDeviceIoControlRequest(Later ? TestIoctl : AtOnce, Lower->Device, NULL, 0, NULL, 0, FALSE, &Event,
                                             &IoStatus);
    ASSERT_NE(Irp, nullptr);
    KIRQL Old;
    KeRaiseIrql(APC_LEVEL, &Old);
    EXPECT_EQ(IoCallDriver(Lower->Device, Irp), Later ? STATUS_PENDING : STATUS_SUCCESS);
    if (Later) {
      std::thread Completer([&] { CompleteIrp(__atomic_load_n(&Held, __ATOMIC_ACQUIRE), STATUS_SUCCESS, 0); });
      Completer.join();
    }
    LARGE_INTEGER Zero;
    Zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, &Zero), STATUS_TIMEOUT);
    EXPECT_EQ(IoStatus.Status, STATUS_PENDING);
    KeLowerIrql(Old);
    EXPECT_EQ(KeReadStateEvent(&Event), 1);
    EXPECT_EQ(IoStatus.Status, STATUS_SUCCESS);
  }
  // Waiting at PASSIVE_LEVEL, the thread runs the APC inside its wait, and the wait ends.
  KEVENT Event;
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK IoStatus = {};
  __atomic_store_n(&Held, (PIRP)NULL, __ATOMIC_RELEASE);
  PIRP Irp = IoBuildDeviceIoControlRequest(TestIoctl, Lower->Device, NULL, 0, NULL, 0, FALSE, &Event, &IoStatus);
  ASSERT_NE(Irp, nullptr);
  ASSERT_EQ(IoCallDriver(Lower->Device, Irp), STATUS_PENDING);
  std::thread Completer([&] { CompleteIrp(__atomic_load_n(&Held, __ATOMIC_ACQUIRE), STATUS_DEVICE_BUSY, 0); });
  LARGE_INTEGER Bound;
  Bound.QuadPart = -10 * 1000 * 10000LL;
  EXPECT_EQ(KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, &Bound), STATUS_SUCCESS);
  Completer.join();
  EXPECT_EQ(IoStatus.Status, STATUS_DEVICE_BUSY);
}

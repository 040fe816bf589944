// User requests: the transfer methods as a driver sees them and the caller's view of the result; handles,
// cancel and process exit.
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "IoTestSupport.h"
#include "io_user.h"

namespace {

struct RESULT {
  std::atomic<int> Calls{0};
  NTSTATUS Status = STATUS_PENDING;
  ULONG_PTR Information = 0;
};

VOID Record(PVOID Context, NTSTATUS Status, ULONG_PTR Information)
{
  auto* Result = static_cast<RESULT*>(Context);
  Result->Status = Status;
  Result->Information = Information;
  Result->Calls++;
}

// Until a CLOSE that a system worker owes is over, not only its handler: the file then no longer holds the device,
// and the driver can go. False when that has not happened within a bound generous for a loaded machine.
bool FileLetsGoOf(PDEVICE_OBJECT Device, LONG_PTR Unopened)
{
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (KvObPointerCount(Device) != Unopened && std::chrono::steady_clock::now() < Deadline) {
    LARGE_INTEGER Interval;
    Interval.QuadPart = -10000; // 1 ms
    KeDelayExecutionThread(KernelMode, FALSE, &Interval);
  }
  return KvObPointerCount(Device) == Unopened;
}

// What the driver found in the IRP.
struct SEEN {
  bool HasSystemBuffer = false;
  bool HasMdl = false;
  bool HasType3 = false;
  std::string Input;
  ULONG Length = 0;
  ULONG InputLength = 0;
};

enum class KIND { Read, Write, Ioctl };

struct TRANSFER_CASE {
  const char* Name;
  KIND Kind;
  ULONG DeviceFlags;
  ULONG Method; // for device controls
  ULONG Reply;  // bytes the driver writes and reports in Information
  bool SystemBuffer, Mdl, Type3;
  ULONG CallerSees;        // bytes that reach the caller's output buffer
  const char* Stop = NULL; // the rule the completion breaks, if any
};

const char* const BeyondTheBuffer = "IRP completed with Information beyond the output buffer";

const TRANSFER_CASE TransferCases[] = {
    {"buffered read", KIND::Read, DO_BUFFERED_IO, 0, 4, true, false, false, 4},
    {"buffered read, Information beyond the buffer", KIND::Read, DO_BUFFERED_IO, 0, 64, true, false, false, 8,
     BeyondTheBuffer},
    {"direct read", KIND::Read, DO_DIRECT_IO, 0, 4, false, true, false, 4},
    {"neither read", KIND::Read, 0, 0, 4, false, false, false, 4},
    {"buffered write", KIND::Write, DO_BUFFERED_IO, 0, 0, true, false, false, 0},
    {"direct write", KIND::Write, DO_DIRECT_IO, 0, 0, false, true, false, 0},
    {"ioctl buffered", KIND::Ioctl, 0, METHOD_BUFFERED, 6, true, false, false, 6},
    {"ioctl buffered, Information beyond the output buffer", KIND::Ioctl, 0, METHOD_BUFFERED, 64, true, false, false, 8,
     BeyondTheBuffer},
    {"ioctl in direct", KIND::Ioctl, 0, METHOD_IN_DIRECT, 3, true, true, false, 3},
    {"ioctl out direct", KIND::Ioctl, 0, METHOD_OUT_DIRECT, 8, true, true, false, 8},
    {"ioctl neither", KIND::Ioctl, 0, METHOD_NEITHER, 2, false, false, true, 2},
};

ULONG IoctlFor(ULONG Method)
{
  return CTL_CODE(0x8001, 0x801, Method, FILE_ANY_ACCESS);
}

class Transfer : public IoBench {
protected:
  void SetUp() override
  {
    IoBench::SetUp();
    Device = CreateDevice(u"\\Device\\KioUser");
    ASSERT_EQ(CreateLink(u"\\??\\KioUser", u"\\Device\\KioUser"), STATUS_SUCCESS);
    Process = KvIoCreateProcess(4321, TRUE);
  }
  void TearDown() override
  {
    if (Process != NULL) {
      KvIoTerminateProcess(Process);
    }
    IoBench::TearDown();
  }

  HANDLE Open(ACCESS_MASK Access = GENERIC_READ | GENERIC_WRITE)
  {
    const std::u16string Path = u"\\\\.\\KioUser";
    HANDLE Handle = NULL;
    EXPECT_EQ(KvIoUserCreateFile(Process, Path.data(), (ULONG)Path.size(), Access, 0, &Handle), STATUS_SUCCESS);
    return Handle;
  }

  // Reads pend without a cancel routine, the latest left in *Held for the test to complete.
  void HoldReads(PIRP* Held)
  {
    Device->Handler[IRP_MJ_READ] = [Held](PDEVICE_OBJECT, PIRP Irp) {
      IoMarkIrpPending(Irp);
      *Held = Irp;
      return STATUS_PENDING;
    };
  }

  BENCH_DEVICE* Device = NULL;
  PKV_PROCESS Process = NULL;
};

// Where the driver finds the data and where it puts its answer, for each method.
void Serve(PIRP Irp, const TRANSFER_CASE& Case, SEEN& Seen)
{
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  Seen.HasSystemBuffer = Irp->AssociatedIrp.SystemBuffer != NULL;
  Seen.HasMdl = Irp->MdlAddress != NULL;
  Seen.Length = Stack->Parameters.Read.Length;
  PUCHAR In = NULL;
  PUCHAR Out = NULL;
  if (Case.Kind == KIND::Ioctl) {
    Seen.InputLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    Seen.HasType3 = Stack->Parameters.DeviceIoControl.Type3InputBuffer != NULL;
    switch (Case.Method) {
    case METHOD_BUFFERED:
      In = Out = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
      break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      In = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
      Out = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority));
      break;
    default:
      In = static_cast<PUCHAR>(Stack->Parameters.DeviceIoControl.Type3InputBuffer);
      Out = static_cast<PUCHAR>(Irp->UserBuffer);
      break;
    }
    Seen.Input.assign((const char*)In, Seen.InputLength);
  } else {
    PUCHAR Data = Irp->MdlAddress != NULL
                      ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority))
                  : Irp->AssociatedIrp.SystemBuffer != NULL ? static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer)
                                                            : static_cast<PUCHAR>(Irp->UserBuffer);
    if (Case.Kind == KIND::Write) {
      Seen.Input.assign((const char*)Data, Seen.Length);
    }
    Out = Data;
  }
  if (Case.Reply != 0) {
    memset(Out, 'r', std::min<ULONG>(Case.Reply, 8));
  }
  CompleteIrp(Irp, STATUS_SUCCESS, Case.Reply);
}

} // namespace

TEST_F(Transfer, MapsEachMethodAndCopiesBackNoMoreThanTheCallerHolds)
{
  HANDLE Handle = Open();
  for (const TRANSFER_CASE& Case : TransferCases) {
    SCOPED_TRACE(Case.Name);
    SEEN Seen;
    Device->Device->Flags = (Device->Device->Flags & ~(DO_BUFFERED_IO | DO_DIRECT_IO)) | Case.DeviceFlags;
    UCHAR Major = Case.Kind == KIND::Read    ? IRP_MJ_READ
                  : Case.Kind == KIND::Write ? IRP_MJ_WRITE
                                             : IRP_MJ_DEVICE_CONTROL;
    Device->Handler[Major] = [&](PDEVICE_OBJECT, PIRP Irp) {
      Serve(Irp, Case, Seen);
      return STATUS_SUCCESS;
    };
    char Output[9] = "........";
    const char Input[] = "hello";
    RESULT Result;
    NTSTATUS Status;
    switch (Case.Kind) {
    case KIND::Read:
      Status = KvIoUserRead(Process, Handle, Output, 8, NULL, 7, Record, &Result);
      break;
    case KIND::Write:
      Status = KvIoUserWrite(Process, Handle, Input, 5, NULL, 7, Record, &Result);
      break;
    default:
      Status = KvIoUserDeviceIoControl(Process, Handle, IoctlFor(Case.Method), Input, 5, Output, 8, 7, Record, &Result);
      break;
    }
    EXPECT_EQ(Status, STATUS_SUCCESS);
    EXPECT_EQ(Result.Calls, 1);
    EXPECT_EQ(Result.Status, STATUS_SUCCESS);
    EXPECT_EQ(Result.Information, Case.Reply);
    EXPECT_EQ(Seen.HasSystemBuffer, Case.SystemBuffer);
    EXPECT_EQ(Seen.HasMdl, Case.Mdl);
    EXPECT_EQ(Seen.HasType3, Case.Type3);
    if (Case.Kind != KIND::Read) {
      EXPECT_EQ(Seen.Input, "hello");
    }
    EXPECT_EQ(std::string(Output, 8), std::string(Case.CallerSees, 'r') + std::string(8 - Case.CallerSees, '.'));
    if (Case.Stop != NULL) {
      EXPECT_TRUE(Stopped(Case.Stop));
      ForgetStops();
    } else {
      EXPECT_TRUE(Stops().empty());
    }
  }
}

TEST_F(Transfer, DeviceControlNeedsTheAccessItsCodeAsksFor)
{
  HANDLE Handle = Open(GENERIC_READ);
  RESULT Result;
  ULONG WriteIoctl = CTL_CODE(0x8001, 0x802, METHOD_BUFFERED, FILE_WRITE_ACCESS);
  EXPECT_EQ(KvIoUserDeviceIoControl(Process, Handle, WriteIoctl, NULL, 0, NULL, 0, 1, Record, &Result),
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(Result.Calls, 1);
  EXPECT_EQ(Result.Status, STATUS_ACCESS_DENIED);
  RESULT Write;
  EXPECT_EQ(KvIoUserWrite(Process, Handle, "x", 1, NULL, 1, Record, &Write), STATUS_ACCESS_DENIED);
  RESULT Bad;
  EXPECT_EQ(KvIoUserRead(Process, (HANDLE)(ULONG_PTR)0x999, NULL, 0, NULL, 1, Record, &Bad), STATUS_INVALID_HANDLE);
  EXPECT_EQ(Bad.Calls, 1);
  EXPECT_EQ(Device->Seen, (std::vector<UCHAR>{IRP_MJ_CREATE}));
}

TEST_F(Transfer, DriverSeesTheProcessBitness)
{
  HANDLE Handle = Open();
  BOOLEAN FromIrp = FALSE;
  BOOLEAN FromThread = FALSE;
  Device->Handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP Irp) {
    FromIrp = IoIs32bitProcess(Irp);
    FromThread = IoIs32bitProcess(NULL);
    return CompleteIrp(Irp, STATUS_SUCCESS);
  };
  RESULT Result;
  KvIoUserDeviceIoControl(Process, Handle, IoctlFor(METHOD_BUFFERED), NULL, 0, NULL, 0, 1, Record, &Result);
  EXPECT_TRUE(FromIrp);
  EXPECT_TRUE(FromThread);
  EXPECT_FALSE(IoIs32bitProcess(NULL));
}

TEST_F(Transfer, CancelReachesOnlyTheNamedThreadsRequests)
{
  HANDLE Handle = Open();
  std::vector<PIRP> Queued;
  Device->Handler[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP Irp) {
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, [](PDEVICE_OBJECT, PIRP Irp) {
      IoReleaseCancelSpinLock(Irp->CancelIrql);
      CompleteIrp(Irp, STATUS_CANCELLED);
    });
    Queued.push_back(Irp);
    return STATUS_PENDING;
  };
  char Buffer[4];
  RESULT OfThread1;
  RESULT OfThread2;
  EXPECT_EQ(KvIoUserRead(Process, Handle, Buffer, 4, NULL, 1, Record, &OfThread1), STATUS_PENDING);
  EXPECT_EQ(KvIoUserRead(Process, Handle, Buffer, 4, NULL, 2, Record, &OfThread2), STATUS_PENDING);
  EXPECT_EQ(KvIoUserCancel(Process, Handle, 3, NULL), STATUS_NOT_FOUND);
  EXPECT_EQ(KvIoUserCancel(Process, Handle, 2, NULL), STATUS_SUCCESS);
  EXPECT_EQ(OfThread1.Calls, 0);
  EXPECT_EQ(OfThread2.Calls, 1);
  EXPECT_EQ(OfThread2.Status, STATUS_CANCELLED);
  EXPECT_EQ(KvIoUserCancel(Process, Handle, 0, &OfThread1), STATUS_SUCCESS);
  EXPECT_EQ(OfThread1.Status, STATUS_CANCELLED);
}

// Closing a handle sends CLEANUP; CLOSE waits for the request that still holds the file.
TEST_F(Transfer, CloseSendsCleanupAndThePendingRequestHoldsTheClose)
{
  HANDLE Handle = Open();
  PIRP Held = NULL;
  HoldReads(&Held);
  char Buffer[4];
  RESULT Result;
  EXPECT_EQ(KvIoUserRead(Process, Handle, Buffer, 4, NULL, 1, Record, &Result), STATUS_PENDING);
  EXPECT_EQ(KvIoUserClose(Process, Handle), STATUS_SUCCESS);
  EXPECT_EQ(KvIoUserClose(Process, Handle), STATUS_INVALID_HANDLE);
  EXPECT_EQ(Device->Seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP}));
  CompleteIrp(Held, STATUS_SUCCESS, 0);
  EXPECT_EQ(Result.Calls, 1);
  EXPECT_EQ(Device->Seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

// A request that a driver's own thread ends after the handle was closed owes the file's CLOSE: it comes from a system
// worker, never from inside that thread's IoCompleteRequest, so a CLOSE that waits for the thread to return from it
// (a driver whose CLOSE waits for that thread) is served.
TEST_F(Transfer, CloseOwedByARequestEndedOnAnotherThreadComesAfterItsCompletion)
{
  const LONG_PTR Unopened = KvObPointerCount(Device->Device);
  HANDLE Handle = Open();
  PIRP Held = NULL;
  HoldReads(&Held);
  std::mutex Lock;
  std::condition_variable Changed;
  std::thread::id Completer;
  std::thread::id Closer;
  bool CompletionReturned = false;
  bool CloseSawTheReturn = false;
  bool Closed = false;
  const auto Bound = std::chrono::seconds(60);
  Device->Handler[IRP_MJ_CLOSE] = [&](PDEVICE_OBJECT, PIRP Irp) {
    std::unique_lock<std::mutex> Hold(Lock);
    Closer = std::this_thread::get_id();
    // Sent from inside the completion, the CLOSE would wait here for its own thread: that is only noted.
    if (Closer != Completer) {
      CloseSawTheReturn = Changed.wait_for(Hold, Bound, [&] { return CompletionReturned; });
    }
    Closed = true;
    Changed.notify_all();
    Hold.unlock();
    return CompleteIrp(Irp, STATUS_SUCCESS);
  };
  char Buffer[4];
  RESULT Result;
  EXPECT_EQ(KvIoUserRead(Process, Handle, Buffer, 4, NULL, 1, Record, &Result), STATUS_PENDING);
  EXPECT_EQ(KvIoUserClose(Process, Handle), STATUS_SUCCESS);
  std::thread DriverThread([&] {
    {
      std::lock_guard<std::mutex> Hold(Lock);
      Completer = std::this_thread::get_id();
    }
    CompleteIrp(Held, STATUS_SUCCESS, 0);
    std::lock_guard<std::mutex> Hold(Lock);
    CompletionReturned = true;
    Changed.notify_all();
  });
  DriverThread.join();
  EXPECT_EQ(Result.Calls, 1);
  ASSERT_TRUE(FileLetsGoOf(Device->Device, Unopened)) << "the CLOSE did not come or did not let the file go";
  std::lock_guard<std::mutex> Hold(Lock);
  EXPECT_TRUE(Closed);
  EXPECT_NE(Closer, Completer) << "the CLOSE came from inside the completing thread's IoCompleteRequest";
  EXPECT_TRUE(CloseSawTheReturn);
  EXPECT_EQ(Device->Seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

// Process exit: pending requests are cancelled and waited for, then every handle is closed, and no callback
// comes for them.
TEST_F(Transfer, ProcessExitCancelsWaitsClosesAndFallsSilent)
{
  HANDLE First = Open();
  HANDLE Second = Open();
  ASSERT_NE(First, Second);
  struct LATER {
    WORK_QUEUE_ITEM Item;
    PIRP Irp;
  } Later = {};
  ExInitializeWorkItem(
      &Later.Item, [](PVOID Context) { CompleteIrp(static_cast<LATER*>(Context)->Irp, STATUS_CANCELLED); }, &Later);
  Device->Handler[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP Irp) {
    IoMarkIrpPending(Irp);
    if (Later.Irp == NULL) {
      // Its cancel ends it from a worker, after the cancel call has returned.
      Later.Irp = Irp;
      IoSetCancelRoutine(Irp, [](PDEVICE_OBJECT, PIRP Irp) {
        IoReleaseCancelSpinLock(Irp->CancelIrql);
        ExQueueWorkItem(&static_cast<LATER*>(Irp->Tail.Overlay.DriverContext[0])->Item, DelayedWorkQueue);
      });
      Irp->Tail.Overlay.DriverContext[0] = &Later;
    } else {
      IoSetCancelRoutine(Irp, [](PDEVICE_OBJECT, PIRP Irp) {
        IoReleaseCancelSpinLock(Irp->CancelIrql);
        CompleteIrp(Irp, STATUS_CANCELLED);
      });
    }
    return STATUS_PENDING;
  };
  char Buffer[4];
  char Other[4];
  RESULT Deferred;
  RESULT Cancelled;
  EXPECT_EQ(KvIoUserRead(Process, First, Buffer, 4, NULL, 1, Record, &Deferred), STATUS_PENDING);
  EXPECT_EQ(KvIoUserRead(Process, Second, Other, 4, NULL, 1, Record, &Cancelled), STATUS_PENDING);
  KvIoTerminateProcess(Process);
  Process = NULL;
  EXPECT_EQ(Deferred.Calls, 0);
  EXPECT_EQ(Cancelled.Calls, 0);
  // No CLEANUP before both requests ended; each file's CLOSE right after its CLEANUP, as nothing holds it.
  EXPECT_EQ(Device->Seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_READ, IRP_MJ_CLEANUP,
                                              IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

// A request held without a cancel routine keeps the exit for five minutes, then the exit goes on with a stop; the
// driver that completes it in CLEANUP then writes nothing into the memory the process had.
TEST_F(Transfer, ProcessExitWaitsFiveMinutesForARequestThatIgnoresItsCancel)
{
  KiUseManualClock(0);
  HANDLE Handle = Open();
  PIRP Stubborn = NULL;
  HoldReads(&Stubborn);
  Device->Handler[IRP_MJ_CLEANUP] = [&](PDEVICE_OBJECT, PIRP Irp) {
    if (Stubborn != NULL) {
      memcpy(Stubborn->UserBuffer, "late", 4);
      CompleteIrp(Stubborn, STATUS_SUCCESS, 4);
      Stubborn = NULL;
    }
    return CompleteIrp(Irp, STATUS_SUCCESS);
  };
  char Buffer[4] = {'x', 'x', 'x', 'x'};
  RESULT Late;
  EXPECT_EQ(KvIoUserRead(Process, Handle, Buffer, 4, NULL, 1, Record, &Late), STATUS_PENDING);

  std::atomic<PKTHREAD> Exiting{NULL};
  std::atomic<bool> Exited{false};
  std::thread Exit([&] {
    Exiting = KeGetCurrentThread();
    KvIoTerminateProcess(Process);
    Exited = true;
  });
  for (int I = 0; I < 10000 && (Exiting.load() == NULL || !KiIsThreadWaiting(Exiting.load())); I++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(Exiting.load() != NULL && KiIsThreadWaiting(Exiting.load()));
  KiAdvanceClock(4LL * 60 * 10000000);
  EXPECT_TRUE(KiIsThreadWaiting(Exiting.load()));
  EXPECT_FALSE(Exited.load());
  EXPECT_TRUE(Stops().empty());
  EXPECT_EQ(Device->Seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ}));

  KiAdvanceClock(60LL * 10000000 + 1);
  for (int I = 0; I < 10000 && !Exited.load(); I++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!Exited.load()) {
    Exit.detach();
    FAIL() << "process exit still waiting after the bound";
  }
  Exit.join();
  Process = NULL;
  KiUseRealClock();
  EXPECT_TRUE(Stopped("request not completed after cancel at process exit"));
  ForgetStops();
  EXPECT_EQ(Device->Seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  EXPECT_EQ(Late.Calls, 0);
  EXPECT_EQ(std::string(Buffer, 4), "xxxx");
}

// The last reference may go inside a DPC or a completion: CLOSE then comes later, at PASSIVE_LEVEL, from a
// system worker, as the object manager defers it on Windows.
TEST_F(Transfer, CloseFromRaisedIrqlIsDeferredToPassiveLevel)
{
  const LONG_PTR Unopened = KvObPointerCount(Device->Device);
  HANDLE Handle = Open();
  PIRP Held = NULL;
  std::atomic<int> CloseIrql{-1};
  HoldReads(&Held);
  Device->Handler[IRP_MJ_CLOSE] = [&](PDEVICE_OBJECT, PIRP Irp) {
    CloseIrql = KeGetCurrentIrql();
    return CompleteIrp(Irp, STATUS_SUCCESS);
  };
  char Buffer[4];
  RESULT Result;
  EXPECT_EQ(KvIoUserRead(Process, Handle, Buffer, 4, NULL, 1, Record, &Result), STATUS_PENDING);
  EXPECT_EQ(KvIoUserClose(Process, Handle), STATUS_SUCCESS);
  KIRQL Old;
  KeRaiseIrql(DISPATCH_LEVEL, &Old);
  CompleteIrp(Held, STATUS_SUCCESS, 0);
  KeLowerIrql(Old);
  EXPECT_EQ(Result.Calls, 1);
  EXPECT_TRUE(FileLetsGoOf(Device->Device, Unopened)) << "the deferred CLOSE did not let the file go";
  EXPECT_EQ(CloseIrql, PASSIVE_LEVEL);
}

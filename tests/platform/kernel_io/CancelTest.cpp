// Cancel: IoCancelIrp and the cancel spin lock, and cancel-safe queues under cancel races.
#include <atomic>
#include <thread>

#include "IoTestSupport.h"

namespace {

// A cancel-safe queue as drivers write one: a list under its own spin lock.
struct TEST_QUEUE {
  IO_CSQ Csq;
  KSPIN_LOCK Lock = 0;
  LIST_ENTRY Head;
  std::atomic<int> Inserted{0};
  std::atomic<int> CompletedCancelled{0};
  KIRQL LockIrql = PASSIVE_LEVEL;

  TEST_QUEUE()
  {
    InitializeListHead(&Head);
    IoCsqInitialize(&Csq, Insert, Remove, PeekNext, Acquire, Release, CompleteCanceled);
  }

  static TEST_QUEUE* Of(PIO_CSQ Csq) { return CONTAINING_RECORD(Csq, TEST_QUEUE, Csq); }

  static VOID NTAPI Insert(PIO_CSQ Csq, PIRP Irp)
  {
    InsertTailList(&Of(Csq)->Head, &Irp->Tail.Overlay.ListEntry);
    Of(Csq)->Inserted++;
  }
  static VOID NTAPI Remove(PIO_CSQ, PIRP Irp) { RemoveEntryList(&Irp->Tail.Overlay.ListEntry); }
  static PIRP NTAPI PeekNext(PIO_CSQ Csq, PIRP Irp, PVOID PeekContext)
  {
    PLIST_ENTRY Head = &Of(Csq)->Head;
    for (PLIST_ENTRY Entry = Irp == NULL ? Head->Flink : Irp->Tail.Overlay.ListEntry.Flink; Entry != Head;
         Entry = Entry->Flink) {
      PIRP Candidate = CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry);
      if (PeekContext == NULL || IoGetCurrentIrpStackLocation(Candidate)->FileObject == PeekContext) {
        return Candidate;
      }
    }
    return NULL;
  }
  static VOID NTAPI Acquire(PIO_CSQ Csq, PKIRQL Irql) { *Irql = KeAcquireSpinLockRaiseToDpc(&Of(Csq)->Lock); }
  static VOID NTAPI Release(PIO_CSQ Csq, KIRQL Irql) { KeReleaseSpinLock(&Of(Csq)->Lock, Irql); }
  static VOID NTAPI CompleteCanceled(PIO_CSQ Csq, PIRP Irp)
  {
    Of(Csq)->CompletedCancelled++;
    CompleteIrp(Irp, STATUS_CANCELLED);
  }
};

// An IRP sent to a device that queues it, with the originator's view of its end.
class Cancel : public IoBench {
protected:
  void SetUp() override
  {
    IoBench::SetUp();
    Device = CreateDevice();
    Device->Handler[IRP_MJ_READ] = [this](PDEVICE_OBJECT, PIRP Irp) {
      IoMarkIrpPending(Irp);
      IoCsqInsertIrp(&Queue.Csq, Irp, NULL);
      return STATUS_PENDING;
    };
  }

  struct SENT {
    PIRP Irp;
    KEVENT Event;
    IO_STATUS_BLOCK IoStatus;
  };

  void Send(SENT& Request, PFILE_OBJECT FileObject = NULL, UCHAR MajorFunction = IRP_MJ_READ)
  {
    KeInitializeEvent(&Request.Event, NotificationEvent, FALSE);
    Request.IoStatus = {};
    Request.Irp =
        IoBuildSynchronousFsdRequest(MajorFunction, Device->Device, NULL, 0, NULL, &Request.Event, &Request.IoStatus);
    ASSERT_NE(Request.Irp, nullptr);
    IoGetNextIrpStackLocation(Request.Irp)->FileObject = FileObject;
    EXPECT_EQ(IoCallDriver(Device->Device, Request.Irp), STATUS_PENDING);
  }

  static bool Done(SENT& Request) { return KeReadStateEvent(&Request.Event) != 0; }

  BENCH_DEVICE* Device = NULL;
  TEST_QUEUE Queue;
};

} // namespace

TEST_F(Cancel, RoutineRunsWithTheCancelLockAtDispatchLevel)
{
  static KIRQL SeenIrql;
  static KIRQL SeenCancelIrql;
  Device->Handler[IRP_MJ_WRITE] = [](PDEVICE_OBJECT, PIRP Irp) {
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, [](PDEVICE_OBJECT, PIRP Irp) {
      SeenIrql = KeGetCurrentIrql();
      SeenCancelIrql = Irp->CancelIrql;
      IoReleaseCancelSpinLock(Irp->CancelIrql);
      CompleteIrp(Irp, STATUS_CANCELLED);
    });
    return STATUS_PENDING;
  };
  SENT Request;
  Send(Request, NULL, IRP_MJ_WRITE);
  EXPECT_TRUE(IoCancelIrp(Request.Irp));
  EXPECT_EQ(SeenIrql, DISPATCH_LEVEL);
  EXPECT_EQ(SeenCancelIrql, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(Request.IoStatus.Status, STATUS_CANCELLED);
}

TEST_F(Cancel, CancelWithoutRoutineOnlyMarksTheIrp)
{
  PIRP Held = NULL;
  Device->Handler[IRP_MJ_WRITE] = [&](PDEVICE_OBJECT, PIRP Irp) {
    IoMarkIrpPending(Irp);
    Held = Irp;
    return STATUS_PENDING;
  };
  SENT Request;
  Send(Request, NULL, IRP_MJ_WRITE);
  EXPECT_FALSE(IoCancelIrp(Request.Irp));
  EXPECT_TRUE(Held->Cancel);
  EXPECT_FALSE(Done(Request));
  CompleteIrp(Held, STATUS_CANCELLED);
  EXPECT_EQ(Request.IoStatus.Status, STATUS_CANCELLED);
}

namespace {

struct CSQ_CASE {
  const char* Name;
  bool CancelBeforeInsert;
  bool CancelWhileQueued;
  bool RemoveAfter;
  bool Removed;    // the driver got the IRP from the queue
  bool CsqCancels; // CompleteCanceledIrp ran
};

void PrintTo(const CSQ_CASE& Case, std::ostream* Out)
{
  *Out << Case.Name;
}

const CSQ_CASE CsqCases[] = {
    {"InsertRemove", false, false, true, true, false},
    {"InsertCancelRemove", false, true, true, false, true},
    {"CancelBeforeInsert", true, false, true, false, true},
};

// Each order on a fresh device and queue, so that one case's handler or leftovers never reach the next.
class CancelSafeQueue : public Cancel, public ::testing::WithParamInterface<CSQ_CASE> {};

} // namespace

TEST_P(CancelSafeQueue, SettlesEachOrder)
{
  const CSQ_CASE& Case = GetParam();
  SENT Request;
  if (Case.CancelBeforeInsert) {
    // The originator cancels while the IRP is still on its way down: no routine yet, only the flag.
    Device->Handler[IRP_MJ_READ] = [this](PDEVICE_OBJECT, PIRP Irp) {
      EXPECT_FALSE(IoCancelIrp(Irp));
      IoMarkIrpPending(Irp);
      IoCsqInsertIrp(&Queue.Csq, Irp, NULL);
      return STATUS_PENDING;
    };
  }
  Send(Request);
  if (Case.CancelWhileQueued) {
    EXPECT_TRUE(IoCancelIrp(Request.Irp));
  }
  PIRP Removed = Case.RemoveAfter ? IoCsqRemoveNextIrp(&Queue.Csq, NULL) : NULL;
  EXPECT_EQ(Removed != NULL, Case.Removed);
  EXPECT_EQ(Queue.CompletedCancelled, Case.CsqCancels ? 1 : 0);
  EXPECT_TRUE(IsListEmpty(&Queue.Head));
  if (Removed != NULL) {
    EXPECT_EQ(Removed->CancelRoutine, nullptr);
    EXPECT_EQ(Removed->Tail.Overlay.DriverContext[3], nullptr);
    CompleteIrp(Removed, STATUS_SUCCESS, 1);
  }
  EXPECT_TRUE(Done(Request));
  EXPECT_EQ(Request.IoStatus.Status, Case.Removed ? STATUS_SUCCESS : STATUS_CANCELLED);
}

INSTANTIATE_TEST_SUITE_P(Orders, CancelSafeQueue, ::testing::ValuesIn(CsqCases),
                         [](const ::testing::TestParamInfo<CSQ_CASE>& Info) { return std::string(Info.param.Name); });

// A driver written to the documentation returns STATUS_PENDING after the insert without marking the IRP itself.
TEST_F(Cancel, InsertMarksTheIrpPending)
{
  Device->Handler[IRP_MJ_READ] = [this](PDEVICE_OBJECT, PIRP Irp) {
    IoCsqInsertIrp(&Queue.Csq, Irp, NULL);
    return STATUS_PENDING;
  };
  SENT Request;
  Send(Request);
  PIRP Queued = IoCsqRemoveNextIrp(&Queue.Csq, NULL);
  ASSERT_EQ(Queued, Request.Irp);
  CompleteIrp(Queued, STATUS_SUCCESS);
  EXPECT_TRUE(Done(Request));
  EXPECT_EQ(Request.IoStatus.Status, STATUS_SUCCESS);
  EXPECT_TRUE(Stops().empty());
}

TEST_F(Cancel, RemoveNextFiltersByPeekContextAndInsertContextTracksTheIrp)
{
  FILE_OBJECT FileA = {};
  FILE_OBJECT FileB = {};
  SENT First;
  SENT Second;
  Send(First, &FileA);
  Send(Second, &FileB);
  PIRP Got = IoCsqRemoveNextIrp(&Queue.Csq, &FileB);
  ASSERT_EQ(Got, Second.Irp);
  CompleteIrp(Got, STATUS_SUCCESS);
  EXPECT_EQ(IoCsqRemoveNextIrp(&Queue.Csq, &FileB), nullptr);

  IO_CSQ_IRP_CONTEXT Context;
  PIRP Irp = IoCsqRemoveNextIrp(&Queue.Csq, NULL);
  ASSERT_EQ(Irp, First.Irp);
  IoCsqInsertIrp(&Queue.Csq, Irp, &Context);
  EXPECT_EQ(Context.Irp, Irp);
  EXPECT_TRUE(IoCancelIrp(Irp));
  EXPECT_EQ(Context.Irp, nullptr);
  EXPECT_EQ(IoCsqRemoveIrp(&Queue.Csq, &Context), nullptr);
  EXPECT_EQ(First.IoStatus.Status, STATUS_CANCELLED);
}

// A driver thread takes IRPs out while the originator cancels them: each ends once, by one side or the other.
// The originator owns its IRPs (they come back through its routine), so cancelling a finished one is legal.
TEST_F(Cancel, RemoveAndCancelRaceEndsEachIrpOnce)
{
  const int Count = 200;
  struct OWNED {
    std::atomic<int> Ends{0};
    NTSTATUS Status = STATUS_PENDING;
  };
  std::vector<OWNED> Owned(Count);
  std::vector<PIRP> Irps;
  for (int I = 0; I < Count; I++) {
    PIRP Irp = IoAllocateIrp(Device->Device->StackSize, FALSE);
    ASSERT_NE(Irp, nullptr);
    IoGetNextIrpStackLocation(Irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(
        Irp,
        [](PDEVICE_OBJECT, PIRP Irp, PVOID Context) -> NTSTATUS {
          auto* Entry = static_cast<OWNED*>(Context);
          Entry->Status = Irp->IoStatus.Status;
          Entry->Ends++;
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &Owned[I], TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(Device->Device, Irp), STATUS_PENDING);
    Irps.push_back(Irp);
  }
  std::atomic<int> Served{0};
  std::thread Driver([&] {
    while (Served + Queue.CompletedCancelled < Count) {
      PIRP Irp = IoCsqRemoveNextIrp(&Queue.Csq, NULL);
      if (Irp != NULL) {
        CompleteIrp(Irp, STATUS_SUCCESS);
        Served++;
      }
    }
  });
  for (int I = Count - 1; I >= 0; I -= 2) {
    IoCancelIrp(Irps[I]);
  }
  Driver.join();
  EXPECT_EQ(Served + Queue.CompletedCancelled, Count);
  for (int I = 0; I < Count; I++) {
    EXPECT_EQ(Owned[I].Ends, 1);
    EXPECT_TRUE(Owned[I].Status == STATUS_SUCCESS || (Owned[I].Status == STATUS_CANCELLED && I % 2 == 1));
    IoFreeIrp(Irps[I]);
  }
  EXPECT_TRUE(IsListEmpty(&Queue.Head));
}

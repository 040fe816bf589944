// CRequestQueue with an owner that finishes its current IRP on one thread while a flush runs on another: each IRP
// passes under the queue lock to exactly one of them, and once both are done nothing is left waiting or current.
#include <atomic>
#include <thread>

#include "CRequestQueue.h"
#include "FwFixture.h"

namespace {

constexpr int IrpsPerRound = 4;
constexpr int Rounds = 500;
constexpr ULONG DeliveredMark = 0xD0;

// One READ of the sender: how often it completed, and with what.
struct SentRead {
  PIRP irp = nullptr;
  ULONG data = 0;
  std::atomic<int> completions{0};
  NTSTATUS status = STATUS_PENDING;

  static NTSTATUS NTAPI completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
  {
    auto* read = static_cast<SentRead*>(context);
    read->status = irp->IoStatus.Status;
    read->completions++;
    // The sender frees the IRP after the round, so that a second completion is counted, not a use after free.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  SentRead()
  {
    irp = IoAllocateIrp(1, FALSE);
    irp->AssociatedIrp.SystemBuffer = &data;
    IoSetCompletionRoutine(irp, completed, this, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  }
  ~SentRead() { IoFreeIrp(irp); }
};

// A device's read queue whose reads wait until their data is there; cancelable ones may be cancelled meanwhile.
struct ReadOwner {
  CRequestQueue queue;
  std::atomic<int> started{0};
  const bool cancelable;

  explicit ReadOwner(bool cancelableReads = false) : cancelable(cancelableReads)
  {
    queue.setDispatchProc(this, [](PVOID context, PIRP irp) {
      auto* owner = static_cast<ReadOwner*>(context);
      owner->started++;
      if (owner->cancelable) {
        owner->queue.makeCurrentCancelable(irp);
      }
      return STATUS_PENDING;
    });
  }

  // Nothing current, and the next read is started at once and served.
  bool idle()
  {
    if (queue.CurrentIrp() != nullptr) {
      return false;
    }
    SentRead next;
    const int startedBefore = started.load();
    queue.QueueIrp(next.irp);
    const bool startedAtOnce = started.load() == startedBefore + 1;
    deliver(DeliveredMark);
    return startedAtOnce && next.completions.load() == 1 && next.status == STATUS_SUCCESS;
  }

  // The data of the waiting read has come: the owner writes it into the read it took, then completes that read.
  void deliver(ULONG value)
  {
    PIRP irp = queue.takeCurrent();
    if (irp != nullptr) {
      *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = value;
      queue.completeTaken(irp, STATUS_SUCCESS, sizeof(ULONG));
    }
  }
};

using RequestQueueRaceTest = FrameworkTest;

TEST_F(RequestQueueRaceTest, FlushAgainstTheOwnerCompletingTheCurrentReadCompletesEachReadOnce)
{
  commonMask = 0;
  KiUseRealClock();
  ReadOwner owner;
  for (int round = 0; round < Rounds; ++round) {
    SentRead reads[IrpsPerRound];
    for (SentRead& read : reads) {
      ASSERT_EQ(STATUS_PENDING, owner.queue.QueueIrp(read.irp));
    }
    // Both sides leave the line together, so that the flush falls among the owner's completions.
    std::atomic<bool> delivererReady{false};
    std::thread deliverer([&owner, &delivererReady] {
      delivererReady = true;
      for (ULONG i = 0; i < IrpsPerRound; ++i) {
        owner.deliver(DeliveredMark + i);
      }
    });
    while (!delivererReady) {
      std::this_thread::yield();
    }
    ULONG flushed = owner.queue.flush(STATUS_CANCELLED);
    deliverer.join();

    ULONG delivered = 0;
    for (SentRead& read : reads) {
      ASSERT_EQ(1, read.completions.load()) << "round " << round;
      if (read.status == STATUS_SUCCESS) {
        EXPECT_EQ(DeliveredMark + delivered, read.data) << "delivered in queue order, round " << round;
        delivered++;
      } else {
        ASSERT_EQ(STATUS_CANCELLED, read.status) << "round " << round;
      }
    }
    ASSERT_EQ(static_cast<ULONG>(IrpsPerRound), delivered + flushed) << "round " << round;
    ASSERT_TRUE(owner.idle()) << "round " << round;
  }
}

// The current read waits cancelable: a cancel ends it and starts the next, while the owner's delivery and a flush
// run on other threads; each read ends exactly once, and the queue is idle afterwards.
TEST_F(RequestQueueRaceTest, CancelOfTheCurrentReadAgainstDeliveryAndFlushCompletesEachReadOnce)
{
  commonMask = 0;
  KiUseRealClock();
  ReadOwner owner(true);
  {
    SentRead waiting[2];
    owner.queue.QueueIrp(waiting[0].irp);
    owner.queue.QueueIrp(waiting[1].irp);
    IoCancelIrp(waiting[0].irp);
    ASSERT_EQ(1, waiting[0].completions.load()) << "the current read";
    EXPECT_EQ(STATUS_CANCELLED, waiting[0].status);
    EXPECT_EQ(2, owner.started.load()) << "the next read is current";
    EXPECT_EQ(waiting[1].irp, owner.queue.CurrentIrp());
    owner.deliver(DeliveredMark);
    ASSERT_EQ(1, waiting[1].completions.load());
    EXPECT_EQ(STATUS_SUCCESS, waiting[1].status);
  }
  for (int round = 0; round < Rounds; ++round) {
    SentRead reads[IrpsPerRound];
    for (SentRead& read : reads) {
      ASSERT_EQ(STATUS_PENDING, owner.queue.QueueIrp(read.irp));
    }
    std::atomic<int> ready{0};
    std::thread deliverer([&owner, &ready] {
      ready++;
      while (ready.load() < 2) {
      }
      for (ULONG i = 0; i < IrpsPerRound; ++i) {
        owner.deliver(DeliveredMark + i);
      }
    });
    std::thread canceller([&reads, &ready] {
      ready++;
      while (ready.load() < 2) {
      }
      for (SentRead& read : reads) {
        IoCancelIrp(read.irp);
      }
    });
    deliverer.join();
    canceller.join();
    owner.queue.flush(STATUS_FILE_FORCED_CLOSED);

    for (SentRead& read : reads) {
      ASSERT_EQ(1, read.completions.load()) << "round " << round;
      ASSERT_TRUE(read.status == STATUS_SUCCESS || read.status == STATUS_CANCELLED ||
                  read.status == STATUS_FILE_FORCED_CLOSED)
          << std::hex << read.status << " round " << round;
    }
    ASSERT_TRUE(owner.idle()) << "round " << round;
  }
}

} // namespace

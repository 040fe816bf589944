// CRequestQueue whose owner completes IRPs inside its StartIo procedure: a long row of waiting IRPs that all
// complete at once is worked off in a loop, not by one nested StartNext per IRP, and still in the queue's rules:
// started and completed in the order they came, each completed only after the next was started, one completion
// each, and a row that meets an IRP left pending goes on when the owner completes that one.
#include <vector>

#include "CRequestQueue.h"
#include "FwFixture.h"

namespace {

constexpr int RowLength = 400;
// This IRP of the row stays current until the test completes it.
constexpr int PendingOne = 250;

struct ChainOwner;

// One READ of the row: its place, and what the owner and the sender saw of it.
struct RowRead {
  PIRP irp = nullptr;
  ULONG place = 0;
  ChainOwner* owner = nullptr;
  int completions = 0;
  int startedWhenCompleted = 0;

  static NTSTATUS NTAPI completed(PDEVICE_OBJECT, PIRP irp, PVOID context);

  void make(ChainOwner* chainOwner, ULONG rowPlace)
  {
    owner = chainOwner;
    place = rowPlace;
    irp = IoAllocateIrp(1, FALSE);
    irp->AssociatedIrp.SystemBuffer = this;
    IoSetCompletionRoutine(irp, completed, this, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  }
  ~RowRead()
  {
    if (irp != nullptr) {
      IoFreeIrp(irp);
    }
  }
};

// The owner answers every read in its StartIo procedure, except the first and PendingOne, which wait.
struct ChainOwner {
  CRequestQueue queue;
  std::vector<ULONG> started;
  std::vector<ULONG> completed;
  int depth = 0;
  int deepest = 0;

  ChainOwner()
  {
    queue.setDispatchProc(this, [](PVOID context, PIRP irp) {
      auto* owner = static_cast<ChainOwner*>(context);
      ULONG place = static_cast<RowRead*>(irp->AssociatedIrp.SystemBuffer)->place;
      owner->started.push_back(place);
      if (place == 0 || place == PendingOne) {
        return STATUS_PENDING;
      }
      owner->depth++;
      owner->deepest = owner->depth > owner->deepest ? owner->depth : owner->deepest;
      NTSTATUS status = owner->queue.completeCurrent(STATUS_SUCCESS, place);
      owner->depth--;
      return status;
    });
  }
};

NTSTATUS NTAPI RowRead::completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
  auto* read = static_cast<RowRead*>(context);
  EXPECT_EQ(irp->IoStatus.Information, read->place);
  read->completions++;
  read->startedWhenCompleted = static_cast<int>(read->owner->started.size());
  read->owner->completed.push_back(read->place);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

using RequestQueueChainTest = FrameworkTest;

TEST_F(RequestQueueChainTest, AnOwnerCompletingInStartIoWorksOffTheWaitingRowInOrderWithoutNesting)
{
  commonMask = 0;
  ChainOwner owner;
  std::vector<RowRead> reads(RowLength);
  for (ULONG place = 0; place < RowLength; place++) {
    reads[place].make(&owner, place);
    ASSERT_EQ(STATUS_PENDING, owner.queue.QueueIrp(reads[place].irp));
  }
  ASSERT_EQ(1u, owner.started.size()) << "the rest wait behind the first";

  EXPECT_EQ(STATUS_SUCCESS, owner.queue.completeCurrent(STATUS_SUCCESS, 0));
  ASSERT_EQ(static_cast<size_t>(PendingOne + 1), owner.started.size()) << "the row stops at the pending read";
  EXPECT_EQ(static_cast<size_t>(PendingOne), owner.completed.size());
  EXPECT_EQ(reads[PendingOne].irp, owner.queue.CurrentIrp());

  EXPECT_EQ(STATUS_SUCCESS, owner.queue.completeCurrent(STATUS_SUCCESS, PendingOne));
  EXPECT_EQ(nullptr, owner.queue.CurrentIrp());
  EXPECT_EQ(1, owner.deepest) << "StartIo nested in a completion inside StartIo";

  ASSERT_EQ(static_cast<size_t>(RowLength), owner.started.size());
  ASSERT_EQ(static_cast<size_t>(RowLength), owner.completed.size());
  for (ULONG place = 0; place < RowLength; place++) {
    EXPECT_EQ(place, owner.started[place]);
    EXPECT_EQ(place, owner.completed[place]);
    EXPECT_EQ(1, reads[place].completions) << "read " << place;
    int nextStarted = place + 1 < RowLength ? static_cast<int>(place) + 2 : RowLength;
    EXPECT_LE(nextStarted, reads[place].startedWhenCompleted)
        << "read " << place << " completed before the next started";
  }

  // Idle again: the next read is started at once.
  RowRead next;
  next.make(&owner, RowLength);
  owner.queue.QueueIrp(next.irp);
  EXPECT_EQ(1, next.completions);
  EXPECT_EQ(1, owner.deepest);
}

} // namespace

// Occupies every system worker thread until released, so that work queued meanwhile stays queued.
#pragma once

#include <atomic>
#include <thread>

#include <wdm.h>

#include <kernel/ex_work.h>

// Queues one blocking work item per worker thread; the constructor returns once all of them are
// inside Hold. Release may run twice, once by the test and again by the destructor, because the
// event stays set and the count is then already zero.
class WorkerBlocker {
public:
  WorkerBlocker()
  {
    KeInitializeEvent(&Release_, NotificationEvent, FALSE);
    for (BLOCKER& Blocker : Blockers_) {
      Blocker.Owner = this;
      ExInitializeWorkItem(&Blocker.Item, Hold, &Blocker);
      ExQueueWorkItem(&Blocker.Item, DelayedWorkQueue);
    }
    while (Holding_.load() < ExpWorkerThreads) {
      std::this_thread::yield();
    }
  }
  ~WorkerBlocker() { Release(); }
  void Release()
  {
    KeSetEvent(&Release_, IO_NO_INCREMENT, FALSE);
    // Hold still uses the event and the counter after it wakes, so the object must outlive the
    // last decrement.
    while (Holding_.load() > 0) {
      std::this_thread::yield();
    }
  }

private:
  struct BLOCKER {
    WORK_QUEUE_ITEM Item;
    WorkerBlocker* Owner;
  };
  static VOID NTAPI Hold(PVOID Parameter)
  {
    WorkerBlocker* Owner = static_cast<BLOCKER*>(Parameter)->Owner;
    Owner->Holding_++;
    KeWaitForSingleObject(&Owner->Release_, Executive, KernelMode, FALSE, NULL);
    Owner->Holding_--;
  }
  KEVENT Release_;
  std::atomic<int> Holding_{0};
  BLOCKER Blockers_[ExpWorkerThreads];
};

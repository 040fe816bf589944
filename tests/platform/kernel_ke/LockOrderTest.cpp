#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <wdm.h>

#include "StopRecorder.h"

#if defined(__SANITIZE_THREAD__)
// The inversions here are made on purpose and never run at the same time; ThreadSanitizer sees them too.
extern "C" const char* __tsan_default_suppressions()
{
  return "deadlock:LockOrderTest.cpp\n";
}
#endif

namespace {

// Two locks of one kind, taken and released the way a driver takes them.
struct LOCK_PAIR {
  const char* Name;
  std::function<void(int)> Acquire;
  std::function<void(int)> Release;
};

KSPIN_LOCK SpinLocks[2];
FAST_MUTEX FastMutexes[2];
KMUTEX Mutexes[2];
KIRQL SpinIrql[2];

void InitializeLocks()
{
  for (int i = 0; i < 2; i++) {
    KeInitializeSpinLock(&SpinLocks[i]);
    ExInitializeFastMutex(&FastMutexes[i]);
    KeInitializeMutex(&Mutexes[i], 0);
  }
}

const LOCK_PAIR LockPairs[] = {
    {"spin locks", [](int i) { KeAcquireSpinLock(&SpinLocks[i], &SpinIrql[i]); },
     [](int i) { KeReleaseSpinLock(&SpinLocks[i], SpinIrql[i]); }},
    {"fast mutexes", [](int i) { ExAcquireFastMutex(&FastMutexes[i]); },
     [](int i) { ExReleaseFastMutex(&FastMutexes[i]); }},
    {"KMUTEXes", [](int i) { KeWaitForSingleObject(&Mutexes[i], Executive, KernelMode, FALSE, NULL); },
     [](int i) { KeReleaseMutex(&Mutexes[i], FALSE); }},
    {"a fast mutex and a KMUTEX",
     [](int i) {
       if (i == 0) {
         ExAcquireFastMutex(&FastMutexes[0]);
       } else {
         KeWaitForSingleObject(&Mutexes[1], Executive, KernelMode, FALSE, NULL);
       }
     },
     [](int i) {
       if (i == 0) {
         ExReleaseFastMutex(&FastMutexes[0]);
       } else {
         KeReleaseMutex(&Mutexes[1], FALSE);
       }
     }},
};

void TakeInOrder(const LOCK_PAIR& Pair, int First, int Second)
{
  std::thread([&] {
    Pair.Acquire(First);
    Pair.Acquire(Second);
    Pair.Release(Second);
    Pair.Release(First);
  }).join();
}

class LockOrder : public ::testing::TestWithParam<LOCK_PAIR> {
protected:
  void SetUp() override { InitializeLocks(); }
};

} // namespace

// Never at the same time, so nothing deadlocks here; on a multiprocessor the two paths could.
TEST_P(LockOrder, ABOnOneThreadThenBAOnAnotherIsAStop)
{
  const LOCK_PAIR& Pair = GetParam();
  StopRecorder Recorder;
  TakeInOrder(Pair, 0, 1);
  TakeInOrder(Pair, 0, 1);
  EXPECT_EQ(Recorder.Count(), 0u) << "the same order again is fine";
  TakeInOrder(Pair, 1, 0);
  KI_STOP Stop = Recorder.Single();
  EXPECT_EQ(Stop.Code, (ULONG)DRIVER_VERIFIER_DETECTED_VIOLATION);
  EXPECT_EQ(Stop.Parameters[0], 0x1001u);
  EXPECT_EQ(Stop.Module, ThisModule());
  EXPECT_NE(Stop.Rule.find("deadlock"), std::string::npos) << Stop.Rule;
}

INSTANTIATE_TEST_SUITE_P(Kinds, LockOrder, ::testing::ValuesIn(LockPairs),
                         [](const ::testing::TestParamInfo<LOCK_PAIR>& Info) {
                           std::string Name;
                           for (const char* c = Info.param.Name; *c; c++) {
                             if (isalnum((unsigned char)*c)) {
                               Name += *c;
                             }
                           }
                           return Name;
                         });

// A cycle through a third lock is an inversion too: A before B, B before C, then C before A.
TEST(LockOrderCycle, ThroughAThirdLockIsAStop)
{
  StopRecorder Recorder;
  KSPIN_LOCK Locks[3];
  for (KSPIN_LOCK& Lock : Locks) {
    KeInitializeSpinLock(&Lock);
  }
  auto Pair = [&](int First, int Second) {
    std::thread([&] {
      KIRQL Irql;
      KeAcquireSpinLock(&Locks[First], &Irql);
      KeAcquireSpinLockAtDpcLevel(&Locks[Second]);
      KeReleaseSpinLockFromDpcLevel(&Locks[Second]);
      KeReleaseSpinLock(&Locks[First], Irql);
    }).join();
  };
  Pair(0, 1);
  Pair(1, 2);
  EXPECT_EQ(Recorder.Count(), 0u);
  Pair(2, 0);
  EXPECT_EQ(Recorder.Count(), 1u);
}

// A lock initialised again is a new lock: what its old life taught does not hold for it.
TEST(LockOrderCycle, ReinitialisedLockStartsAfresh)
{
  StopRecorder Recorder;
  KSPIN_LOCK Locks[2];
  KeInitializeSpinLock(&Locks[0]);
  KeInitializeSpinLock(&Locks[1]);
  auto Pair = [&](int First, int Second) {
    KIRQL Irql;
    KeAcquireSpinLock(&Locks[First], &Irql);
    KeAcquireSpinLockAtDpcLevel(&Locks[Second]);
    KeReleaseSpinLockFromDpcLevel(&Locks[Second]);
    KeReleaseSpinLock(&Locks[First], Irql);
  };
  Pair(0, 1);
  KeInitializeSpinLock(&Locks[0]);
  Pair(1, 0);
  EXPECT_EQ(Recorder.Count(), 0u);
  Pair(0, 1);
  EXPECT_EQ(Recorder.Count(), 1u) << "the order learned after the reinitialisation holds";
}

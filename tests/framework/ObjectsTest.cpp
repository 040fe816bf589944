#include <gtest/gtest.h>

#include "KObjects.h"
#include "KTraceKernel.h"

namespace {

TEST(KSpinLockObject, LockRaisesToDispatchAndUnlockRestoresTheCallersIrql)
{
  KSpinLockObject lock;
  lock.Lock();
  EXPECT_EQ(DISPATCH_LEVEL, getCurrentIrql());
  lock.Unlock();
  EXPECT_EQ(PASSIVE_LEVEL, getCurrentIrql());

  KIRQL oldIrql;
  KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
  lock.Lock(true);
  EXPECT_EQ(DISPATCH_LEVEL, getCurrentIrql());
  lock.Unlock();
  EXPECT_EQ(DISPATCH_LEVEL, getCurrentIrql());
  KeLowerIrql(oldIrql);
}

TEST(KEventObject, NotificationEventStaysSignalledUntilCleared)
{
  KEventObject event(NotificationEvent, FALSE);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  EXPECT_EQ(STATUS_TIMEOUT, event.Wait(KernelMode, FALSE, &zero));
  EXPECT_EQ(0, event.Set());
  EXPECT_EQ(STATUS_SUCCESS, event.Wait(KernelMode, FALSE, &zero));
  EXPECT_EQ(STATUS_SUCCESS, event.Wait(KernelMode, FALSE, &zero));
  event.Clear();
  EXPECT_EQ(STATUS_TIMEOUT, event.Wait(KernelMode, FALSE, &zero));
}

TEST(KEventObject, SynchronizationEventResetsOnASatisfiedWait)
{
  KEventObject event(SynchronizationEvent, TRUE);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  EXPECT_EQ(STATUS_SUCCESS, event.Wait(KernelMode, FALSE, &zero));
  EXPECT_EQ(STATUS_TIMEOUT, event.Wait(KernelMode, FALSE, &zero));
}

TEST(KMutexObject, OwnerMayAcquireAgainAndReleasesAsOften)
{
  KMutexObject mutex;
  EXPECT_EQ(STATUS_SUCCESS, mutex.Wait());
  EXPECT_EQ(STATUS_SUCCESS, mutex.Wait());
  mutex.Release();
  mutex.Release();
}

TEST(KAtomicCounter, CountsAndExchanges)
{
  KAtomicCounter counter;
  EXPECT_EQ(1u, counter.increment());
  EXPECT_EQ(2u, counter.increment());
  EXPECT_EQ(1u, counter.decrement());
  EXPECT_EQ(1u, counter.exchange(7));
  EXPECT_EQ(7u, counter.value());
}

TEST(KAtomicFlags, SetsAndClearsBitsAnsweringThoseBefore)
{
  KAtomicFlags flags;
  flags.set(0x1 | 0x4);
  flags.set(0x8);
  EXPECT_EQ(0xDu, flags.value());
  EXPECT_EQ(0xDu, flags.clear(0x4 | 0x2));
  EXPECT_EQ(0x9u, flags.value());
}

} // namespace

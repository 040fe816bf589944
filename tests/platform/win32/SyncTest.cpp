// Waits, events, semaphores, mutexes, APCs and critical sections as Win32 programs rely on them.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

// Checks the Win32 wait functions and the objects they act on, through the return values and
// last-error codes a program would branch on. Many expectations poll with a zero timeout, and a
// wait that succeeds may also change the object, so the order of the expectations inside a test
// matters. CHandles owns the handles a test adds and closes them when the test body ends, also
// after a failed ASSERT. The std::thread helpers capture the test's locals by reference and are
// joined before those locals go.
class CHandles {
public:
  ~CHandles()
  {
    // Handles added here must not be closed by the test as well, or this loop closes them a second
    // time.
    for (HANDLE handle : m_Handles) {
      CloseHandle(handle);
    }
  }
  // Takes over ownership of the handle. A null handle is reported but still stored and returned,
  // because an ASSERT cannot be used in a function that returns a value.
  HANDLE Add(HANDLE handle)
  {
    EXPECT_NE(handle, nullptr);
    m_Handles.push_back(handle);
    return handle;
  }
  // Auto-reset: a wait that succeeds clears the event again.
  HANDLE AutoEvent(BOOL set = FALSE) { return Add(CreateEventW(nullptr, FALSE, set, nullptr)); }
  HANDLE ManualEvent(BOOL set = FALSE) { return Add(CreateEventW(nullptr, TRUE, set, nullptr)); }

private:
  std::vector<HANDLE> m_Handles;
};

TEST(WaitTest, WaitAnyTakesTheLowestSignalledIndexAndConsumesOnlyIt)
{
  CHandles handles;
  HANDLE events[3] = {handles.AutoEvent(), handles.AutoEvent(TRUE), handles.AutoEvent(TRUE)};
  // Index 0 is not set while 1 and 2 are, so the lowest set index is 1. The last argument makes
  // the wait alertable, which changes nothing as no APC is queued.
  EXPECT_EQ(WaitForMultipleObjectsEx(3, events, FALSE, 0, TRUE), WAIT_OBJECT_0 + 1);
  // Index 2 stayed signalled; index 1 was consumed.
  EXPECT_EQ(WaitForMultipleObjectsEx(3, events, FALSE, 0, TRUE), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjectsEx(3, events, FALSE, 0, TRUE), WAIT_TIMEOUT);
}

TEST(WaitTest, ManualResetStaysSignalledUntilReset)
{
  CHandles handles;
  HANDLE event = handles.ManualEvent(TRUE);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // This second success shows that the first wait did not clear the event.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(WaitTest, WaitAllTakesEveryObjectAtOnce)
{
  CHandles handles;
  HANDLE events[2] = {handles.AutoEvent(TRUE), handles.AutoEvent()};
  // Only events[0] is set, so the wait for both times out.
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_TIMEOUT);
  // Nothing was consumed by the wait that could not finish.
  SetEvent(events[1]);
  // This can succeed only if events[0] is still set from its creation, since only events[1] was
  // set in between.
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_TIMEOUT);
}

TEST(WaitTest, ASignalFromAnotherThreadEndsAnInfiniteWait)
{
  CHandles handles;
  HANDLE event = handles.AutoEvent();
  // The delay lets the main thread reach its wait first. If it is late, the event simply stays set
  // until the wait takes it.
  std::thread setter([&] {
    Sleep(20);
    SetEvent(event);
  });
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  setter.join();
}

TEST(WaitTest, TimeoutWaitsAboutAsLongAsAsked)
{
  CHandles handles;
  HANDLE event = handles.AutoEvent();
  const DWORD start = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
  // The unsigned subtraction stays right when the tick count wraps to zero. One millisecond of
  // slack is allowed, and there is no upper limit.
  EXPECT_GE(GetTickCount() - start, 49u);
}

// One failing wait: Count is both the number of handles copied and the number passed. BadHandle
// overwrites slot 1, so it needs a Count of at least 2.
struct FAILED_WAIT_CASE {
  const char* Name;
  DWORD Count;
  bool BadHandle;
  DWORD Error;
};

TEST(WaitTest, BadWaitsFailWithTheirError)
{
  CHandles handles;
  const FAILED_WAIT_CASE cases[] = {
      {"no handles", 0, false, ERROR_INVALID_PARAMETER},
      {"more than 64", 65, false, ERROR_INVALID_PARAMETER},
      {"closed handle", 2, true, ERROR_INVALID_HANDLE},
  };
  // One handle more than the 64 a wait accepts, all valid and set, so the 65 case can fail for its
  // count alone.
  std::vector<HANDLE> events(65);
  for (HANDLE& event : events) {
    event = handles.AutoEvent(TRUE);
  }
  // Kept out of CHandles because it is closed right here. No handle is opened afterwards, so its
  // value is not given out again before the waits use it.
  HANDLE closed = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  CloseHandle(closed);
  for (const FAILED_WAIT_CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<HANDLE> list(events.begin(), events.begin() + c.Count);
    if (c.BadHandle) {
      // Slot 0 stays valid and set, so the wait has to reject the list before it takes the first
      // object.
      list[1] = closed;
    }
    // Two cases in a row expect the same error, so a value left over from the first must not
    // satisfy the second.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.Count, list.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.Error);
  }
  // A failed wait consumed nothing.
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0);
}

// A sum of the APC parameters rather than a count: 1, 10 and 100 add up to 111 only if each ran
// once.
std::atomic<int> g_ApcCalls{0};
VOID WINAPI CountApc(ULONG_PTR parameter)
{
  g_ApcCalls += static_cast<int>(parameter);
}

TEST(WaitTest, AlertableWaitRunsQueuedApcsAndAnswersIoCompletion)
{
  CHandles handles;
  HANDLE events[2] = {handles.AutoEvent(), handles.AutoEvent()};
  HANDLE self = nullptr;
  // GetCurrentThread gives a pseudo handle that means whichever thread uses it. The queuer needs a
  // real handle, or it would queue the APC to itself.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  handles.Add(self);
  g_ApcCalls = 0;
  std::thread queuer([&] {
    Sleep(20);
    EXPECT_NE(QueueUserAPC(CountApc, self, 1), 0u);
  });
  // Neither event is ever set, so only the APC can end this infinite wait.
  EXPECT_EQ(WaitForMultipleObjectsEx(2, events, FALSE, INFINITE, TRUE), WAIT_IO_COMPLETION);
  queuer.join();
  EXPECT_EQ(g_ApcCalls, 1);

  // A non-alertable wait leaves APCs queued; the next alertable one runs them all.
  QueueUserAPC(CountApc, GetCurrentThread(), 10);
  QueueUserAPC(CountApc, GetCurrentThread(), 100);
  EXPECT_EQ(WaitForMultipleObjectsEx(2, events, FALSE, 0, FALSE), WAIT_TIMEOUT);
  EXPECT_EQ(g_ApcCalls, 1);
  EXPECT_EQ(SleepEx(1000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(g_ApcCalls, 111);
}

TEST(SemaphoreTest, ReleasePastTheMaximumFailsAndKeepsTheCount)
{
  CHandles handles;
  HANDLE semaphore = handles.Add(CreateSemaphoreW(nullptr, 0, 8, nullptr));
  LONG previous = -1;
  // Each release reports the count before it, 0 to 7, and leaves the semaphore full at 8.
  for (LONG i = 0; i < 8; i++) {
    ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(previous, i);
  }
  SetLastError(0);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  // Exactly eight waits succeed, so the refused ninth release added nothing.
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0) << i;
  }
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  // A release of several that would pass the maximum changes nothing either.
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 7, nullptr));
  // 7 + 2 would be 9, above 8. The release is refused as a whole and not cut down to 1, as the
  // previous count of 7 below shows.
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 2, nullptr));
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(previous, 7);
}

TEST(SemaphoreTest, BadCountsAreRefused)
{
  // Pairs of initial count and maximum: a zero maximum, a negative initial count, and an initial
  // count above the maximum.
  const LONG cases[][2] = {{0, 0}, {-1, 4}, {5, 4}};
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateSemaphoreA(nullptr, c[0], c[1], nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(MutexTest, OwnerMayTakeItAgainAndOthersMayNotReleaseIt)
{
  CHandles handles;
  // Created as owned, and the wait below takes it a second time, so two releases succeed and the
  // third fails.
  HANDLE mutex = handles.Add(CreateMutexW(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  std::thread other([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  });
  // The other thread must finish while this one still owns the mutex, or its wait would succeed.
  other.join();
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  std::thread taker([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
  });
  taker.join();
}

// Ends while owning the mutex, which is what makes the mutex abandoned.
DWORD WINAPI TakeMutexAndEnd(LPVOID parameter)
{
  WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
  return 0;
}

TEST(MutexTest, AMutexItsOwnerLeftAnswersAbandonedOnce)
{
  CHandles handles;
  HANDLE event = handles.AutoEvent();
  HANDLE mutex = handles.Add(CreateMutexA(nullptr, FALSE, nullptr));
  HANDLE thread = handles.Add(CreateThread(nullptr, 0, TakeMutexAndEnd, mutex, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  // The event that is never set comes first, so the abandoned answer has to carry index 1.
  HANDLE list[2] = {event, mutex};
  EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 0), WAIT_ABANDONED_0 + 1);
  // An abandoned answer still grants ownership, so this release succeeds and the next wait answers
  // normally.
  ASSERT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 0), WAIT_OBJECT_0 + 1);
  ReleaseMutex(mutex);
}

TEST(CriticalSectionTest, RecursiveForTheOwnerExclusiveForOthers)
{
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);
  EXPECT_EQ(section.RecursionCount, 2);
  // The try has to come from another thread, since the owner would simply enter a third time.
  std::thread other([&] { EXPECT_FALSE(TryEnterCriticalSection(&section)); });
  other.join();
  // One leave for each enter; with one missing, the workers below would block forever.
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);

  LONG counter = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        EnterCriticalSection(&section);
        // A plain increment, so a failure to exclude other threads can show as lost updates and a
        // total below 4 * 2000.
        counter++;
        LeaveCriticalSection(&section);
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(counter, 8000);
  DeleteCriticalSection(&section);
}

TEST(InterlockedTest, AnswersAsWindowsDoes)
{
  // Increment and decrement answer the new value, the others the old one. The value goes 5, 6, 5,
  // 9, 12; the compare with 7 leaves 12, and the compare with 12 stores 1.
  LONG volatile value = 5;
  EXPECT_EQ(InterlockedIncrement(&value), 6);
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchange(&value, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 9);
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 12);
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 12), 12);
  EXPECT_EQ(value, 1);
}

TEST(HandleTest, ClosedOrWrongHandlesFail)
{
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  // The handle is open but of the wrong kind, which gives the same error as an invalid one.
  EXPECT_FALSE(SetEvent(semaphore));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_FALSE(SetEvent(event));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_TRUE(CloseHandle(semaphore));
}

} // namespace

// The work thread: its start and stop, and what its subclass sees of its waits.
#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <CWorkThread.h>

namespace {

constexpr DWORD kBoundMs = 10000;

// A work thread with one added handle that records each wait result it is handed.
class CRecordingThread : public CWorkThread {
public:
  static constexpr size_t kResultsKept = 16;
  CRecordingThread()
      : m_Handle(CreateEventW(nullptr, FALSE, FALSE, nullptr)), m_Seen(CreateEventW(nullptr, FALSE, FALSE, nullptr))
  {
  }
  ~CRecordingThread()
  {
    stop(kBoundMs);
    CloseHandle(m_Handle);
    CloseHandle(m_Seen);
    if (m_Self != nullptr) {
      CloseHandle(m_Self);
    }
  }
  DWORD Start()
  {
    m_Index = addHandle(m_Handle);
    return start(0);
  }
  void onEvent(DWORD waitResult) override
  {
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      // A failing wait comes back at once, again and again: its first few results tell enough.
      if (m_Results.size() < kResultsKept) {
        m_Results.push_back(waitResult);
      }
    }
    SetEvent(m_Seen);
  }
  void onPrepareWait() override { m_Prepared++; }
  // The thread's own handle, for APCs queued to it.
  void onThreadStart() override
  {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &m_Self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    SetEvent(m_Seen);
  }
  void onThreadEnd() override { m_Ended = true; }
  std::vector<DWORD> Results()
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Results;
  }
  DWORD m_Index = 0;
  HANDLE m_Handle;
  HANDLE m_Seen;
  std::atomic<int> m_Prepared{0};
  std::atomic<bool> m_Ended{false};
  HANDLE m_Self = nullptr;

private:
  std::mutex m_Lock;
  std::vector<DWORD> m_Results;
};

VOID WINAPI DoNothing(ULONG_PTR) {}

TEST(WorkThreadTest, StartingTwiceAnswersFiveTheSecondTime)
{
  CRecordingThread thread;
  ASSERT_EQ(thread.Start(), 0u);
  EXPECT_EQ(thread.start(0), CWorkThread::kAlreadyStarted);
  EXPECT_EQ(thread.stop(kBoundMs), 0u);
}

TEST(WorkThreadTest, AddedHandleAndCompletionRoutineReachOnEvent)
{
  CRecordingThread thread;
  ASSERT_EQ(thread.Start(), 0u);
  EXPECT_EQ(thread.m_Index, 1u);
  ASSERT_EQ(WaitForSingleObject(thread.m_Seen, kBoundMs), WAIT_OBJECT_0);
  ASSERT_NE(thread.m_Self, nullptr);
  SetEvent(thread.m_Handle);
  ASSERT_EQ(WaitForSingleObject(thread.m_Seen, kBoundMs), WAIT_OBJECT_0);
  // An APC runs in the thread's alertable wait, which then reports WAIT_IO_COMPLETION.
  ASSERT_TRUE(QueueUserAPC(DoNothing, thread.m_Self, 0));
  ASSERT_EQ(WaitForSingleObject(thread.m_Seen, kBoundMs), WAIT_OBJECT_0);
  EXPECT_EQ(thread.Results(), (std::vector<DWORD>{1, WAIT_IO_COMPLETION}));
  EXPECT_EQ(thread.stop(kBoundMs), 0u);
  // Every wait was prepared, also the third one that saw the stop; before the stop that third preparation may
  // still be on its way.
  EXPECT_EQ(thread.m_Prepared.load(), 3);
}

TEST(WorkThreadTest, StoppingANeverStartedThreadOnlyClosesHandles)
{
  CRecordingThread thread;
  EXPECT_EQ(thread.stop(kBoundMs), 0u);
  // It can be started and stopped after that, and again after a stop.
  ASSERT_EQ(thread.Start(), 0u);
  EXPECT_EQ(thread.stop(kBoundMs), 0u);
  ASSERT_EQ(thread.Start(), 0u);
  EXPECT_EQ(thread.m_Index, 1u);
  EXPECT_EQ(thread.stop(kBoundMs), 0u);
}

TEST(WorkThreadTest, StopRightAfterStartEndsTheThreadBeforeItsLoopRan)
{
  // A thread stopped before it reached its first wait must still end, and not wait on closed handles.
  for (int i = 0; i < 50; i++) {
    CRecordingThread thread;
    ASSERT_EQ(thread.Start(), 0u);
    EXPECT_EQ(thread.stop(kBoundMs), 0u);
    EXPECT_TRUE(thread.Results().empty());
  }
}

// A work thread whose first preparation of a wait blocks until the test lets it go: a stop meanwhile times out.
class CSlowThread : public CWorkThread {
public:
  CSlowThread() : m_Go(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~CSlowThread()
  {
    SetEvent(m_Go);
    stop(kBoundMs);
    CloseHandle(m_Go);
  }
  void onEvent(DWORD) override {}
  void onPrepareWait() override
  {
    if (m_Prepared++ == 0) {
      WaitForSingleObject(m_Go, kBoundMs);
    }
  }
  void onThreadEnd() override { m_Ended = true; }
  HANDLE m_Go;
  std::atomic<int> m_Prepared{0};
  std::atomic<bool> m_Ended{false};
};

TEST(WorkThreadTest, AThreadThatOutlivesTheStopsTimeOutStillEnds)
{
  CSlowThread thread;
  ASSERT_EQ(thread.start(0), 0u);
  for (DWORD waited = 0; thread.m_Prepared.load() == 0 && waited < kBoundMs; waited += 5) {
    Sleep(5);
  }
  ASSERT_EQ(thread.m_Prepared.load(), 1);
  EXPECT_EQ(thread.stop(20), 0u);
  EXPECT_FALSE(thread.m_Ended.load());
  // Let go, it still sees the stop and ends.
  SetEvent(thread.m_Go);
  for (DWORD waited = 0; !thread.m_Ended.load() && waited < kBoundMs; waited += 5) {
    Sleep(5);
  }
  ASSERT_TRUE(thread.m_Ended.load()) << "the thread went on after the stop";
  // A later stop finds it ended and closes its handles: it starts and stops again.
  EXPECT_EQ(thread.stop(kBoundMs), 0u);
  ASSERT_EQ(thread.start(0), 0u);
  EXPECT_EQ(thread.stop(kBoundMs), 0u);
}

// A work thread whose waits time out after a few milliseconds; the time-out handler ends it after the third.
class CTimingOutThread : public CWorkThread {
public:
  ~CTimingOutThread() { stop(kBoundMs); }
  void onEvent(DWORD) override { m_Events++; }
  void onPrepareWait() override {}
  DWORD getTimeout() override { return 5; }
  BOOL onTimeout() override { return ++m_Timeouts < 3 ? TRUE : FALSE; }
  void onThreadEnd() override { m_Ended = true; }
  std::atomic<int> m_Timeouts{0};
  std::atomic<int> m_Events{0};
  std::atomic<bool> m_Ended{false};
};

TEST(WorkThreadTest, TimeOutsGoToOnTimeoutWhichCanEndTheThread)
{
  CTimingOutThread thread;
  ASSERT_EQ(thread.start(0), 0u);
  for (DWORD waited = 0; !thread.m_Ended.load() && waited < kBoundMs; waited += 5) {
    Sleep(5);
  }
  EXPECT_TRUE(thread.m_Ended.load());
  EXPECT_EQ(thread.m_Timeouts.load(), 3);
  EXPECT_EQ(thread.m_Events.load(), 0);
  EXPECT_EQ(thread.stop(kBoundMs), 0u);
}

DWORD WINAPI TakeAndLeave(LPVOID mutex)
{
  WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE);
  return 0;
}

TEST(WorkThreadTest, AnAbandonedMutexAndAFailedWaitReachOnEvent)
{
  // A mutex whose owner ended without releasing it: the wait reports it abandoned, at the mutex's index.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE owner = CreateThread(nullptr, 0, TakeAndLeave, mutex, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(owner, kBoundMs), WAIT_OBJECT_0);
  CloseHandle(owner);
  {
    CRecordingThread thread;
    const DWORD index = thread.addHandle(mutex);
    ASSERT_EQ(thread.start(0), 0u);
    ASSERT_EQ(WaitForSingleObject(thread.m_Seen, kBoundMs), WAIT_OBJECT_0); // its start
    ASSERT_EQ(WaitForSingleObject(thread.m_Seen, kBoundMs), WAIT_OBJECT_0);
    // Abandoned once; from then on the thread owns it and takes it again at every wait.
    ASSERT_FALSE(thread.Results().empty());
    EXPECT_EQ(thread.Results().front(), WAIT_ABANDONED_0 + index);
    EXPECT_EQ(thread.stop(kBoundMs), 0u);
  }
  CloseHandle(mutex);
  // A handle that names nothing in the wait array: the wait fails, and the subclass hears of it. (A closed handle's
  // value would be handed out again by the events the start creates.)
  CRecordingThread thread;
  thread.addHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7FFFFFF0)));
  ASSERT_EQ(thread.start(0), 0u);
  ASSERT_EQ(WaitForSingleObject(thread.m_Seen, kBoundMs), WAIT_OBJECT_0); // its start
  ASSERT_EQ(WaitForSingleObject(thread.m_Seen, kBoundMs), WAIT_OBJECT_0);
  ASSERT_FALSE(thread.Results().empty());
  EXPECT_EQ(thread.Results().front(), WAIT_FAILED);
  // The stop ends a thread whose every wait fails, though its stop event is never seen.
  EXPECT_EQ(thread.stop(kBoundMs), 0u);
  EXPECT_TRUE(thread.m_Ended.load());
}

} // namespace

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
  CRecordingThread() : m_Handle(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
                       m_Seen(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~CRecordingThread() {
    stop(kBoundMs);
    CloseHandle(m_Handle);
    CloseHandle(m_Seen);
    if (m_Self != nullptr) {
      CloseHandle(m_Self);
    }
  }
  DWORD Start() {
    m_Index = addHandle(m_Handle);
    return start(0);
  }
  void onEvent(DWORD waitResult) override {
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      m_Results.push_back(waitResult);
    }
    SetEvent(m_Seen);
  }
  void onPrepareWait() override { m_Prepared++; }
  // The thread's own handle, for APCs queued to it.
  void onThreadStart() override {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &m_Self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    SetEvent(m_Seen);
  }
  std::vector<DWORD> Results() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Results;
  }
  DWORD m_Index = 0;
  HANDLE m_Handle;
  HANDLE m_Seen;
  std::atomic<int> m_Prepared{0};
  HANDLE m_Self = nullptr;

 private:
  std::mutex m_Lock;
  std::vector<DWORD> m_Results;
};

VOID WINAPI DoNothing(ULONG_PTR) {}

TEST(WorkThreadTest, StartingTwiceAnswersFiveTheSecondTime) {
  CRecordingThread thread;
  ASSERT_EQ(thread.Start(), 0u);
  EXPECT_EQ(thread.start(0), CWorkThread::kAlreadyStarted);
  EXPECT_EQ(thread.stop(kBoundMs), 0u);
}

TEST(WorkThreadTest, AddedHandleAndCompletionRoutineReachOnEvent) {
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

TEST(WorkThreadTest, StoppingANeverStartedThreadOnlyClosesHandles) {
  CRecordingThread thread;
  EXPECT_EQ(thread.stop(kBoundMs), 0u);
  // It can be started and stopped after that, and again after a stop.
  ASSERT_EQ(thread.Start(), 0u);
  EXPECT_EQ(thread.stop(kBoundMs), 0u);
  ASSERT_EQ(thread.Start(), 0u);
  EXPECT_EQ(thread.m_Index, 1u);
  EXPECT_EQ(thread.stop(kBoundMs), 0u);
}

TEST(WorkThreadTest, StopRightAfterStartEndsTheThreadBeforeItsLoopRan) {
  // A thread stopped before it reached its first wait must still end, and not wait on closed handles.
  for (int i = 0; i < 50; i++) {
    CRecordingThread thread;
    ASSERT_EQ(thread.Start(), 0u);
    EXPECT_EQ(thread.stop(kBoundMs), 0u);
    EXPECT_TRUE(thread.Results().empty());
  }
}

}  // namespace

// Windows, classes and message queues of the user32 substitute.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

// What the test window procedure saw, in order, with the thread it ran on.
struct SEEN_MESSAGE {
  UINT Message;
  WPARAM WParam;
  DWORD ThreadId;
};

// Held for each append in the procedure and for the copy in SeenMessages, because windows owned by
// other threads record into the same vector.
std::mutex g_SeenLock;
std::vector<SEEN_MESSAGE> g_Seen;
// The procedure's answer to WM_CREATE: 0 lets the creation go on, -1 makes CreateWindowExA fail.
LRESULT g_CreateAnswer = 0;
// Set by COwnerThread::Run just before its loop. The procedure copies it to g_PumpingWhenSent
// while it handles kAnswerMessage, which shows whether that happened before or after the loop
// began.
std::atomic<bool> g_Pumping{false};
std::atomic<bool> g_PumpingWhenSent{false};
LPVOID g_CreateParams = nullptr;

constexpr UINT kAnswerMessage = WM_USER + 1; // answered with wParam + 1
constexpr UINT kAnswer = 0x5A5A;
constexpr UINT kSendBackMessage = WM_USER + 2; // sends kAnswerMessage to the window in lParam, answers that + 100

LRESULT CALLBACK RecordingProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
  {
    // The inner block frees the lock before the switch. Both SendMessageA and DefWindowProcA can
    // enter this procedure again, even on another thread while this one waits, and a lock still
    // held would then deadlock.
    std::lock_guard<std::mutex> guard(g_SeenLock);
    g_Seen.push_back({message, wParam, GetCurrentThreadId()});
  }
  switch (message) {
  case WM_CREATE:
    g_CreateParams = reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams;
    return g_CreateAnswer;
  case kAnswerMessage:
    g_PumpingWhenSent = g_Pumping.load();
    return static_cast<LRESULT>(wParam + 1);
  case kSendBackMessage:
    // With wParam 10 the inner send answers 11, so this returns 111; the sum shows that both
    // procedures ran.
    return SendMessageA(reinterpret_cast<HWND>(lParam), kAnswerMessage, wParam, 0) + 100;
  default:
    return DefWindowProcA(hwnd, message, wParam, lParam);
  }
}

std::vector<UINT> SeenMessages()
{
  std::lock_guard<std::mutex> guard(g_SeenLock);
  std::vector<UINT> messages;
  for (const SEEN_MESSAGE& seen : g_Seen) {
    messages.push_back(seen.Message);
  }
  return messages;
}

class WindowTest : public ::testing::Test {
protected:
  static constexpr const char* kClass = "KvTestWindow";

  void SetUp() override
  {
    g_Seen.clear();
    g_CreateAnswer = 0;
    g_Pumping = false;
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = RecordingProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kClass;
    // UnregisterClassA refuses while the class has windows, so a window that one test leaves alive
    // would make this registration fail in the next.
    ASSERT_NE(RegisterClassA(&windowClass), 0);
  }
  void TearDown() override { UnregisterClassA(kClass, GetModuleHandleA(nullptr)); }

  static HWND Create(LPVOID parameter = nullptr)
  {
    return CreateWindowExA(0, kClass, "title", WS_MINIMIZE, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr),
                           parameter);
  }
};

TEST_F(WindowTest, CreateSendsNcCreateThenCreateWithTheParameterAndMinusOneFailsTheCreation)
{
  int parameter = 0;
  HWND window = Create(&parameter);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(SeenMessages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
  EXPECT_EQ(g_CreateParams, &parameter);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_TRUE(DestroyWindow(window));

  g_Seen.clear();
  g_CreateAnswer = -1;
  EXPECT_EQ(Create(), nullptr);
  // A refused WM_CREATE takes the window down again inside CreateWindowExA, so the caller gets
  // null and has nothing to destroy.
  EXPECT_EQ(SeenMessages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
}

TEST_F(WindowTest, CloseThroughDefWindowProcDestroysTheWindowAndLaterSendsFindNothing)
{
  HWND window = Create();
  ASSERT_NE(window, nullptr);
  g_Seen.clear();
  EXPECT_EQ(SendMessageA(window, WM_CLOSE, 0, 0), 0);
  // DefWindowProcA answers WM_CLOSE by destroying the window, so all three messages are recorded
  // before the send returns.
  EXPECT_EQ(SeenMessages(), (std::vector<UINT>{WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(window));
  g_Seen.clear();
  // The procedure would answer 2 for wParam 1; 0 therefore means that it did not run.
  EXPECT_EQ(SendMessageA(window, kAnswerMessage, 1, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(PostMessageA(window, kAnswerMessage, 1, 0));
  EXPECT_TRUE(SeenMessages().empty());
  EXPECT_FALSE(UnregisterClassA("NoSuchClass", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
}

TEST_F(WindowTest, DefWindowProcAnswersTheBroadcastsTrueAndOtherMessagesZero)
{
  HWND window = Create();
  ASSERT_NE(window, nullptr);
  // For these two broadcasts TRUE is consent, so a procedure that merely passes them on does not
  // block the change.
  EXPECT_EQ(DefWindowProcA(window, WM_DEVICECHANGE, 0x8000, 0), TRUE);
  EXPECT_EQ(DefWindowProcA(window, WM_POWERBROADCAST, PBT_APMQUERYSUSPEND, 0), TRUE);
  EXPECT_EQ(DefWindowProcA(window, WM_USER + 7, 0, 0), 0);
  DestroyWindow(window);
}

TEST_F(WindowTest, ASecondRegistrationOfTheNameFailsAndAClassWithWindowsStays)
{
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = RecordingProcedure;
  windowClass.lpszClassName = "kvtestwindow"; // class names ignore case
  // The names clash although SetUp registered with the module handle and hInstance is null here.
  EXPECT_EQ(RegisterClassA(&windowClass), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  HWND window = Create();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(UnregisterClassA(kClass, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  DestroyWindow(window);
  EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

// A thread that owns one window and pumps its messages once told to, until WM_QUIT.
class COwnerThread {
public:
  COwnerThread()
  {
    // Both events are manual-reset and start unsignalled. Once set they stay set, so Quit may
    // signal m_Start again after StartPumping without harm. They have to exist before the thread
    // starts, because Run uses them at once.
    m_Start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_Created = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_Thread = CreateThread(nullptr, 0, Run, this, 0, &m_ThreadId);
    // Run stores m_Window before it sets this event, so after the wait Window() can be read
    // without a lock.
    EXPECT_EQ(WaitForSingleObject(m_Created, 5000), WAIT_OBJECT_0);
  }
  // Quit comes first so that the thread leaves even if no test told it to pump. The handles are
  // closed after the wait because Run still waits on m_Start. If the thread has already ended, the
  // post fails unnoticed and the wait succeeds at once.
  ~COwnerThread()
  {
    Quit();
    EXPECT_EQ(WaitForSingleObject(m_Thread, 5000), WAIT_OBJECT_0);
    CloseHandle(m_Thread);
    CloseHandle(m_Start);
    CloseHandle(m_Created);
  }
  void StartPumping() { SetEvent(m_Start); }
  void Quit()
  {
    // WM_QUIT is queued before the loop is released, so messages a test posted earlier are still
    // dispatched first.
    PostThreadMessageA(m_ThreadId, WM_QUIT, 0, 0);
    StartPumping();
  }
  // May be asked more than once: a thread handle stays signalled after the thread ends.
  bool Ended() { return WaitForSingleObject(m_Thread, 5000) == WAIT_OBJECT_0; }
  HWND Window() const { return m_Window; }
  DWORD ThreadId() const { return m_ThreadId; }
  WPARAM QuitCode() const { return m_QuitCode; }

private:
  static DWORD WINAPI Run(LPVOID context)
  {
    auto* self = static_cast<COwnerThread*>(context);
    // A window belongs to the thread that creates it, so this cannot move to the constructor. The
    // class is the one WindowTest::SetUp registers, so the object works only inside that fixture.
    self->m_Window = CreateWindowExA(0, "KvTestWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    SetEvent(self->m_Created);
    // This wait dispatches nothing: posted messages pile up in the queue and senders stay blocked
    // until m_Start is set or five seconds pass.
    WaitForSingleObject(self->m_Start, 5000);
    g_Pumping = true;
    MSG message;
    // GetMessageA returns 0 for WM_QUIT and -1 on failure; comparing with > 0 ends the loop for
    // both.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
      DispatchMessageA(&message);
    }
    // GetMessageA fills in the WM_QUIT message too, so its wParam is the exit code. A test should
    // read it after Ended().
    self->m_QuitCode = message.wParam;
    return 0;
  }

  HANDLE m_Start;
  HANDLE m_Created;
  HANDLE m_Thread;
  DWORD m_ThreadId = 0;
  HWND m_Window = nullptr;
  WPARAM m_QuitCode = 0;
};

TEST_F(WindowTest, ACrossThreadSendRunsOnTheOwnerInsideItsLoopAndReturnsItsAnswer)
{
  COwnerThread owner;
  ASSERT_NE(owner.Window(), nullptr);
  LRESULT answer = 0;
  // The send needs a thread of its own: made from the test thread it would block before
  // StartPumping could be called.
  std::thread sender([&] { answer = SendMessageA(owner.Window(), kAnswerMessage, kAnswer, 0); });
  owner.StartPumping();
  sender.join();
  EXPECT_EQ(answer, static_cast<LRESULT>(kAnswer + 1));
  EXPECT_TRUE(g_PumpingWhenSent);
  // Declared after owner, the guard is destroyed first, so the lock is free when the owner's
  // destructor waits for its thread.
  std::lock_guard<std::mutex> guard(g_SeenLock);
  ASSERT_FALSE(g_Seen.empty());
  EXPECT_EQ(g_Seen.back().Message, kAnswerMessage);
  EXPECT_EQ(g_Seen.back().ThreadId, owner.ThreadId());
}

TEST_F(WindowTest, PostedMessagesArriveInOrderOnTheOwnerAndWmQuitEndsTheLoopWithItsCode)
{
  COwnerThread owner;
  for (WPARAM i = 0; i < 5; i++) {
    std::thread poster([&] { EXPECT_TRUE(PostMessageA(owner.Window(), kAnswerMessage, i, 0)); });
    // Joining each poster before the next one starts fixes the order 0 to 4, although every post
    // comes from a different thread.
    poster.join();
  }
  EXPECT_TRUE(PostThreadMessageA(owner.ThreadId(), WM_QUIT, 3, 0));
  owner.StartPumping();
  ASSERT_TRUE(owner.Ended());
  EXPECT_EQ(owner.QuitCode(), 3u);
  std::lock_guard<std::mutex> guard(g_SeenLock);
  std::vector<WPARAM> order;
  for (const SEEN_MESSAGE& seen : g_Seen) {
    if (seen.Message == kAnswerMessage) {
      order.push_back(seen.WParam);
      EXPECT_EQ(seen.ThreadId, owner.ThreadId());
    }
  }
  EXPECT_EQ(order, (std::vector<WPARAM>{0, 1, 2, 3, 4}));
}

// The window is passed out through an atomic because the test picks it up while this thread is
// still running.
DWORD WINAPI CreateWindowAndEndUnpumped(LPVOID context)
{
  auto* window = static_cast<std::atomic<HWND>*>(context);
  *window = CreateWindowExA(0, "KvTestWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  // Gives a sender time to queue its message; the thread then ends without ever pumping.
  Sleep(20);
  return 0;
}

TEST_F(WindowTest, ASendPendingWhenTheOwnerEndsReturnsZeroWithoutRunning)
{
  std::atomic<HWND> window{nullptr};
  HANDLE thread = CreateThread(nullptr, 0, CreateWindowAndEndUnpumped, &window, 0, nullptr);
  // The wait of one millisecond paces the polling and also ends it if the thread finishes without
  // having stored a window.
  while (window.load() == nullptr && WaitForSingleObject(thread, 1) == WAIT_TIMEOUT) {
  }
  ASSERT_NE(window.load(), nullptr);
  g_Seen.clear();
  // Had the procedure run, the answer would be kAnswer + 1. Zero is expected whether the send was
  // queued during the Sleep or came after the thread's end.
  EXPECT_EQ(SendMessageA(window.load(), kAnswerMessage, kAnswer, 0), 0);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_TRUE(SeenMessages().empty());
  EXPECT_FALSE(IsWindow(window.load()));
}

// A plain HWND is enough here, since the test waits for the thread to end before it reads the
// value.
DWORD WINAPI CreateWindowAndEnd(LPVOID context)
{
  auto* window = static_cast<HWND*>(context);
  *window = CreateWindowExA(0, "KvTestWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  return 0;
}

TEST_F(WindowTest, ASendToAWindowWhoseThreadEndedReturnsAtOnceAndDestroyIsTheOwnersOnly)
{
  HWND window = nullptr;
  HANDLE thread = CreateThread(nullptr, 0, CreateWindowAndEnd, &window, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  CloseHandle(thread);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindow(window));
  g_Seen.clear();
  EXPECT_EQ(SendMessageA(window, kAnswerMessage, kAnswer, 0), 0);
  EXPECT_TRUE(SeenMessages().empty());

  COwnerThread owner;
  // The window belongs to the other thread, so the call is denied and leaves it alive.
  EXPECT_FALSE(DestroyWindow(owner.Window()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(IsWindow(owner.Window()));
}

TEST_F(WindowTest, ASenderRunsTheMessagesSentToItWhileItWaits)
{
  HWND mine = Create();
  ASSERT_NE(mine, nullptr);
  COwnerThread owner;
  // The owner must be pumping already, because this thread is about to block in the send.
  owner.StartPumping();
  g_Seen.clear();
  // The owner's procedure sends back to this thread's window while this thread waits for its answer.
  EXPECT_EQ(SendMessageA(owner.Window(), kSendBackMessage, 10, reinterpret_cast<LPARAM>(mine)), 111);
  DestroyWindow(mine);
  std::lock_guard<std::mutex> guard(g_SeenLock);
  ASSERT_GE(g_Seen.size(), 2u);
  // Entry 0 is kSendBackMessage on the owner, entry 1 the nested send on this thread. Destroying
  // the window adds entries behind them, so the test indexes from the front.
  EXPECT_EQ(g_Seen[1].Message, kAnswerMessage);
  EXPECT_EQ(g_Seen[1].ThreadId, GetCurrentThreadId());
}

TEST_F(WindowTest, SendMessageTimeoutGivesUpOnAnOwnerThatDoesNotPump)
{
  COwnerThread owner;
  // Starts at 7 so that the 0 written on a timeout can be told from an untouched variable.
  DWORD_PTR result = 7;
  EXPECT_FALSE(SendMessageTimeoutA(owner.Window(), kAnswerMessage, 1, 0, SMTO_NORMAL, 20, &result));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_EQ(result, 0u);
}

TEST_F(WindowTest, PeekMessageHonoursRemoveAndTheFilters)
{
  HWND window = Create();
  ASSERT_NE(window, nullptr);
  MSG message;
  EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
  ASSERT_TRUE(PostMessageA(window, WM_USER + 5, 5, 0));
  ASSERT_TRUE(PostMessageA(nullptr, WM_USER + 6, 6, 0));
  // PM_NOREMOVE keeps both messages queued, so the cases do not affect each other. A window filter
  // passes that window's messages alone, -1 those posted without a window, and null both kinds; a
  // range of 0 to 0 filters no message number. The first case finds nothing because WM_USER + 6
  // was posted without a window.
  struct {
    HWND Filter;
    UINT Min;
    UINT Max;
    UINT Expected; // 0: nothing
  } cases[] = {
      {window, WM_USER + 6, WM_USER + 6, 0},
      {reinterpret_cast<HWND>(-1), 0, 0, WM_USER + 6},
      {window, 0, 0, WM_USER + 5},
      {nullptr, WM_USER + 6, WM_USER + 9, WM_USER + 6},
  };
  for (const auto& c : cases) {
    const BOOL found = PeekMessageA(&message, c.Filter, c.Min, c.Max, PM_NOREMOVE);
    EXPECT_EQ(found != FALSE, c.Expected != 0);
    if (found) {
      EXPECT_EQ(message.message, c.Expected);
    }
  }
  ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_USER + 5));
  EXPECT_EQ(message.hwnd, window);
  ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_USER + 6));
  EXPECT_EQ(message.hwnd, nullptr);
  EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
  // The queue is empty here, so a call that did not reject the bad handle would wait for ever.
  EXPECT_EQ(GetMessageA(&message, reinterpret_cast<HWND>(0x1234), 0, 0), -1);
  EXPECT_FALSE(PostThreadMessageA(0x7FFFFFF0, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  DestroyWindow(window);
}

TEST_F(WindowTest, QuitComesAfterThePostedMessagesBeforeIt)
{
  ASSERT_TRUE(PostMessageA(nullptr, WM_USER + 1, 0, 0));
  PostQuitMessage(9);
  MSG message;
  EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), TRUE);
  EXPECT_EQ(message.message, static_cast<UINT>(WM_USER + 1));
  EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), FALSE);
  EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(message.wParam, 9u);
  // The quit was used up by GetMessageA; one left over would reach the next test that reads this
  // thread's queue.
  EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
}

} // namespace

// The robot's in-process form: the virtual process clock under sleeps, time-outs and the time of day, the idle
// state, and message boxes on the calling thread that the robot reads and answers. The robot holds this whole test
// process once attached, so these tests have an executable of their own.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <string>

#include <RobotClient.h>
#include <gtest/gtest.h>
#include <win/kvrobot.h>
#include <windows.h>

namespace {

constexpr ULONGLONG kStartTick = 5000;
// Tue Nov 14 22:13:20 2023 UTC.
constexpr time_t kStartUnix = 1700000000;
constexpr const char* kBound = "10000";

// A thread made by CreateThread, which the process counts from its creation on (a thread of the host's library would
// count only from its first Win32 call, and the robot could find the process idle before that).
class CWorker {
public:
  explicit CWorker(std::function<void()> body) : m_Body(std::move(body))
  {
    m_Thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
  }
  ~CWorker() { Join(); }
  void Join()
  {
    if (m_Thread != nullptr) {
      WaitForSingleObject(m_Thread, INFINITE);
      CloseHandle(m_Thread);
      m_Thread = nullptr;
    }
  }

private:
  static DWORD WINAPI Run(LPVOID context)
  {
    static_cast<CWorker*>(context)->m_Body();
    return 0;
  }
  std::function<void()> m_Body;
  HANDLE m_Thread = nullptr;
};

std::string Robot(const std::string& command)
{
  char answer[4096];
  const DWORD length = KvRobotCommand(command.c_str(), answer, sizeof(answer));
  return length < sizeof(answer) ? std::string(answer) : std::string("answer too long");
}

constexpr const char* kWindowClass = "RobotTestWindow";

// A window of the test's threads: WM_USER counts into the int its user data points to, WM_USER + 1 posts a quit.
LRESULT CALLBACK CountingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
  if (message == WM_USER) {
    (*reinterpret_cast<int*>(GetWindowLongPtrA(window, GWLP_USERDATA)))++;
    return 0;
  }
  if (message == WM_USER + 1) {
    PostQuitMessage(3);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

class RobotTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    unsetenv("KV_MACHINE");
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(Robot("attach " + std::to_string(kStartTick) + " " + std::to_string(kStartUnix)), "ok");
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = CountingProcedure;
    windowClass.lpszClassName = kWindowClass;
    ASSERT_NE(RegisterClassA(&windowClass), 0);
  }
  static ULONGLONG Tick() { return GetTickCount64(); }
  static std::string WindowWith(const std::string& text) { return CRobotClient(Robot).WindowWith(text); }
};

TEST_F(RobotTest, SleepsTimeOutsAndTheTimeOfDayMoveOnlyWithTheRobot)
{
  const ULONGLONG start = Tick();
  std::atomic<ULONGLONG> afterSleep{0};
  std::atomic<ULONGLONG> afterWait{0};
  std::atomic<DWORD> waitResult{0};
  std::atomic<time_t> timeOfDay{0};
  HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  CWorker worker([&] {
    Sleep(1000);
    afterSleep = GetTickCount64();
    waitResult = WaitForSingleObject(never, 2500);
    afterWait = GetTickCount64();
    timeOfDay = time(nullptr);
  });
  // The clock stands while the worker sleeps: nothing passes until the robot moves it.
  ASSERT_EQ(Robot(std::string("idle ") + kBound), "idle");
  EXPECT_EQ(Tick(), start);
  EXPECT_EQ(Robot("advance 400"), "now " + std::to_string(start + 400));
  EXPECT_EQ(afterSleep.load(), 0U);
  EXPECT_EQ(Robot("advance next"), "now " + std::to_string(start + 1000));
  EXPECT_EQ(Robot(std::string("settle ") + kBound + " 10000"), "waiting now " + std::to_string(start + 3500));
  worker.Join();
  EXPECT_EQ(afterSleep.load(), start + 1000);
  EXPECT_EQ(waitResult.load(), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(afterWait.load(), start + 3500);
  const time_t expected = kStartUnix + static_cast<time_t>((start + 3500 - kStartTick) / 1000);
  EXPECT_EQ(timeOfDay.load(), expected);
  EXPECT_EQ(time(nullptr), expected);
  EXPECT_STREQ(asctime(localtime(&expected)), "Tue Nov 14 22:13:23 2023\n");
  EXPECT_EQ(Robot("advance next"), "no deadline");
  CloseHandle(never);
}

TEST_F(RobotTest, AThreadThatRunsOrIsWokenKeepsTheProcessBusy)
{
  std::atomic<bool> spin{true};
  CWorker spinner([&] {
    while (spin.load()) {
    }
  });
  EXPECT_EQ(Robot("idle 50"), "busy");
  EXPECT_EQ(Robot("settle 50 1000"), "busy");
  spin = false;
  spinner.Join();
  EXPECT_EQ(Robot(std::string("idle ") + kBound), "idle");

  // A thread woken by another is counted as running at once, before it gets to run.
  HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> release{false};
  CWorker waiter([&] {
    WaitForSingleObject(go, INFINITE);
    while (!release.load()) {
    }
  });
  ASSERT_EQ(Robot(std::string("idle ") + kBound), "idle");
  SetEvent(go);
  EXPECT_EQ(Robot("idle 50"), "busy");
  release = true;
  waiter.Join();
  CloseHandle(go);
}

TEST_F(RobotTest, AWorkersMessageBoxWaitsForTheRobotAndItsLoopServesTheThreadsWindows)
{

  std::atomic<int> answer{-1};
  int delivered = 0;
  CWorker worker([&] {
    HWND counter = CreateWindowExA(0, kWindowClass, "counter", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    SetWindowLongPtrA(counter, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&delivered));
    PostMessageA(counter, WM_USER, 0, 0);
    answer = MessageBoxA(nullptr, "Stop the service?\nIt is running.", "Question",
                         MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    DestroyWindow(counter);
  });
  ASSERT_EQ(Robot(std::string("settle ") + kBound + " 1000"), "waiting now " + std::to_string(Tick()));
  // The box's loop delivered the message posted to the thread's other window before the box waited.
  EXPECT_EQ(delivered, 1);
  const std::string box = WindowWith("\"Question\"");
  ASSERT_FALSE(box.empty()) << Robot("windows");
  EXPECT_EQ(Robot("dump " + box), "box \"Question\" question\n"
                                  "  65535 static \"Stop the service?\\nIt is running.\"\n"
                                  "  6 button \"&Yes\"\n"
                                  "  7 button \"&No\" default");
  EXPECT_EQ(Robot("click " + box + " \"Maybe\""), "no control");
  EXPECT_EQ(answer.load(), -1);
  EXPECT_EQ(Robot("click " + box + " \"Yes\""), "clicked");
  worker.Join();
  EXPECT_EQ(answer.load(), IDYES);
  EXPECT_EQ(WindowWith("\"Question\""), "");
}

TEST_F(RobotTest, ABoxOnTheMainLoopEndsOnQuitWhichReachesTheOuterLoop)
{
  std::atomic<int> answer{-1};
  std::atomic<int> outer{-1};
  std::atomic<WPARAM> quitCode{0};
  std::atomic<HWND> quitter{nullptr};
  CWorker program([&] {
    quitter = CreateWindowExA(0, kWindowClass, "quitter", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    answer = MessageBoxA(nullptr, "Wait", "Modal", MB_OKCANCEL);
    MSG message;
    outer = GetMessageA(&message, nullptr, 0, 0);
    quitCode = message.wParam;
    DestroyWindow(quitter);
  });
  ASSERT_EQ(Robot(std::string("settle ") + kBound + " 1000"), "waiting now " + std::to_string(Tick()));
  const std::string box = WindowWith("\"Modal\"");
  ASSERT_FALSE(box.empty());
  // A disabled button refuses the robot's click as it would refuse a user's.
  HWND cancel = GetDlgItem(reinterpret_cast<HWND>(std::stoull(box, nullptr, 16)), IDCANCEL);
  ASSERT_NE(cancel, nullptr);
  EnableWindow(cancel, FALSE);
  EXPECT_EQ(Robot("click " + box + " 2"), "disabled");
  ShowWindow(cancel, SW_HIDE);
  EXPECT_EQ(Robot("click " + box + " 2"), "hidden");
  PostMessageA(quitter.load(), WM_USER + 1, 0, 0);
  program.Join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(outer.load(), 0);
  EXPECT_EQ(quitCode.load(), 3U);
}

TEST_F(RobotTest, BadCommandsAreAnsweredAsSuch)
{
  for (const char* command : {"", "advance", "advance soon", "idle x", "click 1", "dump", "attach 1", "jump"}) {
    EXPECT_EQ(Robot(command), "bad command") << command;
  }
  EXPECT_EQ(Robot("dump 1234"), "no window");
}

} // namespace

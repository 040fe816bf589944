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
#include <windows.h>
#include <win/commctrl.h>
#include <win/kvrobot.h>

namespace {

// Drives windows and waits of this very process through text commands. A test starts a CWorker
// that blocks in a sleep, box, dialog or sheet, while the test's own thread settles the process,
// finds the window by its caption, dumps it and acts on it through Robot. It then joins the worker
// and checks the result the worker left in a variable. The clock is attached once for the whole
// suite and keeps its position from test to test, so expected times are worked out from Tick() and
// not from the start tick.
constexpr ULONGLONG kStartTick = 5000;
// Tue Nov 14 22:13:20 2023 UTC.
constexpr time_t kStartUnix = 1700000000;
// Kept as text because it is pasted into the idle and settle commands.
constexpr const char* kBound = "10000";

// A thread made by CreateThread, which the process counts from its creation on (a thread of the host's library would
// count only from its first Win32 call, and the robot could find the process idle before that).
class CWorker {
public:
  explicit CWorker(std::function<void()> body) : m_Body(std::move(body))
  {
    // The thread may run the body before the constructor returns. This is sound because m_Body is
    // a member initialised ahead of this statement.
    m_Thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
  }
  // Joining here keeps the body from outliving what it captured by reference, provided those
  // variables are declared before the worker, as they are then destroyed after it.
  ~CWorker() { Join(); }
  void Join()
  {
    if (m_Thread != nullptr) {
      WaitForSingleObject(m_Thread, INFINITE);
      CloseHandle(m_Thread);
      // Clearing the handle makes a second Join do nothing, so a test can join early and the
      // destructor can still call it.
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
  // A returned length of 4096 or more means the answer did not fit with its closing null, so a
  // fixed text is returned that no expectation matches.
  return length < sizeof(answer) ? std::string(answer) : std::string("answer too long");
}

constexpr const char* kWindowClass = "RobotTestWindow";

// A window of the test's threads: WM_USER counts into the int its user data points to, WM_USER + 1 posts a quit.
LRESULT CALLBACK CountingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
  // The user data is followed without a null check, so a window must have its counter set before
  // WM_USER is posted to it.
  if (message == WM_USER) {
    (*reinterpret_cast<int*>(GetWindowLongPtrA(window, GWLP_USERDATA)))++;
    return 0;
  }
  if (message == WM_USER + 1) {
    // PostQuitMessage acts on the thread that runs this procedure. Posting WM_USER + 1 from
    // another thread therefore ends the loop of the thread that owns the window, with exit code 3.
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
    // The zone is fixed so that localtime gives the same text on every machine; tzset makes the C
    // library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    // This pairs tick 5000 with Unix time 1700000000. Later times of day follow from the
    // difference: tick 8500 is three whole seconds on.
    ASSERT_EQ(Robot("attach " + std::to_string(kStartTick) + " " + std::to_string(kStartUnix)), "ok");
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = CountingProcedure;
    windowClass.lpszClassName = kWindowClass;
    ASSERT_NE(RegisterClassA(&windowClass), 0);
  }
  static ULONGLONG Tick() { return GetTickCount64(); }
  static std::string WindowWith(const std::string& text) { return CRobotClient(Robot).WindowWith(text); }
  // Runs until the process waits for the user, with no time passing on the way.
  static std::string Settle() { return Robot(std::string("settle ") + kBound + " 1000"); }
  static std::string SettledNow() { return "waiting now " + std::to_string(Tick()); }
  // Settles, then the top-level window with that caption (empty when there is none).
  static std::string SettleOn(const std::string& caption)
  {
    // The two arguments may be evaluated in either order. The comparison holds both ways because
    // settling is expected to leave the tick unchanged.
    EXPECT_EQ(Settle(), SettledNow());
    return WindowWith("\"" + caption + "\"");
  }
};

TEST_F(RobotTest, SleepsTimeOutsAndTheTimeOfDayMoveOnlyWithTheRobot)
{
  const ULONGLONG start = Tick();
  std::atomic<ULONGLONG> afterSleep{0};
  std::atomic<ULONGLONG> afterWait{0};
  std::atomic<DWORD> waitResult{0};
  std::atomic<time_t> timeOfDay{0};
  // Nothing sets this event, so the worker's wait on it can end only by its time-out.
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
  // At 400 of the 1000 milliseconds the sleep is still pending, so the worker has stored nothing
  // yet.
  EXPECT_EQ(afterSleep.load(), 0U);
  // "next" jumps to the nearest deadline, here the end of the sleep, 600 milliseconds further on.
  EXPECT_EQ(Robot("advance next"), "now " + std::to_string(start + 1000));
  // The wait starts at start + 1000 and lasts 2500, so its deadline is start + 3500. The limit of
  // 10000 leaves room for the robot to run through it.
  EXPECT_EQ(Robot(std::string("settle ") + kBound + " 10000"), "waiting now " + std::to_string(start + 3500));
  worker.Join();
  EXPECT_EQ(afterSleep.load(), start + 1000);
  EXPECT_EQ(waitResult.load(), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(afterWait.load(), start + 3500);
  // The division drops part seconds: from a start of 5000 the difference is 3500, which adds 3 to
  // the Unix time.
  const time_t expected = kStartUnix + static_cast<time_t>((start + 3500 - kStartTick) / 1000);
  EXPECT_EQ(timeOfDay.load(), expected);
  EXPECT_EQ(time(nullptr), expected);
  // The literal text needs a start tick from 5000 to 5499. A test that moves the clock further
  // must not run before this one.
  EXPECT_STREQ(asctime(localtime(&expected)), "Tue Nov 14 22:13:23 2023\n");
  // The worker has ended, so no sleep or timed wait is left to advance to.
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
  // The spinning thread is in no wait, so the process cannot become idle; the short bound of 50
  // keeps this expected failure quick.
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
    // The spin keeps the waiter from ending or waiting again after it wakes, so the busy answer
    // below does not depend on how fast it runs.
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
    // The counter's address is stored before the message is posted, since the window procedure
    // follows it unchecked. The message stays queued until a loop on this thread takes it, and the
    // first such loop is the box's own.
    SetWindowLongPtrA(counter, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&delivered));
    PostMessageA(counter, WM_USER, 0, 0);
    answer = MessageBoxA(nullptr, "Stop the service?\nIt is running.", "Question",
                         MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    DestroyWindow(counter);
  });
  const std::string box = SettleOn("Question");
  // The box's loop delivered the message posted to the thread's other window before the box waited.
  EXPECT_EQ(delivered, 1);
  ASSERT_FALSE(box.empty()) << Robot("windows");
  // MB_DEFBUTTON2 puts the default on No, and the line break in the text is dumped as a backslash
  // and an n, which keeps each control on one line.
  EXPECT_EQ(Robot("dump " + box), "box \"Question\" question\n"
                                  "  65535 static \"Stop the service?\\nIt is running.\"\n"
                                  "  6 button \"&Yes\"\n"
                                  "  7 button \"&No\" default");
  // A text that matches no button leaves the box open, which the unchanged answer of -1 confirms.
  // "Yes" does match "&Yes", so the ampersand is left out of the comparison.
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
    answer = MessageBoxA(nullptr, "Wait", "Modal", MB_OKCANCEL | MB_TOPMOST | MB_SYSTEMMODAL);
    MSG message;
    // GetMessageA returns 0 for WM_QUIT and leaves the exit code in wParam. This outer loop gets
    // the message only if the box passes it on after ending itself.
    outer = GetMessageA(&message, nullptr, 0, 0);
    quitCode = message.wParam;
    DestroyWindow(quitter);
  });
  const std::string box = SettleOn("Modal");
  ASSERT_FALSE(box.empty());
  EXPECT_EQ(Robot("dump " + box), "box \"Modal\" topmost system-modal\n"
                                  "  65535 static \"Wait\"\n"
                                  "  1 button \"OK\" default\n"
                                  "  2 button \"Cancel\"");
  // A disabled button refuses the robot's click as it would refuse a user's.
  HWND cancel = GetDlgItem(reinterpret_cast<HWND>(std::stoull(box, nullptr, 16)), IDCANCEL);
  // The robot names windows by their handle in hexadecimal, which is why the text is converted
  // with base 16.
  ASSERT_NE(cancel, nullptr);
  EnableWindow(cancel, FALSE);
  EXPECT_EQ(Robot("click " + box + " 2"), "disabled");
  // The button is now both disabled and hidden, and the robot reports the hidden state first.
  ShowWindow(cancel, SW_HIDE);
  EXPECT_EQ(Robot("click " + box + " 2"), "hidden");
  // The box's loop hands this to the quitter window, whose procedure posts the quit on the
  // program's thread. The box then returns 0, and the outer loop sees the quit with code 3.
  PostMessageA(quitter.load(), WM_USER + 1, 0, 0);
  program.Join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(outer.load(), 0);
  EXPECT_EQ(quitCode.load(), 3U);
}

// Dialog 100 of the test resources, filled as a program fills its dialog: a sorted list with item data, a
// progress bar, a radio checked, one radio disabled. It ends with the list's selection once OK is clicked, and
// counts the selection changes it heard.
struct CHOOSE_DIALOG {
  int SelectionChanges = 0;
};

INT_PTR CALLBACK ChooseProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
  // This is null until WM_INITDIALOG stores the pointer. It is followed only for a selection
  // change in the list, which comes after that.
  auto* state = reinterpret_cast<CHOOSE_DIALOG*>(GetWindowLongPtrA(dialog, DWLP_USER));
  switch (message) {
  case WM_INITDIALOG: {
    SetWindowLongPtrA(dialog, DWLP_USER, lParam);
    const HWND list = GetDlgItem(dialog, 1007);
    // The inner call returns the place where the sorted list put the text, and the outer one
    // attaches the number to that place. "Deutsch" is then sorted in ahead, and "English" moves to
    // index 1 together with its 1033.
    SendMessageA(list, CB_SETITEMDATA, SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("English")), 1033);
    SendMessageA(list, CB_SETITEMDATA, SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Deutsch")), 1031);
    SendDlgItemMessageA(dialog, 1010, PBM_SETRANGE32, 0, 240);
    SendDlgItemMessageA(dialog, 1010, PBM_SETSTEP, 40, 0);
    SendDlgItemMessageA(dialog, 1010, PBM_SETPOS, 80, 0);
    CheckRadioButton(dialog, 1001, 1003, 1001);
    EnableWindow(GetDlgItem(dialog, 1005), FALSE);
    return TRUE;
  }
  case WM_COMMAND:
    if (LOWORD(wParam) == 1007 && HIWORD(wParam) == CBN_SELCHANGE) {
      state->SelectionChanges++;
    } else if (LOWORD(wParam) == IDOK) {
      // The dialog's result is the index of the selected item, so choosing "English" ends it with
      // 1.
      EndDialog(dialog, SendDlgItemMessageA(dialog, 1007, CB_GETCURSEL, 0, 0));
    }
    return TRUE;
  default:
    return FALSE;
  }
}

TEST_F(RobotTest, ADialogIsDumpedWithItsControlsStatesAndTheRobotActsOnThemAsAUser)
{
  CHOOSE_DIALOG state;
  std::atomic<INT_PTR> result{-2};
  CWorker worker([&] {
    result = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(100), nullptr, ChooseProcedure,
                             reinterpret_cast<LPARAM>(&state));
  });
  const std::string dialog = SettleOn("Choose");
  ASSERT_FALSE(dialog.empty()) << Robot("windows");
  EXPECT_EQ(Robot("dump " + dialog), "dialog 100 \"Choose\" cursor arrow\n"
                                     "  1 button \"OK\" default\n"
                                     "  2 button \"Cancel\"\n"
                                     "  1001 radio \"One\" checked\n"
                                     "  1002 radio \"Two\"\n"
                                     "  1003 radio \"Three\"\n"
                                     "  1004 radio \"Left\"\n"
                                     "  1005 radio \"Right\" disabled\n"
                                     "  1006 check \"Check\"\n"
                                     "  1007 combo \"\" of \"Deutsch\"=1031, \"English\"=1033\n"
                                     "  1008 static \"Label\"\n"
                                     "  1009 edit 0 characters \"\"\n"
                                     "  1010 progress 80 of 0..240 step 40");
  EXPECT_EQ(Robot("click " + dialog + " 1005"), "disabled");
  EXPECT_EQ(Robot("select " + dialog + " 1007 \"Français\""), "no item");
  // The list holds two items, so neither a text missing from it nor the number 2 picks one.
  EXPECT_EQ(Robot("select " + dialog + " 1007 2"), "no item");
  EXPECT_EQ(Robot("select " + dialog + " 1007 \"English\""), "selected");
  EXPECT_EQ(Robot("click " + dialog + " \"Check\""), "clicked");
  EXPECT_EQ(Robot("click " + dialog + " \"Two\""), "clicked");
  // Settling lets the dialog's thread work through the clicks before the second dump reads the
  // states.
  ASSERT_EQ(Settle(), SettledNow());
  const std::string after = Robot("dump " + dialog);
  EXPECT_NE(after.find("\n  1001 radio \"One\"\n  1002 radio \"Two\" checked\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\n  1006 check \"Check\" checked\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\n  1007 combo \"English\" of "), std::string::npos) << after;
  // One change is counted for the one successful select; the two refused ones sent no
  // notification.
  EXPECT_EQ(state.SelectionChanges, 1);
  EXPECT_EQ(Robot("click " + dialog + " \"OK\""), "clicked");
  worker.Join();
  EXPECT_EQ(result.load(), 1);
}

// The toy wizard of the test resources: its welcome page offers Next only, the progress page Back and Next, the
// last page Finish with Cancel hidden.
INT_PTR CALLBACK ToyPageProcedure(HWND page, UINT message, WPARAM, LPARAM lParam)
{
  // When a page is created, lParam points to its PROPSHEETPAGEA, whose own lParam is the page's
  // index. It is kept in the window for the switch below, as later messages do not carry it.
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(page, DWLP_USER, reinterpret_cast<const PROPSHEETPAGEA*>(lParam)->lParam);
    return TRUE;
  }
  // The order of the tests matters: lParam is an NMHDR pointer only for WM_NOTIFY, so the message
  // is checked before the pointer is followed.
  if (message != WM_NOTIFY || reinterpret_cast<const NMHDR*>(lParam)->code != PSN_SETACTIVE) {
    return FALSE;
  }
  const HWND sheet = GetParent(page);
  switch (GetWindowLongPtrA(page, DWLP_USER)) {
  case 0:
    SendMessageA(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_NEXT);
    break;
  case 1:
    SendMessageA(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_NEXT);
    SendDlgItemMessageA(page, 1201, PBM_SETPOS, 30, 0);
    break;
  default:
    SendMessageA(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_FINISH);
    ShowWindow(GetDlgItem(sheet, IDCANCEL), SW_HIDE);
    break;
  }
  // A result of 0 accepts the activation. It is set last, after the messages sent above, and the
  // TRUE returned tells the sheet to use it.
  SetWindowLongPtrA(page, DWLP_MSGRESULT, 0);
  return TRUE;
}

TEST_F(RobotTest, AWizardSheetIsDumpedWithItsPageHeaderAndButtonsAndItsButtonsArePressed)
{
  std::atomic<INT_PTR> result{-2};
  CWorker worker([&] {
    PROPSHEETPAGEA forms[3] = {};
    HPROPSHEETPAGE pages[3];
    for (int i = 0; i < 3; i++) {
      forms[i].dwSize = sizeof(PROPSHEETPAGEA);
      // Pages 200 and 201 show a header and page 202 hides it, so its dump has no header part
      // although the titles are filled in for all three.
      forms[i].dwFlags = i == 2 ? PSP_HIDEHEADER : PSP_USEHEADERTITLE | PSP_USEHEADERSUBTITLE;
      forms[i].pszTemplate = MAKEINTRESOURCEA(200 + i);
      forms[i].pfnDlgProc = ToyPageProcedure;
      forms[i].lParam = i;
      forms[i].pszHeaderTitle = "Installation";
      forms[i].pszHeaderSubTitle = MAKEINTRESOURCEA(1040 + i);
      pages[i] = CreatePropertySheetPageA(&forms[i]);
    }
    PROPSHEETHEADERA header = {};
    header.dwSize = sizeof(header);
    header.dwFlags = PSH_WIZARD97;
    header.pszCaption = "Toy wizard";
    header.nPages = 3;
    header.phpage = pages;
    // PropertySheetA returns when the wizard closes, so the local arrays of forms and pages live
    // as long as the sheet needs them.
    result = PropertySheetA(&header);
  });
  const std::string sheet = SettleOn("Toy wizard");
  ASSERT_FALSE(sheet.empty()) << Robot("windows");
  EXPECT_EQ(Robot("dump " + sheet), "sheet \"Toy wizard\" page 200 (1 of 3) header \"Installation\" / \"#1040\" "
                                    "cursor arrow\n"
                                    "  buttons: back disabled, next enabled, cancel enabled\n"
                                    "  1200 static \"Welcome to the toy wizard.\"");
  // The welcome page enabled Next alone: Back is shown but disabled, while Finish is hidden until
  // the last page asks for it.
  EXPECT_EQ(Robot("press " + sheet + " back"), "disabled");
  EXPECT_EQ(Robot("press " + sheet + " finish"), "hidden");
  EXPECT_EQ(Robot("press " + sheet + " next"), "clicked");
  ASSERT_EQ(Settle(), SettledNow());
  EXPECT_EQ(Robot("dump " + sheet), "sheet \"Toy wizard\" page 201 (2 of 3) header \"Installation\" / \"#1041\" "
                                    "cursor arrow\n"
                                    "  buttons: back enabled, next enabled, cancel enabled\n"
                                    "  1201 progress 30 of 0..100 step 10");
  EXPECT_EQ(Robot("press " + sheet + " next"), "clicked");
  ASSERT_EQ(Settle(), SettledNow());
  EXPECT_EQ(Robot("dump " + sheet), "sheet \"Toy wizard\" page 202 (3 of 3) cursor arrow\n"
                                    "  buttons: back enabled, finish enabled, cancel hidden\n"
                                    "  1202 static \"Done.\"");
  EXPECT_EQ(Robot("press " + sheet + " cancel"), "hidden");
  // A button name the command does not know is a bad command, unlike a known button that is hidden
  // or disabled.
  EXPECT_EQ(Robot("press " + sheet + " later"), "bad command");
  EXPECT_EQ(Robot("press " + sheet + " finish"), "clicked");
  worker.Join();
  EXPECT_EQ(result.load(), 1);
}

DWORD WINAPI ReturnSeven(LPVOID)
{
  // The odd exit code shows later that a created thread really ran this function.
  return 7;
}

// failthreads makes the process's next thread creations fail as the system does when it has no room for another
// thread; the count runs out, or 0 ends it.
TEST_F(RobotTest, FailthreadsFailsTheNextThreadCreationsUntilTheCountRunsOutOrIsCleared)
{
  // The expected failures in a case never exceed two of its three calls, so the count is used up
  // or cleared and does not reach the next case or test.
  struct CASE {
    const char* Commands[2];
    bool Created[3]; // the three CreateThread calls that follow
  };
  const CASE cases[] = {
      {{"failthreads 1", nullptr}, {false, true, true}},
      {{"failthreads 2", nullptr}, {false, false, true}},
      {{"failthreads 2", "failthreads 0"}, {true, true, true}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.Commands[0]) + (c.Commands[1] != nullptr ? std::string(", ") + c.Commands[1] : ""));
    for (const char* command : c.Commands) {
      if (command != nullptr) {
        ASSERT_EQ(Robot(command), "ok");
      }
    }
    for (int call = 0; call < 3; call++) {
      // Clearing the last error first proves that the failing creation sets
      // ERROR_NOT_ENOUGH_MEMORY itself.
      SetLastError(ERROR_SUCCESS);
      const HANDLE thread = CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, nullptr);
      EXPECT_EQ(thread != nullptr, c.Created[call]) << "call " << call;
      if (thread == nullptr) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        continue;
      }
      EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
      DWORD code = 0;
      EXPECT_TRUE(GetExitCodeThread(thread, &code));
      EXPECT_EQ(code, 7U);
      CloseHandle(thread);
    }
  }
}

TEST_F(RobotTest, BadCommandsAreAnsweredAsSuch)
{
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit count can hold; it has to
  // be refused and not wrapped to 0, which would be a valid command.
  for (const char* command : {"", "advance", "advance soon", "idle x", "click 1", "dump", "attach 1", "jump",
                              "select 1 2", "press 1", "failthreads", "failthreads x", "failthreads 4294967296"}) {
    EXPECT_EQ(Robot(command), "bad command") << command;
  }
  // This command is well formed, so the answer concerns the window that does not exist and not the
  // syntax.
  EXPECT_EQ(Robot("dump 1234"), "no window");
}

} // namespace

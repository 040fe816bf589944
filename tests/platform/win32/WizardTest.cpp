// A toy Wizard97 sheet of three pages (dialogs 200, 201, 202), driven from inside its own modal loop: a helper
// window runs one step of a script per posted tick, so that each button press (posted as a click) has been
// handled before the next step looks.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <win/commctrl.h>

namespace {

// Tests fill a list of steps and then call Run, which builds the sheet and stays in PropertySheetA
// until it closes. SheetCallback posts the first tick once the sheet exists, and HelperProcedure
// runs one step per tick and posts the next. Meanwhile PageProcedure writes the notifications it
// handles to Events and answers them from the page's PAGE_SCRIPT. The callbacks reach the test's
// data through g_Run, which is valid from SetUp to TearDown. A script, page or worker must finish,
// cancel or quit the sheet, or Run does not return.
constexpr INT kWelcome = 200, kProgressPage = 201, kDone = 202;
constexpr INT kProgressBar = 1201;
constexpr UINT kTick = WM_APP + 1;
constexpr LONG_PTR kPageData = 0x5EED;

// What each page answers; keyed by dialog ID.
struct PAGE_SCRIPT {
  // 0 accepts the activation; -1 makes the sheet pass over this page.
  LRESULT SetActive = 0;
  // 0 leads to the neighbouring page, a dialog ID to that page instead.
  LRESULT WizNext = 0;
  LRESULT WizBack = 0;
  DWORD Buttons = PSWIZB_BACK | PSWIZB_NEXT;
  INT CancelVetoes = 0;
  bool StartWorker = false;
  bool QuitOnActive = false;
  bool FinishOnActive = false;
};

// The page form with data of the program's own behind it, as pages often carry.
struct PAGE_FORM {
  // Must stay the first member: the sheet hands the page procedure a pointer to this structure,
  // which is cast back to PAGE_FORM. Run sets dwSize to the size of the whole form so that Id
  // travels with it.
  PROPSHEETPAGEA Page;
  INT Id;
};

struct WIZARD_RUN {
  // Read with operator[], so a page that a test does not mention gets the default script.
  std::map<INT, PAGE_SCRIPT> Pages;
  std::vector<std::function<void()>> Steps;
  size_t NextStep = 0;
  std::vector<std::string> Events;
  HWND Sheet = nullptr;
  HWND Helper = nullptr;
  std::thread Worker;
  std::map<INT, LPARAM> InitForms;
  // Filled at WM_INITDIALOG, so a page has an entry only once its window has been made.
  std::map<INT, HWND> PageWindows;
  // Stays -1 unless a page with FinishOnActive is activated.
  LRESULT ProgressOnDone = -1;
};
WIZARD_RUN* g_Run = nullptr;

// The notifications do not carry the dialog ID, so the page is recognised by its window title. The
// three texts must match the dialog templates; any other title gives 0.
INT IdOfPage(HWND page)
{
  char caption[32];
  GetWindowTextA(page, caption, sizeof(caption));
  const std::string text = caption;
  return text == "Welcome" ? kWelcome : text == "Progress" ? kProgressPage : text == "Done" ? kDone : 0;
}

void Record(INT id, const char* what)
{
  g_Run->Events.push_back(std::to_string(id) + " " + what);
}

// The page's part of a worker: progress by posts, then Next pressed as the program does when its work is done.
void WorkThenPressNext(HWND page)
{
  for (int i = 0; i < 4; i++) {
    // Posted, as the press of Next below is, so the sheet's thread handles the steps and the press
    // in this order.
    PostMessageA(GetDlgItem(page, kProgressBar), PBM_STEPIT, 0, 0);
  }
  // This comes before the press because a disabled button ignores it, and the test's progress page
  // starts with no button enabled.
  SendMessageA(GetParent(page), PSM_SETWIZBUTTONS, 0, PSWIZB_NEXT);
  PostMessageA(GetParent(page), PSM_PRESSBUTTON, PSBTN_NEXT, 0);
}

INT_PTR CALLBACK PageProcedure(HWND page, UINT message, WPARAM, LPARAM lParam)
{
  if (message == WM_INITDIALOG) {
    const auto* form = reinterpret_cast<const PAGE_FORM*>(lParam);
    g_Run->InitForms[form->Id] = form->Page.lParam;
    g_Run->PageWindows[form->Id] = page;
    Record(form->Id, "init");
    return TRUE;
  }
  if (message != WM_NOTIFY) {
    return FALSE;
  }
  const INT id = IdOfPage(page);
  PAGE_SCRIPT& script = g_Run->Pages[id];
  LRESULT answer = 0;
  switch (reinterpret_cast<LPNMHDR>(lParam)->code) {
  case PSN_SETACTIVE:
    Record(id, "setactive");
    answer = script.SetActive;
    // A page that refuses activation must not set the buttons or start anything, since the sheet
    // moves on to another page.
    if (answer == 0) {
      SendMessageA(GetParent(page), PSM_SETWIZBUTTONS, 0, script.Buttons);
      if (script.StartWorker) {
        // Assigning to a thread that is still joinable ends the process, so a page with
        // StartWorker may be activated only once in a run.
        g_Run->Worker = std::thread(WorkThenPressNext, page);
      }
      if (script.QuitOnActive) {
        PostQuitMessage(3);
      }
      if (script.FinishOnActive) {
        // The progress page is hidden by now but its window still exists, so its bar can be read
        // from here.
        g_Run->ProgressOnDone = SendDlgItemMessageA(g_Run->PageWindows[kProgressPage], kProgressBar, PBM_GETPOS, 0, 0);
        PostMessageA(GetParent(page), PSM_PRESSBUTTON, PSBTN_FINISH, 0);
      }
    }
    break;
  case PSN_KILLACTIVE:
    Record(id, "killactive");
    break;
  case PSN_WIZNEXT:
    Record(id, "wiznext");
    answer = script.WizNext;
    break;
  case PSN_WIZBACK:
    Record(id, "wizback");
    answer = script.WizBack;
    break;
  case PSN_WIZFINISH:
    Record(id, "wizfinish");
    break;
  case PSN_QUERYCANCEL:
    Record(id, "querycancel");
    // With CancelVetoes at 1 the first query sees 1 and answers TRUE, the second sees 0 and
    // answers FALSE. Later queries see negative counts and stay FALSE.
    answer = script.CancelVetoes-- > 0 ? TRUE : FALSE;
    break;
  case PSN_RESET:
    Record(id, "reset");
    break;
  default:
    return FALSE;
  }
  // A dialog procedure's return value says only that the message was handled; the answer to the
  // notification itself has to be stored in DWLP_MSGRESULT.
  SetWindowLongPtrA(page, DWLP_MSGRESULT, answer);
  return TRUE;
}

LRESULT CALLBACK HelperProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
  // When the steps have run out, the tick falls through to DefWindowProcA and no further one is
  // posted.
  if (message == kTick && g_Run->NextStep < g_Run->Steps.size()) {
    // The index moves on before the step runs, so a tick handled inside the step could not run it
    // a second time.
    g_Run->Steps[g_Run->NextStep++]();
    // Posted after the step, so a click that the step posted stands ahead of this tick in the
    // queue.
    PostMessageA(window, kTick, 0, 0);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

INT CALLBACK SheetCallback(HWND sheet, UINT message, LPARAM)
{
  if (message == PSCB_INITIALIZED) {
    g_Run->Sheet = sheet;
    // Posted rather than called, so the first step runs from the modal loop and not in the middle
    // of the sheet's creation.
    PostMessageA(g_Run->Helper, kTick, 0, 0);
  }
  return 0;
}

class WizardTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_Run = &m_Run;
    WNDCLASSA helperClass = {};
    helperClass.lpfnWndProc = HelperProcedure;
    helperClass.lpszClassName = "KvWizardHelper";
    RegisterClassA(&helperClass);
    m_Run.Helper = CreateWindowExA(0, "KvWizardHelper", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // Default for all tests: the last page shows Finish where the others have Next.
    m_Run.Pages[kDone].Buttons = PSWIZB_BACK | PSWIZB_FINISH;
  }
  void TearDown() override
  {
    if (m_Run.Worker.joinable()) {
      // A std::thread destroyed while joinable ends the process, and WIZARD_RUN is destroyed with
      // the fixture.
      m_Run.Worker.join();
    }
    DestroyWindow(m_Run.Helper);
    UnregisterClassA("KvWizardHelper", nullptr);
    g_Run = nullptr;
  }

  INT_PTR Run(UINT startPage = 0)
  {
    PAGE_FORM forms[3];
    const INT ids[] = {kWelcome, kProgressPage, kDone};
    HPROPSHEETPAGE pages[3];
    for (int i = 0; i < 3; i++) {
      forms[i] = {};
      forms[i].Page.dwSize = sizeof(PAGE_FORM);
      forms[i].Page.dwFlags = PSP_USEHEADERTITLE;
      forms[i].Page.pszTemplate = MAKEINTRESOURCEA(ids[i]);
      forms[i].Page.pfnDlgProc = PageProcedure;
      forms[i].Page.lParam = kPageData + i;
      forms[i].Page.pszHeaderTitle = "Header";
      forms[i].Id = ids[i];
      pages[i] = CreatePropertySheetPageA(&forms[i].Page);
    }
    PROPSHEETHEADERA header = {};
    header.dwSize = sizeof(header);
    // Without PSH_USECALLBACK the sheet would ignore pfnCallback, no tick would be posted and the
    // script would not start.
    header.dwFlags = PSH_WIZARD97 | PSH_USECALLBACK;
    header.pszCaption = "Toy wizard";
    header.nPages = 3;
    // An index into pages, not a dialog ID: 1 starts at dialog 201.
    header.nStartPage = startPage;
    header.phpage = pages;
    header.pfnCallback = SheetCallback;
    // As the tests expect it: positive after Finish, 0 after Cancel or WM_QUIT, -1 when no sheet
    // could be made.
    return PropertySheetA(&header);
  }

  // Sent, so that the click it posts is queued before the next tick.
  static void Press(INT button) { SendMessageA(g_Run->Sheet, PSM_PRESSBUTTON, static_cast<WPARAM>(button), 0); }
  void Step(std::function<void()> step) { m_Run.Steps.push_back(std::move(step)); }
  // Records the page shown at this point of the script.
  void LookAt(std::vector<INT>* shown)
  {
    // The lambda keeps the pointer, so the vector has to outlive Run.
    Step([shown] {
      shown->push_back(IdOfPage(reinterpret_cast<HWND>(SendMessageA(g_Run->Sheet, PSM_GETCURRENTPAGEHWND, 0, 0))));
    });
  }
  static bool Usable(INT id)
  {
    HWND button = GetDlgItem(g_Run->Sheet, id);
    // Both are asked because a hidden button may still be enabled.
    return IsWindowVisible(button) && IsWindowEnabled(button);
  }

  WIZARD_RUN m_Run;
};

TEST_F(WizardTest, NextGoesToThePageWhoseDialogIdThePageAnswersAndBackToTheNeighbourInOrder)
{
  m_Run.Pages[kWelcome].WizNext = kDone;
  std::vector<INT> shown;
  LookAt(&shown);
  Step([] { Press(PSBTN_NEXT); });
  LookAt(&shown);
  Step([] { Press(PSBTN_BACK); });
  LookAt(&shown);
  Step([] { Press(PSBTN_FINISH); });
  Step([] { Press(PSBTN_BACK); });
  LookAt(&shown);
  Step([] { Press(PSBTN_NEXT); });
  Step([] { Press(PSBTN_NEXT); });
  LookAt(&shown);
  Step([] { Press(PSBTN_FINISH); });
  EXPECT_GT(Run(), 0);
  EXPECT_EQ(shown, (std::vector<INT>{kWelcome, kDone, kProgressPage, kWelcome, kDone}));
  // Finish pressed on the progress page and Next on the last one did nothing: those buttons were disabled.
  const std::vector<std::string> expected = {
      "200 init",      "200 setactive",  "200 wiznext",    "200 killactive", "202 init",     "202 setactive",
      "202 wizback",   "202 killactive", "201 init",       "201 setactive",  "201 wizback",  "201 killactive",
      "200 setactive", "200 wiznext",    "200 killactive", "202 setactive",  "202 wizfinish"};
  // On its second visit 200 has no init entry: pages are made once and kept. Back from 202 leads
  // to 201, the neighbour, although 202 was reached straight from 200.
  EXPECT_EQ(m_Run.Events, expected);
  EXPECT_EQ(m_Run.InitForms[kWelcome], kPageData);
  EXPECT_EQ(m_Run.InitForms[kDone], kPageData + 2);
}

TEST_F(WizardTest, ButtonStatesFollowTheFlagsAndFinishTakesNextsPlace)
{
  m_Run.Pages[kWelcome].Buttons = PSWIZB_NEXT;
  struct STATES {
    bool Back, Next, Finish, NextShown, FinishShown;
  };
  std::vector<STATES> seen;
  const auto look = [this, &seen] {
    Step([&seen] {
      seen.push_back({Usable(ID_WIZBACK), Usable(ID_WIZNEXT), Usable(ID_WIZFINISH),
                      IsWindowVisible(GetDlgItem(g_Run->Sheet, ID_WIZNEXT)) != FALSE,
                      IsWindowVisible(GetDlgItem(g_Run->Sheet, ID_WIZFINISH)) != FALSE});
    });
  };
  look();
  // Back is disabled on the first page: its press is refused as a user's click would be.
  Step([] { Press(PSBTN_BACK); });
  look();
  Step([] { Press(PSBTN_NEXT); });
  Step([] { Press(PSBTN_NEXT); });
  look();
  Step([] { Press(PSBTN_FINISH); });
  EXPECT_EQ(Run(), 1);
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_FALSE(seen[0].Back);
  EXPECT_TRUE(seen[0].Next);
  EXPECT_FALSE(seen[0].FinishShown);
  EXPECT_FALSE(seen[1].Back);
  EXPECT_TRUE(seen[1].Next);
  EXPECT_TRUE(seen[2].Back);
  EXPECT_FALSE(seen[2].NextShown);
  EXPECT_TRUE(seen[2].Finish);
  EXPECT_EQ(std::count(m_Run.Events.begin(), m_Run.Events.end(), "200 wizback"), 0);
}

TEST_F(WizardTest, CancelIsVetoedWhileTheActivePageAnswersTrueThenEveryMadePageIsReset)
{
  m_Run.Pages[kProgressPage].CancelVetoes = 1;
  std::vector<INT> shown;
  Step([] { Press(PSBTN_NEXT); });
  Step([] { Press(PSBTN_CANCEL); });
  LookAt(&shown);
  Step([] { Press(PSBTN_CANCEL); });
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(shown, (std::vector<INT>{kProgressPage}));
  // The first query is vetoed and the sheet stays on 201; the second lets it close.
  EXPECT_EQ(std::count(m_Run.Events.begin(), m_Run.Events.end(), "201 querycancel"), 2);
  EXPECT_EQ(std::count(m_Run.Events.begin(), m_Run.Events.end(), "200 reset"), 1);
  EXPECT_EQ(std::count(m_Run.Events.begin(), m_Run.Events.end(), "201 reset"), 1);
  // The last page was never shown, so it was never made.
  EXPECT_EQ(std::count(m_Run.Events.begin(), m_Run.Events.end(), "202 init"), 0);
}

TEST_F(WizardTest, AWorkersProgressPostsArriveBeforeItsPressOfNextAndTheLastPageFinishes)
{
  // Neither Back nor Next can be used until the worker enables Next.
  m_Run.Pages[kProgressPage].Buttons = 0;
  m_Run.Pages[kProgressPage].StartWorker = true;
  m_Run.Pages[kDone].FinishOnActive = true;
  Step([] { Press(PSBTN_NEXT); });
  EXPECT_EQ(Run(), 1);
  // Four steps of the default 10, all handled before the press the worker posted after them.
  EXPECT_EQ(m_Run.ProgressOnDone, 40);
  const std::vector<std::string> tail(m_Run.Events.end() - 5, m_Run.Events.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"201 wiznext", "201 killactive", "202 init", "202 setactive", "202 wizfinish"}));
}

TEST_F(WizardTest, WmQuitEndsTheSheetWithZeroAndIsPostedAgain)
{
  m_Run.Pages[kWelcome].QuitOnActive = true;
  EXPECT_EQ(Run(), 0);
  MSG message;
  // An outer message loop needs the quit as well, so the sheet posts it again with code 3. Taking
  // it out here keeps it from the tests that follow.
  ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(message.wParam, 3U);
  EXPECT_EQ(FindWindowA("#32770", "Toy wizard"), nullptr);
}

TEST_F(WizardTest, APageAnsweringMinusOneToSetActiveIsPassedInTheDirectionOfTravel)
{
  m_Run.Pages[kProgressPage].SetActive = -1;
  std::vector<INT> shown;
  LookAt(&shown);
  Step([] { Press(PSBTN_BACK); });
  LookAt(&shown);
  Step([] { Press(PSBTN_NEXT); });
  LookAt(&shown);
  Step([] { Press(PSBTN_CANCEL); });
  // The start page 1 passes on to page 2; Back from there passes it again to page 0, Next to page 2.
  EXPECT_EQ(Run(1), 0);
  EXPECT_EQ(shown, (std::vector<INT>{kDone, kWelcome, kDone}));
  // Once at the start, once on the way back and once on the way forward.
  EXPECT_EQ(std::count(m_Run.Events.begin(), m_Run.Events.end(), "201 setactive"), 3);
}

TEST_F(WizardTest, ASheetWithoutPagesOrWithAMissingTemplateOrNoWizardFailsWithMinusOne)
{
  PROPSHEETPAGEA page = {};
  page.dwSize = sizeof(page);
  page.pszTemplate = MAKEINTRESOURCEA(299);
  page.pfnDlgProc = PageProcedure;
  PROPSHEETHEADERA header = {};
  header.dwSize = sizeof(header);
  header.dwFlags = PSH_WIZARD97 | PSH_PROPSHEETPAGE;
  header.ppsp = &page;
  // Three causes are tried in turn: no pages, then a template that does not exist, then a valid
  // template without the wizard flag. The empty event list at the end shows that none of them
  // reached the page procedure.
  EXPECT_EQ(PropertySheetA(&header), -1);
  header.nPages = 1;
  EXPECT_EQ(PropertySheetA(&header), -1);
  page.pszTemplate = MAKEINTRESOURCEA(kWelcome);
  header.dwFlags = PSH_PROPSHEETPAGE;
  EXPECT_EQ(PropertySheetA(&header), -1);
  EXPECT_TRUE(m_Run.Events.empty());
}

} // namespace

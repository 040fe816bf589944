// Dialogs made from the test program's DIALOGEX templates, their modal loop, and the controls in them.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <win/commctrl.h>

namespace {

// Makes modal and modeless dialogs from two templates and checks their windows, focus, controls
// and results. The dialog procedure records what it sees in g_Log, which the fixture resets before
// each test and the tests read afterwards. The creation parameter steers WM_INITDIALOG: one value
// posts a quit message, another starts a worker thread, and others are just stored. The worker
// posts to the controls while the modal loop runs, and its click on OK ends the dialog. The test
// that starts the worker has to join it.
constexpr INT kChooseDialog = 100;
constexpr INT kPageDialog = 101;
// One to Three are consecutive because CheckRadioButton takes a range of IDs. Left and Right form
// a group of their own.
constexpr INT kRadioOne = 1001, kRadioTwo = 1002, kRadioThree = 1003, kRadioLeft = 1004, kRadioRight = 1005;
constexpr INT kCheck = 1006, kCombo = 1007, kLabel = 1008, kEdit = 1009, kProgress = 1010;
// This and the next value are creation parameters, not messages. They must differ from 0x1234, the
// default of Modeless(), which asks for nothing special.
constexpr UINT kPostQuitOnInit = 0x51;
constexpr UINT kStartWorkerOnInit = 0x99;

// What the dialog procedure saw; one test runs at a time.
struct DIALOG_LOG {
  LPARAM InitParameter = 0;
  std::vector<WPARAM> Commands;
  // Starts as true, so a test that expects false also fails when OK never arrived.
  bool OwnerEnabledInside = true;
  // Stays -1 until OK is handled; the bar's positions in these tests start at 0.
  LRESULT ProgressAtOk = -1;
  HWND Owner = nullptr;
};
DIALOG_LOG g_Log;
// Started in WM_INITDIALOG and joined by the test. A std::thread that is still joinable when it is
// destroyed or assigned to ends the program.
std::thread g_Worker;

// Moves the progress bar by posts, then presses OK; the modal loop dispatches all of it in order.
void PostProgressThenOk(HWND dialog)
{
  // Runs on the worker thread, so it posts to the controls and does not wait for the dialog's
  // thread to answer.
  HWND progress = GetDlgItem(dialog, kProgress);
  // Three steps of the default 10 bring the bar to 30, the value the OK handler should read.
  for (int i = 0; i < 3; i++) {
    PostMessageA(progress, PBM_STEPIT, 0, 0);
  }
  // Posted last, so the click is dispatched after the steps and finds the bar already moved.
  PostMessageA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
}

// TRUE means the message was handled and FALSE leaves it to the default dialog handling. The value
// returned here is not the answer to WM_NOTIFY, which needs DWLP_MSGRESULT.
INT_PTR CALLBACK ChooseProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
  switch (message) {
  case WM_INITDIALOG:
    g_Log.InitParameter = lParam;
    SetWindowLongPtrA(dialog, DWLP_USER, lParam);
    if (lParam == kPostQuitOnInit) {
      // Leaves the modal loop a quit message, with no EndDialog call. The exit code 7 must still
      // be there when the test reads the message again.
      PostQuitMessage(7);
    } else if (lParam == kStartWorkerOnInit) {
      // The worker may post before this message returns; its posts then wait in the queue for the
      // modal loop.
      g_Worker = std::thread(PostProgressThenOk, dialog);
    }
    return TRUE;
  case WM_COMMAND:
    g_Log.Commands.push_back(wParam);
    // wParam holds the control ID in its low word and the notification in its high word, so only a
    // click passes. The command was logged before this check, whatever control it came from.
    if (wParam == MAKEWPARAM(IDOK, BN_CLICKED)) {
      // Must be read before EndDialog, while the owner should still be disabled. A missing owner
      // is recorded as false too.
      g_Log.OwnerEnabledInside = g_Log.Owner != nullptr && IsWindowEnabled(g_Log.Owner);
      g_Log.ProgressAtOk = SendDlgItemMessageA(dialog, kProgress, PBM_GETPOS, 0, 0);
      EndDialog(dialog, 42);
    } else if (wParam == MAKEWPARAM(IDCANCEL, BN_CLICKED)) {
      EndDialog(dialog, IDCANCEL);
    }
    return TRUE;
  case WM_NOTIFY:
    // A code of 5 makes SendMessageA return 105 to the sender.
    SetWindowLongPtrA(dialog, DWLP_MSGRESULT, reinterpret_cast<LPNMHDR>(lParam)->code + 100);
    return TRUE;
  default:
    return FALSE;
  }
}

LRESULT CALLBACK OwnerProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
  return DefWindowProcA(hwnd, message, wParam, lParam);
}

class DialogTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Resets the log first; the owner is entered below, once its window exists.
    g_Log = DIALOG_LOG();
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = OwnerProcedure;
    windowClass.lpszClassName = "KvDialogOwner";
    // Extra bytes of its own where a dialog keeps its state: they must not be taken for one.
    windowClass.cbWndExtra = 64;
    RegisterClassA(&windowClass);
    m_Owner = CreateWindowExA(0, "KvDialogOwner", "owner", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(m_Owner, nullptr);
    g_Log.Owner = m_Owner;
  }
  void TearDown() override
  {
    // The windows go before the class, as a class cannot be unregistered while windows of it
    // exist. After a test with only modal dialogs, m_Dialog is still null here.
    DestroyWindow(m_Dialog);
    DestroyWindow(m_Owner);
    UnregisterClassA("KvDialogOwner", nullptr);
  }

  // Keeps the handle for Item(), Send() and TearDown(). A second call in one test would replace
  // it, and the first dialog would no longer be destroyed through it.
  HWND Modeless(INT id = kChooseDialog, LPARAM parameter = 0x1234)
  {
    m_Dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(id), m_Owner, ChooseProcedure, parameter);
    return m_Dialog;
  }
  HWND Item(INT id) const { return GetDlgItem(m_Dialog, id); }
  LRESULT Send(INT id, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
  {
    return SendDlgItemMessageA(m_Dialog, id, message, wParam, lParam);
  }
  // Returns at most 255 characters, as the buffer also holds the ending zero.
  static std::string Text(HWND window)
  {
    char text[256];
    GetWindowTextA(window, text, sizeof(text));
    return text;
  }

  HWND m_Owner = nullptr;
  HWND m_Dialog = nullptr;
};

TEST_F(DialogTest, TheTemplateMakesTheDialogAndItsItemsAtTheirPlacesAndInitGetsTheParameter)
{
  ASSERT_NE(Modeless(), nullptr);
  EXPECT_EQ(g_Log.InitParameter, 0x1234);
  EXPECT_EQ(GetWindowLongPtrA(m_Dialog, DWLP_USER), 0x1234);
  EXPECT_EQ(Text(m_Dialog), "Choose");
  EXPECT_EQ(GetParent(m_Dialog), m_Owner);
  // Not WS_VISIBLE in its template: a modeless dialog stays hidden until shown.
  EXPECT_FALSE(IsWindowVisible(m_Dialog));

  // 200 x 100 dialog units of the 8-point font are 300 x 162 pixels, centred on the 1024 x 768 screen.
  RECT dialog;
  ASSERT_TRUE(GetWindowRect(m_Dialog, &dialog));
  // The left edge comes to 362 and the top to 303.
  EXPECT_EQ(dialog.left, (1024 - 300) / 2);
  EXPECT_EQ(dialog.top, (768 - 162) / 2);
  // The sizes fit a base unit of 6 x 13 pixels: 200 * 6 / 4 = 300, and 100 * 13 / 8 = 162.5, cut
  // to 162.
  EXPECT_EQ(dialog.right - dialog.left, 300);
  EXPECT_EQ(dialog.bottom - dialog.top, 162);

  struct ITEM_CASE {
    INT Id;
    const char* Text;
    DWORD Type;
    RECT Place; // relative to the dialog
  } cases[] = {
      {IDOK, "OK", BS_DEFPUSHBUTTON, {15, 130, 90, 152}},
      {IDCANCEL, "Cancel", BS_PUSHBUTTON, {105, 130, 180, 152}},
      {kRadioTwo, "Two", BS_AUTORADIOBUTTON, {15, 32, 90, 48}},
      {kLabel, "Label", SS_LEFT, {150, 73, 270, 89}},
  };
  for (const ITEM_CASE& c : cases) {
    SCOPED_TRACE(c.Id);
    HWND item = Item(c.Id);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(GetDlgCtrlID(item), c.Id);
    EXPECT_EQ(GetParent(item), m_Dialog);
    EXPECT_EQ(Text(item), c.Text);
    // The low four bits hold the button type. SS_LEFT is 0, so for the label they must all be
    // clear.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrA(item, GWL_STYLE)) & 0xF, c.Type);
    RECT place;
    GetWindowRect(item, &place);
    // GetWindowRect answers in screen coordinates, so the dialog's corner is taken off before
    // comparing with the table.
    EXPECT_EQ(place.left - dialog.left, c.Place.left);
    EXPECT_EQ(place.top - dialog.top, c.Place.top);
    EXPECT_EQ(place.right - dialog.left, c.Place.right);
    EXPECT_EQ(place.bottom - dialog.top, c.Place.bottom);
  }
  EXPECT_EQ(Item(4242), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONTROL_ID_NOT_FOUND));
  // The first tab stop took the focus, as WM_INITDIALOG answered TRUE.
  EXPECT_EQ(GetFocus(), Item(IDOK));
}

TEST_F(DialogTest, AVisibleTemplateIsShownAtItsPlaceAndAMissingTemplateFails)
{
  ASSERT_NE(Modeless(kPageDialog), nullptr);
  EXPECT_TRUE(IsWindowVisible(m_Dialog));
  RECT place;
  GetWindowRect(m_Dialog, &place);
  // The 10-point font: 8 x 16 pixels per base unit.
  EXPECT_EQ(place.left, 20 * 8 / 4);
  // Horizontal units are quarters of the base width and vertical ones eighths of its height, which
  // puts the dialog at 40, 60.
  EXPECT_EQ(place.top, 30 * 16 / 8);

  EXPECT_EQ(CreateDialogParamA(nullptr, MAKEINTRESOURCEA(999), m_Owner, ChooseProcedure, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  // The modal call reports failure as -1, since 0 is what it returns when a quit message ends its
  // loop.
  EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(999), m_Owner, ChooseProcedure, 0), -1);
}

TEST_F(DialogTest, MessageResultAnswersNotificationsAndWindowLongsKeepTheirValues)
{
  ASSERT_NE(Modeless(), nullptr);
  // The fields are the sending window, its ID and the code. The procedure adds 100 to the code.
  NMHDR header = {Item(kCombo), static_cast<UINT_PTR>(kCombo), 5};
  EXPECT_EQ(SendMessageA(m_Dialog, WM_NOTIFY, kCombo, reinterpret_cast<LPARAM>(&header)), 105);
  // A message the procedure leaves to the default answers the default's value.
  EXPECT_EQ(SendMessageA(m_Dialog, WM_USER + 7, 0, 0), 0);

  // The setter returns the previous value, 0 for a new dialog.
  EXPECT_EQ(SetWindowLongPtrA(m_Dialog, GWLP_USERDATA, 77), 0);
  EXPECT_EQ(GetWindowLongPtrA(m_Dialog, GWLP_USERDATA), 77);
  // Zero could also be a stored value, so the error code is what tells a bad index apart.
  EXPECT_EQ(GetWindowLongPtrA(m_Dialog, 4096), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));

  // EndDialog is for dialogs only, whatever another window keeps in its extra bytes.
  for (INT offset = 0; offset + static_cast<INT>(sizeof(LONG_PTR)) <= 64; offset += sizeof(LONG_PTR)) {
    SetWindowLongPtrA(m_Owner, offset, 0x1234);
  }
  EXPECT_FALSE(EndDialog(m_Owner, 1));
}

TEST_F(DialogTest, AModalDialogDisablesItsOwnerAndEndsWithEndDialogsResultAfterAWorkersPosts)
{
  // Does not return until the dialog has ended. The worker is started from inside this call.
  const INT_PTR result =
      DialogBoxParamA(nullptr, MAKEINTRESOURCEA(kChooseDialog), m_Owner, ChooseProcedure, kStartWorkerOnInit);
  // Checked first because joining a thread that was never started throws.
  ASSERT_TRUE(g_Worker.joinable());
  g_Worker.join();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(g_Log.InitParameter, static_cast<LPARAM>(kStartWorkerOnInit));
  EXPECT_FALSE(g_Log.OwnerEnabledInside);
  EXPECT_EQ(g_Log.ProgressAtOk, 30);
  EXPECT_TRUE(IsWindowEnabled(m_Owner));
  // "#32770" is the system's dialog class; finding no such window with this title shows the dialog
  // was destroyed.
  EXPECT_EQ(FindWindowA("#32770", "Choose"), nullptr);
}

TEST_F(DialogTest, WmQuitEndsTheModalLoopAndIsPostedAgainForTheOuterLoop)
{
  // The result is 0 because EndDialog was not called.
  EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(kChooseDialog), m_Owner, ChooseProcedure, kPostQuitOnInit), 0);
  EXPECT_TRUE(IsWindowEnabled(m_Owner));
  EXPECT_EQ(FindWindowA("#32770", "Choose"), nullptr);
  MSG message;
  // Taking the message off the queue also keeps it from ending the modal loop of a later test on
  // this thread.
  ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(message.wParam, 7U);
}

TEST_F(DialogTest, AutoRadioButtonsCheckOnlyWithinTheirGroupAndDisabledButtonsIgnoreClicks)
{
  ASSERT_NE(Modeless(), nullptr);
  // Sets the starting state without clicks, so these two calls must add nothing to the command log
  // checked below.
  CheckRadioButton(m_Dialog, kRadioOne, kRadioThree, kRadioOne);
  CheckDlgButton(m_Dialog, kRadioLeft, BST_CHECKED);
  // Clears One in the same group but must leave Left alone, which is in the other.
  Send(kRadioTwo, BM_CLICK);
  EXPECT_EQ(IsDlgButtonChecked(m_Dialog, kRadioOne), static_cast<UINT>(BST_UNCHECKED));
  EXPECT_EQ(IsDlgButtonChecked(m_Dialog, kRadioTwo), static_cast<UINT>(BST_CHECKED));
  EXPECT_EQ(IsDlgButtonChecked(m_Dialog, kRadioLeft), static_cast<UINT>(BST_CHECKED));
  Send(kRadioRight, BM_CLICK);
  EXPECT_EQ(IsDlgButtonChecked(m_Dialog, kRadioLeft), static_cast<UINT>(BST_UNCHECKED));
  EXPECT_EQ(IsDlgButtonChecked(m_Dialog, kRadioTwo), static_cast<UINT>(BST_CHECKED));
  EXPECT_EQ(g_Log.Commands,
            (std::vector<WPARAM>{MAKEWPARAM(kRadioTwo, BN_CLICKED), MAKEWPARAM(kRadioRight, BN_CLICKED)}));

  Send(kCheck, BM_CLICK);
  EXPECT_EQ(IsDlgButtonChecked(m_Dialog, kCheck), static_cast<UINT>(BST_CHECKED));
  Send(kCheck, BM_CLICK);
  EXPECT_EQ(IsDlgButtonChecked(m_Dialog, kCheck), static_cast<UINT>(BST_UNCHECKED));

  // EnableWindow returns whether the window was disabled before: FALSE here, TRUE when it is
  // enabled again below.
  EXPECT_FALSE(EnableWindow(Item(kCheck), FALSE));
  EXPECT_FALSE(IsWindowEnabled(Item(kCheck)));
  // Drops the earlier clicks, so that the empty log speaks for the disabled button alone.
  g_Log.Commands.clear();
  Send(kCheck, BM_CLICK);
  EXPECT_EQ(IsDlgButtonChecked(m_Dialog, kCheck), static_cast<UINT>(BST_UNCHECKED));
  EXPECT_TRUE(g_Log.Commands.empty());
  EXPECT_TRUE(EnableWindow(Item(kCheck), TRUE));

  // A push button holds no check; BM_SETSTYLE makes it the default one.
  Send(IDCANCEL, BM_SETCHECK, BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(m_Dialog, IDCANCEL), static_cast<UINT>(BST_UNCHECKED));
  Send(IDCANCEL, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrA(Item(IDCANCEL), GWL_STYLE)) & BS_TYPEMASK,
            static_cast<DWORD>(BS_DEFPUSHBUTTON));
}

TEST_F(DialogTest, ASortedComboBoxInsertsInOrderAndKeepsEachItemsDataWithIt)
{
  ASSERT_NE(Modeless(), nullptr);
  EXPECT_EQ(Send(kCombo, CB_GETCURSEL), CB_ERR);
  const struct {
    const char* Text;
    LONG_PTR Data;
  } added[] = {{"English", 0x409}, {"Deutsch", 0x407}, {"espanol", 0x40A}, {"Cestina", 0x405}};
  // The index returned is the place at that moment. English goes in at 0 and ends at 2 after
  // Deutsch and Cestina are put before it, so its data has to move with it.
  for (const auto& item : added) {
    const LRESULT index = Send(kCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.Text));
    ASSERT_NE(index, CB_ERR);
    Send(kCombo, CB_SETITEMDATA, static_cast<WPARAM>(index), item.Data);
  }
  EXPECT_EQ(Send(kCombo, CB_GETCOUNT), 4);
  const char* sorted[] = {"Cestina", "Deutsch", "English", "espanol"};
  const LONG_PTR data[] = {0x405, 0x407, 0x409, 0x40A};
  for (int i = 0; i < 4; i++) {
    char text[32] = {};
    // The returned length leaves out the ending zero.
    EXPECT_EQ(Send(kCombo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text)), static_cast<LRESULT>(strlen(sorted[i])));
    EXPECT_STREQ(text, sorted[i]);
    EXPECT_EQ(Send(kCombo, CB_GETITEMDATA, i), data[i]);
  }
  // Starting at -1 searches from the top. The exact search ignores case but wants the whole text,
  // so "Engl" finds nothing.
  EXPECT_EQ(Send(kCombo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("ENGLISH")), 2);
  EXPECT_EQ(Send(kCombo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("Engl")), CB_ERR);
  EXPECT_EQ(Send(kCombo, CB_GETCURSEL), CB_ERR);
  // Selecting by string accepts a beginning, so "de" picks Deutsch at index 1.
  EXPECT_EQ(Send(kCombo, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("de")), 1);
  EXPECT_EQ(Send(kCombo, CB_GETCURSEL), 1);
  EXPECT_EQ(Text(Item(kCombo)), "Deutsch");
  // A failed search leaves the selection as it was, unlike the index out of range below, which
  // clears it.
  EXPECT_EQ(Send(kCombo, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("x")), CB_ERR);
  EXPECT_EQ(Send(kCombo, CB_GETCURSEL), 1);
  EXPECT_EQ(Send(kCombo, CB_SETCURSEL, 3), 3);
  EXPECT_EQ(Send(kCombo, CB_SETCURSEL, 9), CB_ERR);
  EXPECT_EQ(Send(kCombo, CB_GETCURSEL), CB_ERR);
  EXPECT_EQ(Send(kCombo, CB_GETITEMDATA, 9), CB_ERR);
}

TEST_F(DialogTest, AProgressStepPastTheMaximumStartsOverCarryingTheRest)
{
  ASSERT_NE(Modeless(), nullptr);
  // The range, step and position setters return the previous value, which here shows the defaults:
  // 0 to 100, step 10, position 0.
  EXPECT_EQ(Send(kProgress, PBM_SETRANGE, 0, MAKELPARAM(0, 240)), MAKELONG(0, 100));
  EXPECT_EQ(Send(kProgress, PBM_SETSTEP, 40), 10);
  EXPECT_EQ(Send(kProgress, PBM_SETPOS, 239), 0);
  // 239 + 40 = 279 passes 240: the bar starts over at 39, then goes on by its step.
  const LRESULT expected[] = {39, 79, 119, 159};
  for (LRESULT position : expected) {
    Send(kProgress, PBM_STEPIT);
    EXPECT_EQ(Send(kProgress, PBM_GETPOS), position);
  }
  Send(kProgress, PBM_SETPOS, 200);
  // Returns the position before the step. 200 + 40 is exactly the maximum and not past it, so the
  // bar stays at 240 and does not start over.
  EXPECT_EQ(Send(kProgress, PBM_STEPIT), 200);
  EXPECT_EQ(Send(kProgress, PBM_GETPOS), 240);
  // 500 is cut to the maximum; the 240 returned here is the old position.
  EXPECT_EQ(Send(kProgress, PBM_SETPOS, 500), 240);
  EXPECT_EQ(Send(kProgress, PBM_GETPOS), 240);
  // Unlike a step, a move by a delta stops at the limit: 240 - 300 gives 0.
  Send(kProgress, PBM_DELTAPOS, static_cast<WPARAM>(-300));
  EXPECT_EQ(Send(kProgress, PBM_GETPOS), 0);
  // The position 0 is below the new range and is pulled up to 10.
  EXPECT_EQ(Send(kProgress, PBM_SETRANGE32, 10, 20), MAKELONG(0, 240));
  EXPECT_EQ(Send(kProgress, PBM_GETPOS), 10);
  PBRANGE range = {};
  // FALSE asks for the upper limit as the return value; the structure receives both limits.
  EXPECT_EQ(Send(kProgress, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range)), 20);
  EXPECT_EQ(range.iLow, 10);
}

TEST_F(DialogTest, AReadOnlyEditHoldsAWholeLicenceTextAndItemTextsGoBothWays)
{
  ASSERT_NE(Modeless(), nullptr);
  EXPECT_NE(static_cast<DWORD>(GetWindowLongPtrA(Item(kEdit), GWL_STYLE)) & ES_READONLY, 0U);
  std::string licence;
  // Makes a text of 10290 characters, far longer than the few words in the other controls.
  for (int line = 0; line < 400; line++) {
    licence += "Line " + std::to_string(line) + " of the licence.\r\n";
  }
  ASSERT_TRUE(SetDlgItemTextA(m_Dialog, kEdit, licence.c_str()));
  EXPECT_EQ(GetWindowTextLengthA(Item(kEdit)), static_cast<INT>(licence.size()));
  // One more byte for the ending zero.
  std::vector<char> back(licence.size() + 1);
  EXPECT_EQ(GetDlgItemTextA(m_Dialog, kEdit, back.data(), static_cast<INT>(back.size())), licence.size());
  EXPECT_EQ(std::string(back.data()), licence);
  char small[5];
  // Five bytes hold four characters and the ending zero, so "Label" is cut.
  EXPECT_EQ(GetDlgItemTextA(m_Dialog, kLabel, small, sizeof(small)), 4U);
  EXPECT_STREQ(small, "Labe");
  // An unknown control must also empty the buffer, or "Labe" would be left in it.
  EXPECT_EQ(GetDlgItemTextA(m_Dialog, 4242, small, sizeof(small)), 0U);
  EXPECT_STREQ(small, "");
}

TEST_F(DialogTest, ShowMoveAndEnableChangeTheStateTheyReport)
{
  ASSERT_NE(Modeless(), nullptr);
  HWND label = Item(kLabel);
  // A child counts as visible only when its parents are too, so the label follows the hidden
  // dialog.
  EXPECT_TRUE(IsWindowVisible(label) == IsWindowVisible(m_Dialog));
  ShowWindow(m_Dialog, SW_SHOW);
  EXPECT_TRUE(IsWindowVisible(label));
  ShowWindow(label, SW_HIDE);
  EXPECT_FALSE(IsWindowVisible(label));
  ASSERT_TRUE(MoveWindow(m_Dialog, 10, 20, 300, 200, TRUE));
  // SWP_NOSIZE makes the two zeros for the size meaningless, and SWP_SHOWWINDOW undoes the hiding
  // above.
  ASSERT_TRUE(SetWindowPos(label, nullptr, 5, 6, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW));
  RECT place;
  GetWindowRect(label, &place);
  // The dialog is at 10, 20 and the label at 5, 6 inside it; nothing is added for a frame or
  // caption.
  EXPECT_EQ(place.left, 15);
  EXPECT_EQ(place.top, 26);
  // The template's width, 270 - 150, is kept.
  EXPECT_EQ(place.right - place.left, 120);
  EXPECT_TRUE(IsWindowVisible(label));
  // The label must hold the focus first, so that disabling it can be seen to take the focus away.
  SetFocus(label);
  EnableWindow(label, FALSE);
  EXPECT_EQ(GetFocus(), nullptr);
}

} // namespace

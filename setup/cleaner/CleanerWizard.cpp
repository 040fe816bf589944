// The Cleaner's Wizard97 sheet: welcome, selection of the groups, the wait until the devices are unplugged, the
// removal and the finish page.
#include <stdio.h>

#include <win/commctrl.h>
#include <win/prsht.h>
#include <win/wingdi.h>

#include "CleanerProgram.h"
#include "CleanerRemoval.h"
#include "CleanerSettings.h"
#include "SetupSheet.h"

namespace {

// Size of both the page table and the handle array in RunCleanerWizard, so a new page means
// raising it along with adding the row.
constexpr UINT kPageCount = 5;
constexpr UINT kPageTitleId = 1118;
// Serves both as the end of the wait page's progress bar and as the limit on search passes,
// because the bar's position is the pass counter.
constexpr int kWaitPasses = 60;
constexpr int kRemovalEnd = 200;
// Four steps of 50 fill the bar's range of 200.
constexpr int kRemovalStep = 50;

// The block the pages hand to the workers; program-wide, so that a search pass still running when the wizard is
// cancelled posts to a page that is gone without touching freed memory.
RemovalParams g_RemovalParams;
// The removal reported a device or package it could not remove.
bool g_RemovalFailed = false;

VOID SetText(HWND window, int control, UINT id)
{
  SetTableText(window, control, id, g_CleanerContext.text);
}

// The title font must exist by now; RunCleanerWizard creates it before the sheet and deletes it
// only after the sheet has closed.
VOID SetBoldText(HWND window, int control, UINT id)
{
  SetTableTextInFont(window, control, id, g_CleanerContext.text, g_RemovalParams.titleFont);
}

bool AnyGroupFound(const CleanerContext& context)
{
  return context.usbDevices || context.lanDevices || context.usbPackages || context.lanPackages;
}

// Copies the group flags as they stand when a worker starts, so after the selection page the
// worker sees the user's choice and not all that was found. titleFont is left alone, since the
// pages still use it.
VOID FillRemovalParams(HWND page)
{
  const CleanerContext& context = g_CleanerContext;
  RemovalParams& params = g_RemovalParams;
  params.page = page;
  params.usbClass = kDevClassUsb;
  params.makerClass = kMakerDeviceClass;
  params.netClass = kDevClassNet;
  params.removeUsbDevices = context.usbDevices;
  params.removeLanDevices = context.lanDevices;
  params.removeUsbPackages = context.usbPackages;
  params.removeLanPackages = context.lanPackages;
  params.isXp = context.isXp;
  params.isX64Workstation = context.isX64Workstation;
}

// A worker on the prepared block; false when it could not be started.
bool StartWorker(HWND page, LPTHREAD_START_ROUTINE worker)
{
  FillRemovalParams(page);
  const HANDLE thread = CreateThread(nullptr, 0, worker, &g_RemovalParams, 0, nullptr);
  // CreateThread reports failure with a null handle, not with INVALID_HANDLE_VALUE.
  if (thread == nullptr) {
    return false;
  }
  // Closing the handle does not stop the thread. Nobody waits on it: the worker reports its end by
  // posting a message to the page.
  CloseHandle(thread);
  return true;
}

// The page after the search for plugged-in devices of the chosen groups: the wait page while any is plugged in.
LONG_PTR PageAfterPluggedInSearch(bool skipUsbClass)
{
  return SearchPluggedInDevices(&g_CleanerContext, skipUsbClass) ? kCleanerWaitPage : kCleanerRemovalPage;
}

// The notifications every page answers alike; the pages ask no confirmation before the wizard closes.
bool AnswerCommonNotify(HWND page, const NMHDR* header, INT_PTR* answer)
{
  // PageFrame asks here first, so these codes do not reach a page's own notify function. The
  // answer 0 lets the page lose activation and the sheet cancel or finish.
  switch (header->code) {
  case PSN_QUERYCANCEL:
  case PSN_KILLACTIVE:
  case PSN_RESET:
  case PSN_WIZFINISH:
    *answer = AnswerNotify(page, 0);
    return true;
  default:
    return false;
  }
}

// Welcome (103): what was found, or that nothing was.
VOID InitWelcomePage(HWND page)
{
  // The buttons belong to the sheet, not to the page. The welcome page is the first one created,
  // so captions set here hold for the whole wizard.
  const HWND sheet = GetParent(page);
  SetText(sheet, IDCANCEL, 1114);
  SetText(sheet, ID_WIZNEXT, 1101);
  SetText(sheet, ID_WIZBACK, 1102);
  SetText(sheet, ID_WIZFINISH, 1103);
  SetBoldText(page, 1001, 1027);
  SetBoldText(page, 1026, 1119);
  if (AnyGroupFound(g_CleanerContext)) {
    SetText(page, 1002, 1028);
    SetText(page, 1003, 1029);
    SetText(page, 1004, 1046);
  } else {
    // Control 1026 received its bold text above, before the search result was looked at; a blank
    // replaces it when there is nothing to remove.
    SetDlgItemTextA(page, 1026, " ");
    SetDlgItemTextA(page, 1003, " ");
    SetText(page, 1002, 1055);
    SetText(page, 1004, 1061);
  }
}

INT_PTR WelcomeNotify(HWND page, const NMHDR* header)
{
  switch (header->code) {
  case PSN_SETACTIVE:
    // With no group found there is no Next, so the later pages can rely on at least one group
    // being set.
    SetSheetButtons(page, AnyGroupFound(g_CleanerContext) ? PSWIZB_NEXT : 0);
    CentreOnScreen(GetParent(page));
    SendDlgItemMessageA(GetParent(page), ID_WIZNEXT, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    return AnswerNotify(page, 0);
  case PSN_WIZNEXT:
    // In command line mode the selection page is skipped. The flags then keep their found values,
    // so every group found is treated as chosen.
    return AnswerNotify(page, g_CleanerContext.commandLineMode
                                  ? PageAfterPluggedInSearch(g_CleanerContext.isX64Workstation != 0)
                                  : kCleanerSelectionPage);
  default:
    return FALSE;
  }
}

// Selection (137): the four groups, each offered when it was found.
struct GROUP_BOX {
  int Control;
  UINT TextId;
  // Points to the context field behind the box. Before TakeGroups it says that the group was
  // found, afterwards that it was chosen.
  int CleanerContext::*Flag;
  // Marks the two package groups, whose boxes are hidden on Windows XP.
  bool Driver;
};
const GROUP_BOX kGroupBoxes[] = {
    {1033, 1042, &CleanerContext::usbDevices, false},
    {1038, 1041, &CleanerContext::usbPackages, true},
    {1039, 1044, &CleanerContext::lanDevices, false},
    {1040, 1043, &CleanerContext::lanPackages, true},
};

VOID InitSelectionPage(HWND page)
{
  SetText(page, 1013, 143);
  SetText(page, 1045, 1063);
  for (const GROUP_BOX& box : kGroupBoxes) {
    SetText(page, box.Control, box.TextId);
  }
}

// Runs each time the page becomes active, so going back to the welcome page and returning ticks
// all found groups again; ticks are stored only on Next.
VOID ShowGroups(HWND page)
{
  const CleanerContext& context = g_CleanerContext;
  for (const GROUP_BOX& box : kGroupBoxes) {
    const int found = context.*box.Flag;
    CheckDlgButton(page, box.Control, found ? BST_CHECKED : BST_UNCHECKED);
    EnableWindow(GetDlgItem(page, box.Control), found ? TRUE : FALSE);
    // Hiding a box does not clear its tick, so a package group found on XP still counts in
    // AnyGroupTicked and is kept by TakeGroups.
    if (box.Driver && context.isXp) {
      ShowWindow(GetDlgItem(page, box.Control), SW_HIDE);
    }
  }
  // Next can be offered without counting ticks: the welcome page lets the user through only when a
  // group was found, and each found group has just been ticked.
  SetSheetButtons(page, PSWIZB_BACK | PSWIZB_NEXT);
}

bool AnyGroupTicked(HWND page)
{
  for (const GROUP_BOX& box : kGroupBoxes) {
    if (IsDlgButtonChecked(page, box.Control) == BST_CHECKED) {
      return true;
    }
  }
  return false;
}

VOID TakeGroups(HWND page)
{
  for (const GROUP_BOX& box : kGroupBoxes) {
    // Overwrites the found flag with the choice. An unticked group becomes 0 and from then on
    // looks the same as one that was never found.
    g_CleanerContext.*box.Flag = IsDlgButtonChecked(page, box.Control) == BST_CHECKED ? 1 : 0;
  }
}

INT_PTR SelectionNotify(HWND page, const NMHDR* header)
{
  switch (header->code) {
  case PSN_SETACTIVE:
    ShowGroups(page);
    return AnswerNotify(page, 0);
  case PSN_WIZNEXT:
    // The choice must be stored first, because the search on the next line is given the context
    // that holds it.
    TakeGroups(page);
    return AnswerNotify(page, PageAfterPluggedInSearch(g_CleanerContext.isX64Workstation != 0));
  case PSN_WIZBACK:
    return AnswerNotify(page, 0);
  default:
    return FALSE;
  }
}

// Wait (138): a search pass at a time, at most 60, until no device of the chosen groups is plugged in.
VOID InitWaitPage(HWND page)
{
  SetText(page, 1041, 1030);
  SetText(page, 1046, 1063);
  SetText(page, 1047, 1064);
  SetText(page, 1049, 1065);
  // The countdown's first value, which has to agree with kWaitPasses.
  SetDlgItemTextA(page, 1048, "60");
  SendDlgItemMessageA(page, 1044, PBM_SETRANGE, 0, MAKELPARAM(0, kWaitPasses));
  SendDlgItemMessageA(page, 1044, PBM_SETSTEP, 1, 0);
}

// Drives the wait as a loop of messages: each finished pass arrives here and either starts the
// next one or leaves the page. The GUI thread is thus free to paint and answer between passes.
VOID OnSearchDone(HWND page, LPARAM stillConnected)
{
  CleanerContext& context = g_CleanerContext;
  context.stillConnected = stillConnected != 0 ? 1 : 0;
  // The position grows by one with each WM_KV_REMOVAL_STEP. At position 45 the label shows 60 - 45
  // = 15; at 60 the wait ends even if a device is still plugged in.
  const int position = static_cast<int>(SendDlgItemMessageA(page, 1044, PBM_GETPOS, 0, 0));
  char seconds[16];
  snprintf(seconds, sizeof(seconds), "%d", kWaitPasses - position);
  SetDlgItemTextA(page, 1048, seconds);
  if (context.stillConnected && position < kWaitPasses) {
    ShowWaitCursor(TRUE);
    // If the thread cannot be started, control falls through to PressNext with stillConnected
    // still 1, so WaitNotify goes to the finish page and skips the removal.
    if (StartWorker(page, SearchAktiveDeviceThreadProc)) {
      return;
    }
  }
  ShowWaitCursor(FALSE);
  PressNext(page);
}

INT_PTR WaitNotify(HWND page, const NMHDR* header)
{
  switch (header->code) {
  case PSN_SETACTIVE:
    SetSheetButtons(page, 0);
    // Starts the loop with a made-up result: lParam 1 means still connected, so OnSearchDone
    // starts the first real pass at position 0. Posting it lets the activation finish first.
    PostMessageA(page, WM_KV_SEARCH_DONE, 0, 1);
    return AnswerNotify(page, 0);
  case PSN_WIZNEXT:
    // Devices still plugged in when the wait ends lead straight to the finish page, and nothing is
    // removed.
    return AnswerNotify(page, g_CleanerContext.stillConnected ? kCleanerFinishPage : kCleanerRemovalPage);
  default:
    return FALSE;
  }
}

// Removal (109): the removal worker's steps.
VOID InitRemovalPage(HWND page)
{
  SendDlgItemMessageA(page, 1020, WM_SETFONT, reinterpret_cast<WPARAM>(g_RemovalParams.titleFont), TRUE);
  // Cancel belongs to the sheet, so it stays hidden on the finish page that follows.
  ShowWindow(GetDlgItem(GetParent(page), IDCANCEL), SW_HIDE);
  SetText(page, 1012, 144);
  SetText(page, 1036, 1120);
  SendDlgItemMessageA(page, 1035, PBM_SETRANGE, 0, MAKELPARAM(0, kRemovalEnd));
  SendDlgItemMessageA(page, 1035, PBM_SETSTEP, kRemovalStep, 0);
}

// Both flags must be set before PressNext, because the finish page reads them while it is being
// created. A result of 3 means that a restart is needed and that a step failed.
VOID OnRemovalDone(HWND page, LPARAM result)
{
  // The restart flag is only ever raised here; a result without the bit leaves an earlier value
  // standing.
  if ((result & kRemovalNeedsRestart) != 0) {
    g_CleanerContext.restart = 1;
  }
  g_RemovalFailed = (result & kRemovalStepFailed) != 0;
  ShowWaitCursor(FALSE);
  PressNext(page);
}

INT_PTR RemovalNotify(HWND page, const NMHDR* header)
{
  switch (header->code) {
  case PSN_SETACTIVE:
    // No buttons while the worker runs; the page is left through PressNext in OnRemovalDone.
    SetSheetButtons(page, 0);
    ShowWaitCursor(TRUE);
    if (!StartWorker(page, RemoveDeviceThreadProc)) {
      // Nothing was removed: the finish page says so.
      PostMessageA(page, WM_KV_REMOVAL_DONE, 0, kRemovalStepFailed);
    }
    return AnswerNotify(page, 0);
  case PSN_WIZNEXT:
    return AnswerNotify(page, kCleanerFinishPage);
  default:
    return FALSE;
  }
}

// Finish (102): what was removed, and the restart choice when one is needed.
constexpr int kRestartNow = 1015;
// Must stay below kRestartNow, as CheckRadioButton takes the two IDs as the first and last of a
// range.
constexpr int kRestartLater = 1014;

// A page's dialog is created when it is first shown, so the results of the wait and the removal
// are final by the time this runs.
VOID InitFinishPage(HWND page)
{
  const CleanerContext& context = g_CleanerContext;
  SetText(page, 1025, 1053);
  SetText(page, 1008, 1054);
  SetBoldText(page, 1023, 1120);
  const bool offerRestart = context.restart && !context.stillConnected;
  UINT result = 1052;
  // Only one text fits, so the order sets the priority: still connected, then failed, then
  // restart. With a failure and a needed restart, text 1128 appears and the restart choice is
  // offered below it all the same.
  if (context.stillConnected) {
    result = 142;
  } else if (g_RemovalFailed) {
    result = 1128;
  } else if (offerRestart) {
    result = 1062;
  }
  SetText(page, 1024, result);
  if (offerRestart) {
    SetText(page, kRestartNow, 1048);
    SetText(page, kRestartLater, 1049);
    // Restart now is preselected, which matches context.restart already being 1 if the user clicks
    // neither button.
    CheckRadioButton(page, kRestartLater, kRestartNow, kRestartNow);
  } else {
    ShowWindow(GetDlgItem(page, kRestartNow), SW_HIDE);
    ShowWindow(GetDlgItem(page, kRestartLater), SW_HIDE);
  }
}

INT_PTR FinishNotify(HWND page, const NMHDR* header)
{
  if (header->code != PSN_SETACTIVE) {
    return FALSE;
  }
  SetSheetButtons(page, PSWIZB_FINISH);
  return AnswerNotify(page, 0);
}

using PAGE_INIT = VOID (*)(HWND page);
using PAGE_NOTIFY = INT_PTR (*)(HWND page, const NMHDR* header);

// What every page procedure does: its set-up on WM_INITDIALOG and its answers to the notifications.
INT_PTR PageFrame(HWND page, UINT message, LPARAM lParam, PAGE_INIT init, PAGE_NOTIFY notify)
{
  if (message == WM_INITDIALOG) {
    init(page);
    return TRUE;
  }
  if (message != WM_NOTIFY) {
    return FALSE;
  }
  INT_PTR answer = FALSE;
  const auto* header = reinterpret_cast<const NMHDR*>(lParam);
  // The shared answers come first; only codes they do not cover go to the page's own function.
  return AnswerCommonNotify(page, header, &answer) ? answer : notify(page, header);
}

INT_PTR CALLBACK WelcomePageProc(HWND page, UINT message, WPARAM, LPARAM lParam)
{
  return PageFrame(page, message, lParam, InitWelcomePage, WelcomeNotify);
}

INT_PTR CALLBACK SelectionPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam)
{
  if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
    // Any button click on the page recounts the ticks, so Next goes away with the last tick and
    // comes back with the first.
    SetSheetButtons(page, AnyGroupTicked(page) ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_BACK);
    return TRUE;
  }
  return PageFrame(page, message, lParam, InitSelectionPage, SelectionNotify);
}

INT_PTR CALLBACK WaitPageProc(HWND page, UINT message, WPARAM, LPARAM lParam)
{
  switch (message) {
  case WM_KV_REMOVAL_STEP:
    SendDlgItemMessageA(page, 1044, PBM_STEPIT, 0, 0);
    return TRUE;
  case WM_KV_SEARCH_DONE:
    OnSearchDone(page, lParam);
    return TRUE;
  default:
    return PageFrame(page, message, lParam, InitWaitPage, WaitNotify);
  }
}

INT_PTR CALLBACK RemovalPageProc(HWND page, UINT message, WPARAM, LPARAM lParam)
{
  switch (message) {
  case WM_KV_REMOVAL_STEP:
    SendDlgItemMessageA(page, 1035, PBM_STEPIT, 0, 0);
    return TRUE;
  case WM_KV_REMOVAL_ALMOST_DONE:
    // One short of the end, so that the bar does not look full before WM_KV_REMOVAL_DONE arrives.
    SendDlgItemMessageA(page, 1035, PBM_SETPOS, kRemovalEnd - 1, 0);
    return TRUE;
  case WM_KV_REMOVAL_DONE:
    OnRemovalDone(page, lParam);
    return TRUE;
  default:
    return PageFrame(page, message, lParam, InitRemovalPage, RemovalNotify);
  }
}

INT_PTR CALLBACK FinishPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam)
{
  if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED &&
      (LOWORD(wParam) == kRestartNow || LOWORD(wParam) == kRestartLater)) {
    // The choice is stored at once with each click, so closing the page needs no further reading
    // of the buttons.
    g_CleanerContext.restart = LOWORD(wParam) == kRestartNow ? 1 : 0;
    return TRUE;
  }
  return PageFrame(page, message, lParam, InitFinishPage, FinishNotify);
}

int CALLBACK SheetCallback(HWND sheet, UINT message, LPARAM)
{
  if (message == PSCB_INITIALIZED) {
    g_CleanerContext.sheetWindow = sheet;
  }
  return 0;
}

struct PAGE {
  UINT Template;
  DLGPROC Procedure;
  bool Header;
};

} // namespace

// Builds the five pages and runs the sheet, returning only when it has closed. The route between
// pages is not fixed here: each page's answer to PSN_WIZNEXT names the next one, so selection,
// wait and removal can each be skipped. The result is PropertySheetA's own, negative on failure.
INT_PTR RunCleanerWizard(HINSTANCE instance)
{
  // The sheet opens on the first row, so the welcome page has to stay there.
  const PAGE pages[kPageCount] = {
      {kCleanerWelcomePage, WelcomePageProc, false}, {kCleanerSelectionPage, SelectionPageProc, true},
      {kCleanerWaitPage, WaitPageProc, true},        {kCleanerRemovalPage, RemovalPageProc, true},
      {kCleanerFinishPage, FinishPageProc, false},
  };
  // The texts the pages point to live as long as the sheet.
  char title[kLangTextSize];
  char headerTitle[kLangTextSize];
  char headerSubTitle[kLangTextSize];
  const LANGID language = g_CleanerContext.language;
  LoadLangString(g_CleanerStrings, kPageTitleId, title, language);
  LoadLangString(g_CleanerStrings, 1120, headerTitle, language);
  LoadLangString(g_CleanerStrings, 1053, headerSubTitle, language);
  // The block is cleared before the font is stored in it; the other way round would lose the
  // handle.
  g_RemovalParams = {};
  g_RemovalParams.titleFont = CreateTitleFont();
  g_RemovalFailed = false;
  HPROPSHEETPAGE handles[kPageCount];
  for (UINT i = 0; i < kPageCount; i++) {
    PROPSHEETPAGEA page = {};
    page.dwSize = sizeof(page);
    // Welcome and finish hide the header and show the watermark instead; the three inner pages
    // share one header title and subtitle.
    page.dwFlags = PSP_USETITLE | (pages[i].Header ? PSP_USEHEADERTITLE | PSP_USEHEADERSUBTITLE : PSP_HIDEHEADER);
    page.hInstance = instance;
    page.pszTemplate = MAKEINTRESOURCEA(pages[i].Template);
    page.pszTitle = title;
    page.pfnDlgProc = pages[i].Procedure;
    page.lParam = reinterpret_cast<LPARAM>(&g_RemovalParams);
    page.pszHeaderTitle = headerTitle;
    page.pszHeaderSubTitle = headerSubTitle;
    handles[i] = CreatePropertySheetPageA(&page);
  }
  PROPSHEETHEADERA header = {};
  header.dwSize = sizeof(header);
  header.dwFlags = PSH_WIZARD97 | PSH_WATERMARK | PSH_HEADER | PSH_USECALLBACK;
  header.hInstance = instance;
  header.nPages = kPageCount;
  header.phpage = handles;
  header.pfnCallback = SheetCallback;
  header.pszbmWatermark = MAKEINTRESOURCEA(kCleanerWatermarkBitmap);
  header.pszbmHeader = MAKEINTRESOURCEA(kCleanerHeaderBitmap);
  // PropertySheetA takes over the page handles and destroys them, so they are not freed here.
  const INT_PTR result = PropertySheetA(&header);
  DeleteObject(g_RemovalParams.titleFont);
  return result;
}

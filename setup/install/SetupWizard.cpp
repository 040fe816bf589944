// Install's Wizard97 sheet: welcome, licence, the two notices, progress and finish, and the cancel confirmation
// every page asks.
#include <stdlib.h>

#include <win/commctrl.h>
#include <win/prsht.h>
#include <win/wingdi.h>

#include "InstallDevices.h"
#include "InstallDriver.h"
#include "InstallFiles.h"
#include "InstallProgram.h"
#include "SetupFiles.h"
#include "SetupMessage.h"
#include "SetupServices.h"
#include "SetupSheet.h"

namespace {

constexpr UINT kPageCount = 6;
constexpr UINT kPageTitleId = 1113;

// The block every page gets as its lParam and the workers report through; the INF path lives beside it.
WorkerParams g_WorkerParams;
// Static because the worker thread reads it through the parameter block after StartWorker has
// returned; a local buffer would be gone by then.
char g_InfPath[MAX_PATH];

// The wizard buttons belong to the sheet, which is the parent window of each page.
HWND Sheet(HWND page)
{
  return GetParent(page);
}

// Relies on RunSetupWizard having created the title font before the sheet opens; the font is
// deleted only after the sheet has closed.
VOID SetBoldText(HWND page, int control, UINT id)
{
  SetLangText(page, control, id);
  SendDlgItemMessageA(page, control, WM_SETFONT, reinterpret_cast<WPARAM>(g_WorkerParams.titleFont), TRUE);
}

VOID ClearText(HWND page, int control)
{
  SetDlgItemTextA(page, control, "");
}

INT_PTR CALLBACK CancelDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
  switch (message) {
  case WM_INITDIALOG:
    SetLangText(dialog, 0, 1115);
    SetLangText(dialog, kCancelDialogText, 1114);
    SetLangText(dialog, IDYES, 1137);
    SetLangText(dialog, IDNO, 1138);
    return TRUE;
  case WM_COMMAND:
    // Only yes and no close the dialog. IDCANCEL, which Esc sends, goes unanswered, so the
    // question stays until it is decided.
    if (LOWORD(wParam) == IDYES || LOWORD(wParam) == IDNO) {
      EndDialog(dialog, LOWORD(wParam));
      return TRUE;
    }
    return FALSE;
  default:
    return FALSE;
  }
}

// The notifications every page answers alike; next and back are the dialog IDs Next and Back lead to (0: the
// neighbour in order). FALSE for the page's own notifications.
bool AnswerCommonNotify(HWND page, const NMHDR* header, LONG_PTR next, LONG_PTR back, INT_PTR* answer)
{
  switch (header->code) {
  case PSN_QUERYCANCEL: {
    // The sheet is the owner and is disabled while the question is open. The answer is inverted
    // because a TRUE result forbids the cancel: yes gives FALSE and lets the wizard close, no
    // gives TRUE and keeps it.
    const INT_PTR choice =
        DialogBoxParamA(g_SetupContext.instance, MAKEINTRESOURCEA(kCancelDialog), Sheet(page), CancelDialogProc, 0);
    *answer = AnswerNotify(page, choice == IDYES ? FALSE : TRUE);
    return true;
  }
  // Zero raises no objection to leaving the page, to the reset or to finishing.
  case PSN_KILLACTIVE:
  case PSN_RESET:
  case PSN_WIZFINISH:
    *answer = AnswerNotify(page, 0);
    return true;
  // A nonzero result is taken as the dialog ID of the page to jump to, while 0 means the next page
  // in the order of the sheet's array.
  case PSN_WIZNEXT:
    *answer = AnswerNotify(page, next);
    return true;
  case PSN_WIZBACK:
    *answer = AnswerNotify(page, back);
    return true;
  default:
    return false;
  }
}

// The page procedures share one frame: WM_NOTIFY's common part, then the page's own handling.
using PAGE_NOTIFY = INT_PTR (*)(HWND page, const NMHDR* header);

// The common answers come first, so a page's own function sees only what AnswerCommonNotify leaves
// over; the functions here pick PSN_SETACTIVE from that. A null function means the page has
// nothing of its own.
INT_PTR PageNotify(HWND page, LPARAM lParam, LONG_PTR next, LONG_PTR back, PAGE_NOTIFY own)
{
  const auto* header = reinterpret_cast<const NMHDR*>(lParam);
  INT_PTR answer = FALSE;
  if (AnswerCommonNotify(page, header, next, back, &answer)) {
    return answer;
  }
  return own != nullptr ? own(page, header) : FALSE;
}

// Welcome (102): the body explains what the setup will do or why it cannot run.
VOID InitWelcomePage(HWND page)
{
  const SetupContext& context = g_SetupContext;
  const HWND sheet = Sheet(page);
  // These buttons sit on the sheet, not on this page, so the texts set here serve the later pages
  // too.
  SetLangText(sheet, IDCANCEL, 1109);
  SetLangText(sheet, ID_WIZNEXT, 1106);
  SetLangText(sheet, ID_WIZBACK, 1107);
  SetLangText(sheet, ID_WIZFINISH, 1108);
  SetBoldText(page, 1001, 1030);
  SetBoldText(page, 1026, 1112);
  struct ROW {
    bool Matches;
    UINT Intro; // 0: empty
    UINT Body;
    UINT Advice;
    bool KeepsTitle;
  };
  // The first matching row wins, so the order is the priority. With a good USB driver, kvcapi
  // running and both INFs present, the second row applies and the third is not reached. Without a
  // good USB driver only the last row can match, and as it is unconditional one row always does.
  const ROW rows[] = {
      {context.usbDriverOk && context.foreignCapi, 0, 1119, 116, true},
      {context.usbDriverOk && context.kvcapiRunning, 0, context.isXp ? 1087u : 1096u, 1062, true},
      {context.usbDriverOk && context.infsPresent, 1031, 1032, 1033, true},
      {context.usbDriverOk != 0, 0, 1034, 1062, false},
      {true, 0, 1091, 1062, false},
  };
  for (const ROW& row : rows) {
    if (!row.Matches) {
      continue;
    }
    if (row.Intro != 0) {
      SetLangText(page, 1002, row.Intro);
    } else {
      ClearText(page, 1002);
    }
    SetLangText(page, 1203, row.Body);
    SetLangText(page, 1004, row.Advice);
    // The bold title was set above for all cases; the rows that report a missing precondition take
    // it away again.
    if (!row.KeepsTitle) {
      ClearText(page, 1001);
    }
    break;
  }
}

INT_PTR WelcomeNotify(HWND page, const NMHDR* header)
{
  if (header->code != PSN_SETACTIVE) {
    return FALSE;
  }
  const SetupContext& context = g_SetupContext;
  // The same flags that choose the text decide on Next. A foreign CAPI does not block the setup;
  // it only leads to another notice after the licence. With 0 neither Back nor Next is enabled and
  // cancelling remains.
  const bool canRun = context.infsPresent && context.usbDriverOk && !context.kvcapiRunning;
  SetSheetButtons(page, canRun ? PSWIZB_NEXT : 0);
  CentreOnScreen(Sheet(page));
  return AnswerNotify(page, 0);
}

INT_PTR CALLBACK WelcomePageProc(HWND page, UINT message, WPARAM, LPARAM lParam)
{
  switch (message) {
  case WM_INITDIALOG:
    InitWelcomePage(page);
    return TRUE;
  case WM_NOTIFY:
    return PageNotify(page, lParam, kLicencePage, 0, WelcomeNotify);
  default:
    return FALSE;
  }
}

// Licence (104): the licence text of the UI language beside the medium's setup folder.
LPCSTR LicencePrefix(LANGID language)
{
  // Only the primary language counts, so regional variants share a file: 0x0407 and 0x0C07 both
  // reduce to 7 and give "de_". Languages without a case of their own get the English text.
  switch (PRIMARYLANGID(language)) {
  case 5:
    return "cz_";
  case 7:
    return "de_";
  case 8:
    return "el_";
  case 10:
    return "es_";
  case 12:
    return "fr_";
  case 16:
    return "it_";
  default:
    return "en_";
  }
}

// The whole file as a zero-ended text the caller frees; nullptr when it cannot be opened, read or held.
char* ReadWholeFile(LPCSTR path)
{
  const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  char* text = nullptr;
  const DWORD size = GetFileSize(file, nullptr);
  if (size != INVALID_FILE_SIZE) {
    // One byte more than the file holds, for the closing zero. An empty file therefore gives an
    // empty text, not nullptr.
    text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
  }
  DWORD read = 0;
  // A read that delivers fewer bytes than the size reported is treated as a failure, so a cut
  // licence is not shown.
  if (text != nullptr && (!ReadFile(file, text, size, &read, nullptr) || read != size)) {
    free(text);
    text = nullptr;
  }
  if (text != nullptr) {
    text[size] = '\0';
  }
  CloseHandle(file);
  return text;
}

VOID InitLicencePage(HWND page)
{
  const SetupContext& context = g_SetupContext;
  SetLangText(page, 1040, 1133);
  SetLangText(page, 1041, 1132);
  char path[MAX_PATH];
  char* licence = nullptr;
  // From module folder D:\Kv in German this gives D:\Kv\..\eula\de_eula.txt, a folder beside the
  // module's own.
  if (FormatPath(path, "%s\\..\\eula\\%seula.txt", context.moduleFolder, LicencePrefix(context.language))) {
    licence = ReadWholeFile(path);
  }
  // Without a licence text there is nothing to accept, so the user is told and a quit message is
  // posted.
  if (licence == nullptr) {
    ShowMessage(kPageTitleId, 1034, MB_OK);
    PostQuitMessage(0);
    return;
  }
  SetDlgItemTextA(page, 1230, licence);
  // The control keeps its own copy of the text, so the buffer can go at once.
  free(licence);
  SetFocus(GetDlgItem(page, 1230));
}

INT_PTR LicenceNotify(HWND page, const NMHDR* header)
{
  if (header->code != PSN_SETACTIVE) {
    return FALSE;
  }
  // Each arrival on the page selects 1041 again and withholds Next, so someone who went back has
  // to accept anew. Setting the buttons by code sends no click, which is why the sheet's buttons
  // are set here as well.
  CheckRadioButton(page, 1040, 1041, 1041);
  SetSheetButtons(page, PSWIZB_BACK);
  return AnswerNotify(page, 0);
}

INT_PTR CALLBACK LicencePageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam)
{
  switch (message) {
  case WM_INITDIALOG:
    InitLicencePage(page);
    return TRUE;
  case WM_COMMAND:
    if (HIWORD(wParam) == BN_CLICKED && (LOWORD(wParam) == 1040 || LOWORD(wParam) == 1041)) {
      // Only 1040 opens the way forward; choosing 1041 afterwards closes it again.
      SetSheetButtons(page, LOWORD(wParam) == 1040 ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_BACK);
      return TRUE;
    }
    return FALSE;
  case WM_NOTIFY:
    // The fork of the wizard: a foreign CAPI leads to page 137, otherwise page 109 follows. Back
    // is 0 because the welcome page is the neighbour in order.
    return PageNotify(page, lParam, g_SetupContext.foreignCapi ? kCapiSupportPage : kNoticePage, 0, LicenceNotify);
  default:
    return FALSE;
  }
}

// Shared by both notice pages, which ask for nothing and so allow both directions at once.
INT_PTR BackAndNextNotify(HWND page, const NMHDR* header)
{
  if (header->code != PSN_SETACTIVE) {
    return FALSE;
  }
  SetSheetButtons(page, PSWIZB_BACK | PSWIZB_NEXT);
  return AnswerNotify(page, 0);
}

// Notice (109) before the drivers, and its CAPI-support kin (137).
INT_PTR CALLBACK NoticePageProc(HWND page, UINT message, WPARAM, LPARAM lParam)
{
  switch (message) {
  case WM_INITDIALOG:
    SetBoldText(page, 1025, 1112);
    SetLangText(page, 1024, 1080);
    if (g_SetupContext.isXp) {
      SetBoldText(page, 1027, 1127);
    } else {
      ClearText(page, 1027);
    }
    SetLangText(page, 1026, 1040);
    return TRUE;
  case WM_NOTIFY:
    // Both targets are named because the two notices are alternatives lying side by side in the
    // sheet: by order alone, Next would lead from 109 to 137.
    return PageNotify(page, lParam, kProgressPage, kLicencePage, BackAndNextNotify);
  default:
    return FALSE;
  }
}

INT_PTR CALLBACK CapiSupportPageProc(HWND page, UINT message, WPARAM, LPARAM lParam)
{
  switch (message) {
  case WM_INITDIALOG:
    SetBoldText(page, 1025, 1112);
    SetLangText(page, 1024, 1080);
    SetBoldText(page, 1027, 115);
    SetLangText(page, 1026, 116);
    return TRUE;
  case WM_NOTIFY:
    // By order alone, Back would lead to page 109, which this route has skipped.
    return PageNotify(page, lParam, kProgressPage, kLicencePage, BackAndNextNotify);
  default:
    return FALSE;
  }
}

// Progress (134): the kvcapi step (or the CAPI-support step), then the kvmpa step unless it is not needed.
VOID StartWorker(HWND page, LPCSTR infName, LPCSTR hardwareId, UINT doneMessage, UINT statusId,
                 LPTHREAD_START_ROUTINE worker)
{
  // One block serves both steps. The second step starts only from the handler of the first one's
  // done message, so a worker must not use the block after posting that message.
  WorkerParams& params = g_WorkerParams;
  params.page = page;
  // The INF files lie one folder above the module, where RunInstallation looked for them.
  FormatPath(g_InfPath, "%s\\..\\%s", g_SetupContext.moduleFolder, infName);
  params.infPath = g_InfPath;
  params.hardwareId = hardwareId;
  params.doneMessage = doneMessage;
  SetLangText(page, 1048, statusId);
  const HANDLE thread = CreateThread(nullptr, 0, worker, &params, 0, nullptr);
  if (thread == nullptr) {
    // A step that cannot start failed: the page goes on as after a worker's failure.
    PostMessageA(page, doneMessage, 0, kDriverStepFailed);
    return;
  }
  // This gives up the handle, not the thread; the worker runs on and its end is learned from
  // doneMessage.
  CloseHandle(thread);
}

VOID StartFirstStep(HWND page)
{
  ShowWaitCursor(TRUE);
  // The CAPI-support step reports straight to the last handler, so neither OnCapiStepDone nor the
  // kvmpa step runs on that route.
  if (g_SetupContext.foreignCapi) {
    StartWorker(page, "kvcapi.inf", "kvcapi", WM_KV_LAST_STEP_DONE, 117, InstallCapiSupportThreadProc);
  } else {
    StartWorker(page, "kvcapi.inf", "kvcapi", WM_KV_CAPI_STEP_DONE, 1206, InstallDriverThreadProc);
  }
}

VOID OnCapiStepDone(HWND page, LPARAM result)
{
  SetupContext& context = g_SetupContext;
  if (result == kDriverStepNeedsRestart) {
    context.rebootNeeded = 1;
  }
  // With kvcapi failed the kvmpa step is not tried. Its devices are removed again and the last
  // handler is called with a plain success, since capiFailed already carries the failure to the
  // finish page.
  if (result == kDriverStepFailed) {
    context.capiFailed = 1;
    // Joined with |= so that a restart already found necessary is not lost when the removal itself
    // needs none.
    context.rebootNeeded |= RemoveDevicesByHardwareId("kvcapi") ? 1 : 0;
    PostMessageA(page, WM_KV_LAST_STEP_DONE, 0, kDriverStepDone);
    return;
  }
  int denied = 0;
  // When this check succeeds there is nothing to install for kvmpa, and the last handler is called
  // at once.
  if (!checkService("kvmpa", TRUE, SERVICE_STOPPED, &denied)) {
    StartWorker(page, "kvmpa.inf", "kvmpa", WM_KV_LAST_STEP_DONE, 1007, InstallDriverThreadProc);
  } else {
    PostMessageA(page, WM_KV_LAST_STEP_DONE, 0, kDriverStepDone);
  }
}

VOID OnLastStepDone(HWND page, LPARAM result)
{
  SetupContext& context = g_SetupContext;
  // After a kvcapi failure the result says nothing about kvmpa, so it is neither evaluated nor
  // followed by a removal.
  if (!context.capiFailed) {
    if (result == kDriverStepNeedsRestart) {
      context.rebootNeeded = 1;
    }
    if (result == kDriverStepFailed) {
      context.wanFailed = 1;
    }
    // A failed kvmpa step takes back only the kvmpa devices; kvcapi stays installed and the finish
    // page reports the failure.
    if (context.wanFailed) {
      context.rebootNeeded |= RemoveDevicesByHardwareId("kvmpa") ? 1 : 0;
    }
  }
  ClearText(page, 1048);
  SendDlgItemMessageA(page, kProgressBar, PBM_SETPOS, kProgressEnd, 0);
  ShowWaitCursor(FALSE);
  // The page moves on by itself; the press arrives as PSN_WIZNEXT and PageNotify answers it with
  // the finish page.
  PressNext(page);
}

INT_PTR ProgressNotify(HWND page, const NMHDR* header)
{
  if (header->code != PSN_SETACTIVE) {
    return FALSE;
  }
  // Arriving on the page starts the work without a further click. The call returns at once because
  // the installing happens on the worker thread, which keeps the page able to repaint and receive
  // messages.
  StartFirstStep(page);
  return AnswerNotify(page, 0);
}

INT_PTR CALLBACK ProgressPageProc(HWND page, UINT message, WPARAM, LPARAM lParam)
{
  switch (message) {
  case WM_INITDIALOG:
    // From here on the drivers are being changed, so Cancel is hidden and Back and Next are
    // disabled. No later page shows Cancel again.
    ShowWindow(GetDlgItem(Sheet(page), IDCANCEL), SW_HIDE);
    SetSheetButtons(page, 0);
    SetLangText(page, 1024, 1083);
    ClearText(page, 1026);
    SetUpProgressBar(page);
    return TRUE;
  case WM_NOTIFY:
    return PageNotify(page, lParam, kFinishPage, 0, ProgressNotify);
  case WM_KV_PROGRESS_STEP:
    SendDlgItemMessageA(page, kProgressBar, PBM_STEPIT, 0, 0);
    return TRUE;
  case WM_KV_WORK_DONE:
    // Stops at 239 of 240; OnLastStepDone fills the last unit when all steps are over.
    SendDlgItemMessageA(page, kProgressBar, PBM_SETPOS, kProgressEnd - 1, 0);
    return TRUE;
  case WM_KV_STATUS_TEXT:
    // The worker sends only the string ID, so the text is loaded and set on the thread that owns
    // the page.
    SetLangText(page, 1048, static_cast<UINT>(lParam));
    return TRUE;
  case WM_KV_CAPI_STEP_DONE:
    OnCapiStepDone(page, lParam);
    return TRUE;
  case WM_KV_LAST_STEP_DONE:
    OnLastStepDone(page, lParam);
    return TRUE;
  default:
    return FALSE;
  }
}

// Finish (101): what was installed, and the restart choice when one is needed.
constexpr int kRestartNow = 1224;
constexpr int kRestartLater = 1205;

VOID InitFinishPage(HWND page)
{
  const SetupContext& context = g_SetupContext;
  // Also preselects the restart, so a user who just presses Finish gets one when it is needed.
  ShowRestartChoice(page, kRestartNow, kRestartLater, context.rebootNeeded);
  SetLangText(page, 1220, 1111);
  SetBoldText(page, 1011, 113);
  // Failure outranks the foreign CAPI: wanFailed with foreignCapi gives 1088, foreignCapi alone
  // 58113, and neither 1093.
  const UINT result = context.capiFailed || context.wanFailed ? 1088u : context.foreignCapi ? 58113u : 1093u;
  SetLangText(page, 1207, result);
  if (context.rebootNeeded) {
    SetLangText(page, 1229, 1082);
  } else {
    ClearText(page, 1229);
  }
  SetLangText(page, 1228, 1061);
}

INT_PTR FinishNotify(HWND page, const NMHDR* header)
{
  if (header->code != PSN_SETACTIVE) {
    return FALSE;
  }
  // Only Finish is offered, as going back would lead to the progress page and start the
  // installation again.
  SetSheetButtons(page, PSWIZB_FINISH);
  return AnswerNotify(page, 0);
}

INT_PTR CALLBACK FinishPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam)
{
  switch (message) {
  case WM_INITDIALOG:
    InitFinishPage(page);
    return TRUE;
  case WM_COMMAND:
    // The choice lands in rebootChosen, which RunInstallation passes on after the wizard has
    // closed.
    return TakeRestartChoice(wParam, kRestartNow, kRestartLater) ? TRUE : FALSE;
  case WM_NOTIFY:
    return PageNotify(page, lParam, 0, 0, FinishNotify);
  default:
    return FALSE;
  }
}

// Records the sheet's window while PropertySheetA is still running, since that call returns only
// after the sheet has closed.
int CALLBACK SheetCallback(HWND sheet, UINT message, LPARAM)
{
  if (message == PSCB_INITIALIZED) {
    g_SetupContext.sheetWindow = sheet;
  }
  return 0;
}

// One row per wizard page; the order of the rows is the neighbour order used when Next or Back
// answers 0.
struct PAGE {
  UINT Template;
  DLGPROC Procedure;
  UINT HeaderTitle; // 0: no header
  UINT HeaderSubTitle;
};

} // namespace

INT_PTR RunSetupWizard(HINSTANCE instance)
{
  const PAGE pages[kPageCount] = {
      {kWelcomePage, WelcomePageProc, 0, 0},         {kLicencePage, LicencePageProc, 1134, 1135},
      {kNoticePage, NoticePageProc, 1043, 1111},     {kCapiSupportPage, CapiSupportPageProc, 1043, 1111},
      {kProgressPage, ProgressPageProc, 1044, 1111}, {kFinishPage, FinishPageProc, 0, 0},
  };
  // The texts the pages point to live as long as the sheet.
  char title[kLangTextSize];
  char headerTitles[kPageCount][kLangTextSize];
  char headerSubTitles[kPageCount][kLangTextSize];
  LoadLangString(g_InstallStrings, kPageTitleId, title, g_SetupContext.language);
  // The reset comes before the font is created, or it would wipe the font handle.
  g_WorkerParams = {};
  g_WorkerParams.titleFont = CreateTitleFont();
  HPROPSHEETPAGE handles[kPageCount];
  for (UINT i = 0; i < kPageCount; i++) {
    PROPSHEETPAGEA page = {};
    page.dwSize = sizeof(page);
    page.dwFlags = PSP_USETITLE;
    page.hInstance = instance;
    page.pszTemplate = MAKEINTRESOURCEA(pages[i].Template);
    page.pszTitle = title;
    page.pfnDlgProc = pages[i].Procedure;
    page.lParam = reinterpret_cast<LPARAM>(&g_WorkerParams);
    if (pages[i].HeaderTitle == 0) {
      page.dwFlags |= PSP_HIDEHEADER;
    } else {
      page.dwFlags |= PSP_USEHEADERTITLE | PSP_USEHEADERSUBTITLE;
      LoadLangString(g_InstallStrings, pages[i].HeaderTitle, headerTitles[i], g_SetupContext.language);
      LoadLangString(g_InstallStrings, pages[i].HeaderSubTitle, headerSubTitles[i], g_SetupContext.language);
      page.pszHeaderTitle = headerTitles[i];
      page.pszHeaderSubTitle = headerSubTitles[i];
    }
    // The sheet takes over the page handles and destroys them, so they are not released here.
    handles[i] = CreatePropertySheetPageA(&page);
  }
  PROPSHEETHEADERA header = {};
  header.dwSize = sizeof(header);
  // In this wizard style the watermark appears on the pages that hide their header, here welcome
  // and finish, and the header bitmap on the others.
  header.dwFlags = PSH_WIZARD97 | PSH_WATERMARK | PSH_HEADER | PSH_USECALLBACK;
  header.hInstance = instance;
  header.nPages = kPageCount;
  header.nStartPage = 0;
  header.phpage = handles;
  header.pfnCallback = SheetCallback;
  header.pszbmWatermark = MAKEINTRESOURCEA(kWatermarkBitmap);
  header.pszbmHeader = MAKEINTRESOURCEA(kHeaderBitmap);
  const INT_PTR result = PropertySheetA(&header);
  // The sheet was modal, so the pages that used the font are gone by now.
  DeleteObject(g_WorkerParams.titleFont);
  return result;
}

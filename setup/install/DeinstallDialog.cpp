// Install's uninstall dialog (136): the uninstall worker's steps, its result and the restart choice.
#include <stdlib.h>

#include <win/commctrl.h>

#include "InstallDriver.h"
#include "InstallProgram.h"
#include "SetupLog.h"
#include "SetupSheet.h"

namespace {

constexpr int kCloseButton = IDCANCEL;
constexpr int kStatusLine = 1046;
constexpr int kResultLine = 1044;
constexpr int kProductLine = 1045;
constexpr int kRestartNow = 1214;
constexpr int kRestartLater = 1015;

VOID StartUninstall(HWND dialog)
{
  auto* params = static_cast<WorkerParams*>(calloc(1, sizeof(WorkerParams)));
  SetWindowLongPtrA(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(params));
  HANDLE thread = nullptr;
  if (params != nullptr) {
    params->page = dialog;
    thread = CreateThread(nullptr, 0, UninstallThreadProc, params, 0, nullptr);
  }
  if (thread == nullptr) {
    // Nothing was removed: the dialog ends as after a failed removal.
    PostMessageA(dialog, WM_KV_WORK_DONE, 0, 0);
    PostMessageA(dialog, WM_KV_UNINSTALL_DONE, 0, kUninstallStepFailed);
    return;
  }
  CloseHandle(thread);
}

VOID InitDialog(HWND dialog)
{
  const HWND close = GetDlgItem(dialog, kCloseButton);
  EnableWindow(close, FALSE);
  SetLangText(dialog, kCloseButton, 1108);
  SetDlgItemTextA(dialog, kStatusLine, "");
  SetDlgItemTextA(dialog, kResultLine, "");
  SetLangText(dialog, kProductLine, 1111);
  ShowRestartChoice(dialog, kRestartNow, kRestartLater, FALSE);
  SetUpProgressBar(dialog);
  ShowWaitCursor(TRUE);
  StartUninstall(dialog);
}

VOID OnWorkDone(HWND dialog)
{
  SendDlgItemMessageA(dialog, kProgressBar, PBM_SETPOS, kProgressEnd - 1, 0);
  EnableWindow(GetDlgItem(dialog, kCloseButton), TRUE);
  SetDlgItemTextA(dialog, kStatusLine, "");
  SetLangText(dialog, kResultLine, g_SetupContext.rebootNeeded ? 1089 : 1090);
}

VOID OnUninstallDone(HWND dialog, LPARAM result)
{
  SetupContext& context = g_SetupContext;
  if ((result & kUninstallNeedsRestart) != 0) {
    context.rebootNeeded = 1;
  }
  ShowWaitCursor(FALSE);
  free(reinterpret_cast<WorkerParams*>(GetWindowLongPtrA(dialog, DWLP_USER)));
  SetWindowLongPtrA(dialog, DWLP_USER, 0);
  if (context.rebootNeeded) {
    ShowRestartChoice(dialog, kRestartNow, kRestartLater, TRUE);
  }
  // What the worker could not remove is told, whatever the restart.
  const UINT resultId = (result & kUninstallStepFailed) != 0 ? 1140u : context.rebootNeeded ? 1089u : 1090u;
  SetLangText(dialog, kResultLine, resultId);
  ShortLogEntry("View_DeinstallDlg", "Option\r\n", context.text);
}

} // namespace

INT_PTR CALLBACK View_DeinstallDlg(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
  switch (message) {
  case WM_INITDIALOG:
    InitDialog(dialog);
    return TRUE;
  case WM_KV_PROGRESS_STEP:
    SendDlgItemMessageA(dialog, kProgressBar, PBM_STEPIT, 0, 0);
    return TRUE;
  case WM_KV_STATUS_TEXT:
    SetLangText(dialog, kStatusLine, static_cast<UINT>(lParam));
    return TRUE;
  case WM_KV_WORK_DONE:
    OnWorkDone(dialog);
    return TRUE;
  case WM_KV_UNINSTALL_DONE:
    OnUninstallDone(dialog, lParam);
    return TRUE;
  case WM_COMMAND:
    if (TakeRestartChoice(wParam, kRestartNow, kRestartLater)) {
      return TRUE;
    }
    if (LOWORD(wParam) == kCloseButton) {
      EndDialog(dialog, kCloseButton);
      return TRUE;
    }
    return FALSE;
  default:
    return FALSE;
  }
}

// Install's program record, the block its wizard pages hand to the worker threads, and the messages the workers
// post to the page that started them.
#pragma once

#include <windows.h>

#include "SetupLanguage.h"

struct SetupContext {
  HINSTANCE instance;
  int foreignCapi;
  char moduleFolder[MAX_PATH];
  char moduleName[MAX_PATH];
  char windowsFolder[MAX_PATH];
  int kvcapiRunning;
  int infsPresent;
  int rebootChosen;
  int usbDriverOk;
  int wanFailed;
  HWND sheetWindow;
  WORD language;
  int isXp; // NT 5.1 or 5.2: the systems without a driver store that a 64-bit Install meets
  int is64; // NT 6.0 or later on a native AMD64 processor
  int rebootNeeded;
  int capiFailed;
  char text[kLangTextSize];
};

// The one record of the program: written on the GUI thread, read by the workers.
extern SetupContext g_SetupContext;

// Sets isXp and is64 from the running system.
VOID SetSystemFlags(SetupContext* context);

struct WorkerParams {
  HFONT titleFont;
  LPCSTR infPath;
  LPCSTR hardwareId;
  UINT doneMessage;
  HWND page;
};

// Posted by the workers to WorkerParams::page.
constexpr UINT WM_KV_LAST_STEP_DONE = WM_USER + 500; // kvmpa or CAPI-support step; lParam a DRIVER_STEP_RESULT
constexpr UINT WM_KV_PROGRESS_STEP = WM_USER + 501;
constexpr UINT WM_KV_CAPI_STEP_DONE = WM_USER + 502; // lParam a DRIVER_STEP_RESULT
constexpr UINT WM_KV_WORK_DONE = WM_USER + 503;      // the progress bar to its end
constexpr UINT WM_KV_UNINSTALL_DONE = WM_USER + 504; // lParam the UNINSTALL_RESULT bits
constexpr UINT WM_KV_STATUS_TEXT = WM_USER + 507;    // lParam the string ID of the status line

enum DRIVER_STEP_RESULT : int {
  kDriverStepDone = 0,
  kDriverStepNeedsRestart = 1,
  kDriverStepFailed = 2,
};

// The uninstall's answer: a restart is needed, and a device, package, service, file or key was not removed.
constexpr LPARAM kUninstallNeedsRestart = 0x1;
constexpr LPARAM kUninstallStepFailed = 0x2;

// The workers' common steps: the full path of an INF (false when it would have 260 characters or more), a post
// to the page, and the end of a worker: WM_KV_WORK_DONE, a second for the page to show it, then doneMessage.
bool FullInfPath(LPCSTR path, LPSTR full, LPSTR* namePart = nullptr);
VOID PostToPage(const WorkerParams* params, UINT message, LPARAM lParam = 0);
VOID PostWorkDone(const WorkerParams* params, UINT doneMessage, LPARAM result);

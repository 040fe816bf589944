// The Cleaner's program record, the block its wizard pages hand to the worker threads, and the messages the
// workers post to the page that started them.
#pragma once

#include <windows.h>

#include "SetupLanguage.h"

constexpr size_t kOemInfNameCount = 3;

struct CleanerContext {
  HINSTANCE instance;
  int usbDevices;
  int usbConnected;
  int lanDevices;
  int lanConnected;
  int usbPackages;
  int lanPackages;
  int restart;
  WORD language;
  HWND sheetWindow;
  int isXp;
  int isWin2000;
  int isX64Workstation;
  int stillConnected;
  int commandLineMode;
  char systemFolder[MAX_PATH];
  char windowsFolder[MAX_PATH];
  char moduleFolder[MAX_PATH];
  // OEM INFs that devices of the Windows USB class name but %WINDIR%\inf lacks; the first empty one ends the list.
  char oemInfNames[kOemInfNameCount][MAX_PATH];
  char text[kLangTextSize];
};

// The one record of the program: the GUI thread writes it while no worker runs.
extern CleanerContext g_CleanerContext;

// Sets isXp, isWin2000 and isX64Workstation from the running system.
VOID SetCleanerSystemFlags(CleanerContext* context);

struct RemovalParams {
  HFONT titleFont;
  HWND page;
  GUID usbClass;
  GUID makerClass;
  GUID netClass;
  int removeUsbDevices;
  int removeLanDevices;
  int removeUsbPackages;
  int removeLanPackages;
  int isXp;
  int isX64Workstation;
};

// Posted by the workers to RemovalParams::page.
constexpr UINT WM_KV_REMOVAL_DONE = WM_USER + 500; // lParam the REMOVAL_RESULT bits
constexpr UINT WM_KV_REMOVAL_STEP = WM_USER + 501;
constexpr UINT WM_KV_REMOVAL_ALMOST_DONE = WM_USER + 502;
constexpr UINT WM_KV_SEARCH_DONE = WM_USER + 503; // lParam 1 when devices of the maker are still plugged in

// The removal's answer: a restart is needed, and a device or package was not removed.
constexpr LPARAM kRemovalNeedsRestart = 0x1;
constexpr LPARAM kRemovalStepFailed = 0x2;

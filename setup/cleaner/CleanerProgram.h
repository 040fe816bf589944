// The Cleaner's program: the flow on the hidden window and the five-page wizard.
#pragma once

#include <windows.h>

#include "CleanerContext.h"

constexpr UINT kCleanerWelcomePage = 103;
constexpr UINT kCleanerSelectionPage = 137;
constexpr UINT kCleanerWaitPage = 138;
constexpr UINT kCleanerRemovalPage = 109;
constexpr UINT kCleanerFinishPage = 102;
constexpr UINT kCleanerLanguageDialog = 119;
constexpr UINT kCleanerHeaderBitmap = 126;
constexpr UINT kCleanerWatermarkBitmap = 127;
constexpr UINT kCleanerIcon = 101;

// Whether the maker's devices of the chosen groups are plugged in (USB ones into usbConnected, LAN ones into
// lanConnected); the USB class is searched too unless skipUsbClass.
bool SearchPluggedInDevices(CleanerContext* context, bool skipUsbClass);
// Runs the five pages: the sheet's answer, 0 when the wizard was cancelled.
INT_PTR RunCleanerWizard(HINSTANCE instance);
// The detection, the wizard and RunOnce with the restart, run by the hidden window.
VOID RunCleaner(HWND window, CleanerContext* context);

// Install's program: the setup flow, its wizard with the six pages, the uninstall dialog and the dialogs' shared
// text helpers.
#pragma once

#include <windows.h>

#include "SetupContext.h"

// Dialog and control IDs of the resource script.
constexpr UINT kWelcomePage = 102;
constexpr UINT kLicencePage = 104;
constexpr UINT kNoticePage = 109;
constexpr UINT kCapiSupportPage = 137;
constexpr UINT kProgressPage = 134;
constexpr UINT kFinishPage = 101;
constexpr UINT kCancelDialog = 131;
constexpr UINT kUninstallDialog = 136;
constexpr UINT kLanguageDialog = 120;
constexpr UINT kWatermarkBitmap = 138;
constexpr UINT kHeaderBitmap = 146;
constexpr UINT kProgramIcon = 110;
constexpr int kCancelDialogText = 1000;
constexpr int kProgressBar = 1042;
constexpr int kProgressEnd = 240;
constexpr int kProgressStep = 40;

// Sets a control's text (control 0: the window's own) to string id of Install's table in the UI language,
// loaded through the context's text buffer.
VOID SetLangText(HWND window, int control, UINT id);
// Puts a progress bar at 0..240 with steps of 40.
VOID SetUpProgressBar(HWND window);
// The restart radio buttons: shown with "now" selected (rebootChosen set) when a restart is needed, else hidden.
VOID ShowRestartChoice(HWND window, int nowControl, int laterControl, BOOL needed);
// A click on one of them sets rebootChosen; false for any other command.
bool TakeRestartChoice(WPARAM command, int nowControl, int laterControl);

// The setup flow, run by the hidden main window.
VOID RunInstallation(HWND window, SetupContext* context);
// Builds the six pages and runs the sheet: its answer, 0 when the wizard was cancelled.
INT_PTR RunSetupWizard(HINSTANCE instance);
INT_PTR CALLBACK View_DeinstallDlg(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Install's file and registry work: the CAPI-support copies, the installed files the uninstall deletes, and the
// uninstaller's two registry keys.
#pragma once

#include <windows.h>

// Thread procedure; parameter a WorkerParams (infPath names a file in the folder the support files lie in).
// Copies the CAPI-support files and makes the Java bridges in the 32-bit system folder, then posts
// WM_KV_WORK_DONE and doneMessage: kDriverStepDone, or kDriverStepFailed when a copy failed.
DWORD WINAPI InstallCapiSupportThreadProc(LPVOID parameter);
// Deletes every file the setup installs; false when one of them is still there (it then goes at the next restart).
BOOL deleteInstalledFiles();

constexpr int kRegistryKeyCreate = 10;
constexpr int kRegistryKeyDelete = 20;
constexpr char kUninstallerName[] = "kvcapiremove.exe";
constexpr char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvel CAPI 2.0 Treiber";

// The uninstall entry of the system (HKLM\...\Uninstall\Korvel CAPI 2.0 Treiber) and the maker's key
// (HKLM\Software\Korvel\CAPI 2.0), created (kind 10) or deleted (kind 20). 1, or 0 when the key could not be
// created or an existing key could not be deleted.
int HandleUninstallRegistryKey(LPCSTR exeName, int kind);
int HandleSoftwareRegistryKey(LPCSTR exeName, int kind);

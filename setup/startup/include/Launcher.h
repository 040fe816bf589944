// startup, the launcher: starts the Cleaner built for the running Windows (amd64\Cleaner.exe on 64-bit Windows
// 6.0 or later, x86\Cleaner.exe everywhere else) with the UI language of its own command line, and waits for it.
#pragma once

#include <stddef.h>

#include <windows.h>

// Whether the OS version could be read (1) or not (0); *is64 is set when it could: Windows NT with a major
// version above 5 on a native AMD64 processor.
BOOL IsNative64BitWindows(BOOL* is64);

// The command text and current folder of the Cleaner beside the launcher's folder: the Cleaner by its full,
// quoted path ("<folder>\amd64\Cleaner.exe" 0x0407), so that it is found whatever the current folder is, and the
// language as "0x0" and its lower-case hexadecimal digits ("0x00" for none). False when either does not fit its
// buffer.
bool BuildCleanerCommand(LPCSTR folder, BOOL is64, LANGID language, LPSTR command, size_t commandSize,
                         LPSTR currentFolder, size_t currentFolderSize);

// Starts the command line (no application name, handles not inherited) in the current folder and waits without
// a time-out until it ends: 0, or the Windows error when it could not be started.
DWORD StartProcessAndWait(LPCSTR currentFolder, LPSTR commandLine);

// The launcher's run for its command line; its exit code, always 0.
int RunLauncher(LPCSTR commandLine);

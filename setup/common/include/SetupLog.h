// The setup log in %WINDIR%\Temp: header, five-line entries, end block, in the form of the program that runs
// (SetupProgram.h). Every block opens the file anew without sharing; a block that cannot be written is dropped.
// Every line is at most 259 characters: a longer one has its field cut, keeping its line end.
#pragma once

#include <windows.h>

constexpr size_t kLogLineLimit = 259;
constexpr size_t kOsDescriptionSize = 256;

// The log file's path; false when the Windows folder cannot be read or the path would pass 259 characters.
BOOL GetLogPath(LPSTR path, DWORD size);
// Deletes the program's log, as a run that starts a new one does.
VOID DeleteLog();

VOID WriteLogHeader(LPCSTR title, LPCSTR version);
VOID WriteCleanerLogHeader(LPCSTR title, LPCSTR appVersion, LPCSTR drvVersion);
VOID WriteLogEntry(LPCSTR caption, LPCSTR text, LPCSTR value, int errorNumber, BOOL quiet);
int ShortLogEntry(LPCSTR caption, LPCSTR text, LPCSTR value);
// The thread's last error with its system text: a box unless quiet or the code is 0, then the entry.
DWORD ReportError(LPCSTR caption, LPCSTR value, BOOL quiet);
VOID WriteLogEnd(LPCSTR name, LPCSTR title);

// The facts the OS text is made of, as the system reports them.
struct OS_FACTS {
  OSVERSIONINFOEXA Version;
  WORD Architecture; // PROCESSOR_ARCHITECTURE_* of the native system
  DWORD ProductType; // GetProductInfo's answer on 6.x
  BOOL ServerR2;     // GetSystemMetrics(SM_SERVERR2)
};
// "Microsoft Windows 7 Professional Service Pack 1 (build 7601), 64-bit" and its kin, at most 255 characters.
VOID DescribeOs(const OS_FACTS& facts, LPSTR text);
// The facts of the running system; false when its version cannot be read (the facts are then zero).
BOOL GetOsFacts(OS_FACTS* facts);
// The same for the running system; false (and the text for an unsupported system) when the version is unknown.
BOOL GetOsDescription(LPSTR text);

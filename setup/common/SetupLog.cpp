/*
 * Writes the setup log, a text file in the Temp folder below the Windows folder, named by the
 * current setup program. The public writers build a complete block of text first and pass it to
 * AppendBlock, which opens the file, appends and closes it again, so no handle stays open between
 * entries. Line and TextLine keep the fields within kLogLineLimit. ReportError adds the system's
 * error text and, if wanted, a message box.
 */
#include "SetupLog.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "SetupProgram.h"

namespace {

const char kSeparator[] = "/*-------------------------------------------------------------*/";
const char kNoSystemText[] = "keine Fehlerinformation\r\n";
const char kNoValue[] = "keine Info";

// Bytes of the form 10xxxxxx continue a character: with C3 BC and a cut at BC, the position moves
// back to C3. A position at the end of the text is returned unchanged.
size_t CharacterStart(const std::string& text, size_t at)
{
  // Back to the first byte of a UTF-8 sequence, so that a cut never splits a character.
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
    at--;
  }
  return at;
}

// head + field + end, the field cut so that the whole stays within the line limit.
std::string Line(const std::string& head, const std::string& field, const std::string& end)
{
  std::string kept = field;
  const size_t fixed = head.size() + end.size();
  if (fixed + kept.size() > kLogLineLimit) {
    // The field alone is shortened. If head and end already fill the limit, it is dropped whole,
    // as the subtraction would otherwise wrap around.
    kept.resize(fixed < kLogLineLimit ? CharacterStart(kept, kLogLineLimit - fixed) : 0);
  }
  return head + kept + end;
}

// A text that brings its own line end keeps it past the cut.
std::string TextLine(const std::string& head, const std::string& text)
{
  // System error texts end in CR LF. For "abc\r\n" the body is 3 characters, and the last two are
  // passed as the end, which is never cut. A text without its own line end gets none.
  const size_t body = text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0 ? text.size() - 2 : text.size();
  return Line(head, text.substr(0, body), text.substr(body));
}

std::string SeparatorBlock(LPCSTR title)
{
  return std::string(kSeparator) + "\r\n" + Line("\t\t", title, "\r\n") + kSeparator + "\r\n\r\n";
}

std::string TimeText()
{
  const time_t now = time(nullptr);
  const struct tm* local = now != static_cast<time_t>(-1) ? localtime(&now) : nullptr;
  const char* text = local != nullptr ? asctime(local) : nullptr;
  if (text == nullptr) {
    return "no Time\n";
  }
  // asctime gives, for example, "Wed Jan  2 02:03:55 1980" and a newline. The first 19 characters
  // end after the seconds, which drops the year and the newline.
  return std::string(text, strnlen(text, 19)) + " \n";
}

VOID AppendBlock(const std::string& block)
{
  char path[MAX_PATH];
  if (!GetLogPath(path, sizeof(path))) {
    return;
  }
  const DWORD saved = GetLastError();
  // The share mode is 0, so the open fails while another process holds the file, and the block is
  // then dropped without a report.
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_SYSTEM, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    // An existing file is opened with its pointer at the start, and without this move the block
    // would overwrite the oldest entries.
    SetFilePointer(file, 0, nullptr, FILE_END);
    DWORD written = 0;
    WriteFile(file, block.data(), static_cast<DWORD>(block.size()), &written, nullptr);
    CloseHandle(file);
  }
  // Logging never changes what the caller's next error report finds.
  SetLastError(saved);
}

std::string HeaderStart(LPCSTR title)
{
  char os[kOsDescriptionSize];
  GetOsDescription(os);
  const SETUP_PROGRAM& program = CurrentSetupProgram();
  return SeparatorBlock(title) + Line("Publisher:\t", kPublisherName, "\r\n") +
         Line("Programm:\t", program.ProgramName, "\r\n") + Line("OS:\t\t", os, "") + "\r\nStart:\t\t" + TimeText();
}

} // namespace

// The path must fit the caller's buffer and also stay below MAX_PATH, even when the buffer is
// larger.
BOOL GetLogPath(LPSTR path, DWORD size)
{
  char windows[MAX_PATH];
  const UINT length = GetWindowsDirectoryA(windows, sizeof(windows));
  if (length == 0 || length >= sizeof(windows)) {
    return FALSE;
  }
  const int written = snprintf(path, size, "%s\\%s\\%s", windows, "Temp", CurrentSetupProgram().LogName);
  return written > 0 && static_cast<size_t>(written) < size && static_cast<size_t>(written) < MAX_PATH;
}

VOID DeleteLog()
{
  char path[MAX_PATH];
  if (GetLogPath(path, sizeof(path))) {
    DeleteFileA(path);
  }
}

VOID WriteLogHeader(LPCSTR title, LPCSTR version)
{
  AppendBlock(HeaderStart(title) + Line("\r\nVersion:\t", version, "") + "\r\n\r\n");
}

VOID WriteCleanerLogHeader(LPCSTR title, LPCSTR appVersion, LPCSTR drvVersion)
{
  AppendBlock(HeaderStart(title) + Line("\r\nAppVersion:\t", appVersion, "") +
              Line("\r\nDrvVersion:\t", drvVersion, "") + "\r\n\r\n");
}

// Null texts are written as empty fields. The text should end in CR LF, because none is added and
// the error number would otherwise follow on the same line.
VOID WriteLogEntry(LPCSTR caption, LPCSTR text, LPCSTR value, int errorNumber, BOOL quiet)
{
  std::string block = Line("Funktion:\t", caption != nullptr ? caption : "", "\r\n");
  block += Line("Value:\t\t", value != nullptr ? value : "", "\r\n");
  block += TextLine("Error:\t\t", text != nullptr ? text : "");
  block += "Errornumber:\t" + std::to_string(errorNumber) + "\r\n";
  block += std::string("Quietly:\t") + (quiet ? "Ja" : "Nein") + "\r\n\r\n";
  AppendBlock(block);
}

// Logs with error number 0 and as quiet, so no GetLastError value is involved.
int ShortLogEntry(LPCSTR caption, LPCSTR text, LPCSTR value)
{
  WriteLogEntry(caption, text, value, 0, TRUE);
  return 0;
}

// Returns the error code that was current on entry and sets it again at the end, so the caller can
// still test it. The box appears only if the code is not 0 and quiet is not set; the log entry is
// written in either case.
DWORD ReportError(LPCSTR caption, LPCSTR value, BOOL quiet)
{
  // Read before any other call, since those below may overwrite it.
  const DWORD code = GetLastError();
  char systemText[MAX_PATH] = {};
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), systemText, sizeof(systemText), nullptr);
  const char* text = length != 0 ? systemText : kNoSystemText;
  std::string shownValue = value != nullptr ? value : kNoValue;
  if (shownValue.size() > MAX_PATH) {
    shownValue.resize(CharacterStart(shownValue, MAX_PATH));
  }
  if (code != 0 && !quiet) {
    MessageBoxA(nullptr, length != 0 ? systemText : shownValue.c_str(), caption, MB_TOPMOST | MB_ICONINFORMATION);
  }
  WriteLogEntry(caption, text, shownValue.c_str(), static_cast<int>(code), quiet);
  SetLastError(code);
  return code;
}

VOID WriteLogEnd(LPCSTR name, LPCSTR title)
{
  AppendBlock(Line("Ende:\t\t", name, "\r\n") + "\r\n" + SeparatorBlock(title));
}

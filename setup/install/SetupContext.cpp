/*
 * Holds the one state block that setup and uninstall share, derives its system flags, and lets
 * worker threads report to a dialog by posted messages, so that they never touch its controls.
 */
#include "SetupContext.h"

#include "SetupLog.h"

namespace {

constexpr DWORD kDoneDelayMilliseconds = 1000;

} // namespace

SetupContext g_SetupContext;

VOID SetSystemFlags(SetupContext* context)
{
  OS_FACTS facts;
  const bool known = GetOsFacts(&facts) != FALSE;
  const OSVERSIONINFOEXA& version = facts.Version;
  // Versions 5.1 and 5.2 both count as XP; when the facts are unknown, both flags stay off.
  context->isXp = known && version.dwMajorVersion == 5 && (version.dwMinorVersion == 1 || version.dwMinorVersion == 2);
  context->is64 = known && version.dwMajorVersion >= 6 && facts.Architecture == PROCESSOR_ARCHITECTURE_AMD64;
}

bool FullInfPath(LPCSTR path, LPSTR full, LPSTR* namePart)
{
  const DWORD length = GetFullPathNameA(path, MAX_PATH, full, namePart);
  if (length == 0 || length >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

VOID PostToPage(const WorkerParams* params, UINT message, LPARAM lParam)
{
  PostMessageA(params->page, message, 0, lParam);
}

VOID PostWorkDone(const WorkerParams* params, UINT doneMessage, LPARAM result)
{
  PostToPage(params, WM_KV_WORK_DONE);
  // Keeps the page's work-done state visible for a second before the result moves it on.
  Sleep(kDoneDelayMilliseconds);
  PostToPage(params, doneMessage, result);
}

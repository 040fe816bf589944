/*
 * Holds the single context that the Cleaner's start-up, window and removal code share, and sets
 * its Windows version flags.
 */
#include "CleanerContext.h"

#include "SetupLog.h"

CleanerContext g_CleanerContext;

VOID SetCleanerSystemFlags(CleanerContext* context)
{
  OS_FACTS facts;
  const bool known = GetOsFacts(&facts) != FALSE;
  const OSVERSIONINFOEXA& version = facts.Version;
  // Testing known first keeps all three flags false when the query fails.
  context->isXp = known && version.dwMajorVersion == 5 && version.dwMinorVersion == 1;
  context->isWin2000 = known && version.dwMajorVersion == 5 && version.dwMinorVersion == 0;
  context->isX64Workstation = known && version.dwMajorVersion == 6 && version.wProductType == VER_NT_WORKSTATION &&
                              facts.Architecture == PROCESSOR_ARCHITECTURE_AMD64;
}

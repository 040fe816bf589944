/*
 * Describes the two setup programs and holds the process-wide choice of program and language.
 * Until the setters are called, readers get the install program and English.
 */
#include "SetupProgram.h"

#include <atomic>

const SETUP_PROGRAM kInstallProgram = {SETUP_PROGRAM_KIND::Install, "kvCapi.log", "Korvel CAPI 2.0 Treiber",
                                       &g_InstallStrings};
const SETUP_PROGRAM kCleanerProgram = {SETUP_PROGRAM_KIND::Cleaner, "kvUsbCleaner.log", "Korvel USB Cleaner",
                                       &g_CleanerStrings};

namespace {

std::atomic<const SETUP_PROGRAM*> g_Program{&kInstallProgram};
std::atomic<LANGID> g_Language{kLangEnglish};

} // namespace

// Only the address is kept, so the object must outlive later calls of CurrentSetupProgram, as the
// two constants above do.
void SelectSetupProgram(const SETUP_PROGRAM& program)
{
  g_Program.store(&program);
}

const SETUP_PROGRAM& CurrentSetupProgram()
{
  return *g_Program.load();
}

void SetSetupLanguage(LANGID language)
{
  g_Language.store(language);
}

LANGID SetupLanguage()
{
  return g_Language.load();
}

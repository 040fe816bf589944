// Which setup program runs (Install or the Cleaner) and in which UI language: the one source from which the
// shared routines take the log's file name, the program name of the log header, the header's form, the captions
// that differ between the two, and the string table of the message boxes.
#pragma once

#include <windows.h>

#include "SetupLanguage.h"

enum class SETUP_PROGRAM_KIND { Install, Cleaner };

struct SETUP_PROGRAM {
  SETUP_PROGRAM_KIND Kind;
  LPCSTR LogName;
  LPCSTR ProgramName;
  const STRING_TABLE* Strings;
};

extern const SETUP_PROGRAM kInstallProgram;
extern const SETUP_PROGRAM kCleanerProgram;

// Chosen by the program's WinMain before its first log block; Install until then.
void SelectSetupProgram(const SETUP_PROGRAM& program);
const SETUP_PROGRAM& CurrentSetupProgram();
void SetSetupLanguage(LANGID language);
LANGID SetupLanguage();

constexpr LPCSTR kPublisherName = "Korvel GmbH & Co.KG";
// The maker's web address, named by the uninstall entries.
constexpr LPCSTR kMakerWebAddress = "https://www.korvel.example/";

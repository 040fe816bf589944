// The language dialog of Install (120) and of the Cleaner (119): a sorted drop-down list of language names with
// their item data, one of them preselected, in the program's string table and its current UI language.
#pragma once

#include <stddef.h>

#include <windows.h>

#include "SetupLanguage.h"

struct LANGUAGE_DIALOG {
  UINT TemplateId;
  UINT CaptionId;
  int LabelControl;
  UINT LabelId;
  UINT OkTextId;
  UINT CancelTextId;
  int ListControl;
  const LANGUAGE_ENTRY* Entries;
  size_t EntryCount;
  UINT PreselectedNameId;             // a name the list may not hold: then nothing is selected
  LANGID (*LanguageOf)(int itemData); // kNoSelection when no entry is selected
};

// Shows the dialog: IDOK with the chosen language in language, IDCANCEL when the user cancelled, or -1 when the
// dialog could not be made.
INT_PTR ShowLanguageDialog(HINSTANCE instance, const LANGUAGE_DIALOG& dialog, LANGID* language);

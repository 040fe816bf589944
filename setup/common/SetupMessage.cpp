/*
 * Shows a message box whose caption and text come from the current program's string table in the
 * setup language, and returns the button pressed.
 */
#include "SetupMessage.h"

#include "SetupProgram.h"

int ShowMessage(UINT captionId, UINT textId, UINT type)
{
  const SETUP_PROGRAM& program = CurrentSetupProgram();
  char caption[kLangTextSize];
  char text[kLangTextSize];
  LoadLangString(*program.Strings, captionId, caption, SetupLanguage());
  LoadLangString(*program.Strings, textId, text, SetupLanguage());
  return MessageBoxA(nullptr, text, caption, type);
}

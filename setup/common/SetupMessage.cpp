#include "SetupMessage.h"

#include <string>

#include "SetupProgram.h"

namespace {

constexpr UINT kButtonsMask = 0x0000000FU;
constexpr UINT kDefaultButtonMask = 0x00000F00U;

int DefaultButton(UINT type) {
  const bool second = (type & kDefaultButtonMask) == MB_DEFBUTTON2;
  switch (type & kButtonsMask) {
    case MB_OKCANCEL: return second ? IDCANCEL : IDOK;
    case MB_YESNO: return second ? IDNO : IDYES;
  }
  return IDOK;
}

}  // namespace

int SetupMessageBox(LPCSTR text, LPCSTR caption, UINT type) {
  const std::string line = std::string("MessageBox: ") + (caption != nullptr ? caption : "") + " | " +
                           (text != nullptr ? text : "") + "\n";
  OutputDebugStringA(line.c_str());
  return DefaultButton(type);
}

int ShowMessage(UINT captionId, UINT textId, UINT type) {
  const SETUP_PROGRAM& program = CurrentSetupProgram();
  char caption[kLangTextSize];
  char text[kLangTextSize];
  LoadLangString(*program.Strings, captionId, caption, SetupLanguage());
  LoadLangString(*program.Strings, textId, text, SetupLanguage());
  return SetupMessageBox(text, caption, type);
}

/*
 * Shows a modal dialog in which the user picks a language from a combo box. ShowLanguageDialog
 * keeps a LANGUAGE_CHOICE on its stack and passes its address to the dialog procedure, which
 * stores it in DWLP_USER, fills the controls from the string table and writes the chosen language
 * back on OK. The pointer stays valid because DialogBoxParamA returns only after the dialog has
 * closed.
 */
#include "SetupLanguageDialog.h"

#include "SetupProgram.h"

namespace {

struct LANGUAGE_CHOICE {
  const LANGUAGE_DIALOG* Dialog;
  LANGID Language;
};

// Control 0 stands for the window itself, so the text becomes its caption.
VOID SetLoadedText(HWND window, int control, UINT id)
{
  char text[kLangTextSize];
  LoadLangString(*CurrentSetupProgram().Strings, id, text, SetupLanguage());
  if (control == 0) {
    SetWindowTextA(window, text);
  } else {
    SetDlgItemTextA(window, control, text);
  }
}

VOID FillList(HWND window, const LANGUAGE_DIALOG& dialog)
{
  const HWND list = GetDlgItem(window, dialog.ListControl);
  char name[kLangTextSize];
  for (size_t i = 0; i < dialog.EntryCount; i++) {
    LoadLangString(*CurrentSetupProgram().Strings, dialog.Entries[i].NameId, name, SetupLanguage());
    // The item data is attached through the returned index and not through i, because a sorted
    // list may insert the entry elsewhere.
    const LRESULT index = SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
    SendMessageA(list, CB_SETITEMDATA, index, dialog.Entries[i].ItemData);
  }
  // The entry to preselect is found by its loaded text, since its position is not known in
  // advance. Without a match nothing is selected.
  LoadLangString(*CurrentSetupProgram().Strings, dialog.PreselectedNameId, name, SetupLanguage());
  const LRESULT preselected =
      SendMessageA(list, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(name));
  if (preselected != CB_ERR) {
    SendMessageA(list, CB_SETCURSEL, preselected, 0);
  }
}

// An empty selection is passed on as kNoSelection, so the dialog's own LanguageOf decides which
// language that means.
LANGID ChosenLanguage(HWND window, const LANGUAGE_DIALOG& dialog)
{
  const LRESULT selected = SendDlgItemMessageA(window, dialog.ListControl, CB_GETCURSEL, 0, 0);
  const int itemData =
      selected == CB_ERR
          ? kNoSelection
          : static_cast<int>(SendDlgItemMessageA(window, dialog.ListControl, CB_GETITEMDATA, selected, 0));
  return dialog.LanguageOf(itemData);
}

INT_PTR CALLBACK LanguageDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
  // This is null for messages that arrive before WM_INITDIALOG, so it may be used only in the
  // branches after it.
  auto* choice = reinterpret_cast<LANGUAGE_CHOICE*>(GetWindowLongPtrA(window, DWLP_USER));
  switch (message) {
  case WM_INITDIALOG: {
    SetWindowLongPtrA(window, DWLP_USER, lParam);
    const LANGUAGE_DIALOG& dialog = *reinterpret_cast<LANGUAGE_CHOICE*>(lParam)->Dialog;
    SetLoadedText(window, 0, dialog.CaptionId);
    SetLoadedText(window, dialog.LabelControl, dialog.LabelId);
    SetLoadedText(window, IDOK, dialog.OkTextId);
    SetLoadedText(window, IDCANCEL, dialog.CancelTextId);
    FillList(window, dialog);
    return TRUE;
  }
  case WM_COMMAND:
    if (LOWORD(wParam) == IDOK) {
      choice->Language = ChosenLanguage(window, *choice->Dialog);
      EndDialog(window, IDOK);
      return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL) {
      EndDialog(window, IDCANCEL);
      return TRUE;
    }
    return FALSE;
  default:
    return FALSE;
  }
}

} // namespace

// The language is written only when the user confirms with OK. On cancel or failure the caller's
// value stays.
INT_PTR ShowLanguageDialog(HINSTANCE instance, const LANGUAGE_DIALOG& dialog, LANGID* language)
{
  LANGUAGE_CHOICE choice = {&dialog, 0};
  const INT_PTR result = DialogBoxParamA(instance, MAKEINTRESOURCEA(dialog.TemplateId), nullptr, LanguageDialogProc,
                                         reinterpret_cast<LPARAM>(&choice));
  if (result == IDOK) {
    *language = choice.Language;
  }
  return result;
}

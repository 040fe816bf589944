// What comctl32's property sheets take from user32's dialogs.
#pragma once

#include <functional>
#include <string>

#include <windows.h>

// The modal loop of dialog boxes and sheets: the owner is disabled while the loop dispatches every message of the
// thread (so that workers' posts to other windows arrive), until `ended` answers true. WM_QUIT ends it too and is
// posted again for the outer loop; then the answer is false.
bool RunModalLoop(HWND owner, const std::function<bool()>& ended);

// Shows a dialog of the dialog class and runs the modal loop until EndDialog (its result), WM_QUIT (0, the quit
// posted again) or its destruction (0); the dialog is destroyed at the end.
INT_PTR RunModalDialog(HWND dialog, HWND owner);

// The resource name of the template a dialog was made from ("131"); empty for a dialog made without one.
std::string DialogTemplateName(HWND dialog);

// The size in pixels of a dialog made from the template; false when the module has no such template.
bool DialogTemplateSize(HINSTANCE instance, LPCSTR name, LONG* width, LONG* height);

// The controls of dialogs: window procedures of the system classes. A control keeps its state in an object whose
// pointer is its first window extra value, made at WM_NCCREATE and freed at WM_NCDESTROY; its procedure runs on
// the owner thread only, as every window procedure does.
#pragma once

#include <string>

#include <windows.h>

LRESULT CALLBACK ButtonProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK StaticProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK EditProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK ComboBoxProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK ProgressProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

constexpr INT kControlExtra = sizeof(LONG_PTR);

// WM_SETFONT and WM_GETFONT of controls and dialogs: the font is kept with the window.
LRESULT FontMessage(HWND window, UINT message, WPARAM wParam);

// The control's state object, made on WM_NCCREATE; NULL before it and after WM_NCDESTROY.
template <typename STATE>
STATE* ControlState(HWND window, UINT message)
{
  if (message == WM_NCCREATE) {
    SetWindowLongPtrA(window, 0, reinterpret_cast<LONG_PTR>(new STATE()));
  }
  return reinterpret_cast<STATE*>(GetWindowLongPtrA(window, 0));
}

// What every control with a state answers alike: WM_NCDESTROY frees the state, WM_SETFONT and WM_GETFONT keep
// the font. False for any other message.
template <typename STATE>
bool CommonControlMessage(HWND window, UINT message, WPARAM wParam, STATE* state, LRESULT* result)
{
  switch (message) {
  case WM_NCDESTROY:
    SetWindowLongPtrA(window, 0, 0);
    delete state;
    *result = 0;
    return true;
  case WM_SETFONT:
  case WM_GETFONT:
    *result = FontMessage(window, message, wParam);
    return true;
  default:
    return false;
  }
}

// WM_COMMAND with the control's ID and the notification code, sent to its parent.
void NotifyParent(HWND control, WORD code);

// What the robot's dump says of a control beyond its ID and kind, read from its state while its thread waits
// (never through messages, which a waiting thread would not answer).
// " checked" or " indeterminate" for a check or radio button that is; "" otherwise.
std::string ButtonDescription(HWND button);
// The selection's text and the items in list order, with their data where it is set:
// ` "English" of "Deutsch"=1031, "English"=1033`; `"" of ...` with nothing selected.
std::string ComboDescription(HWND combo);
// The index of the item with exactly this text, or CB_ERR; the number of items.
INT ComboItemIndex(HWND combo, const std::string& text);
INT ComboItemCount(HWND combo);
// " 80 of 0..240 step 40".
std::string ProgressDescription(HWND progress);
// An image static's picture by resource name: " bitmap #138", " icon #110", with " missing" when the module had
// none; "" for a text static.
std::string StaticDescription(HWND image);

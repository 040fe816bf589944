// The controls of dialogs: window procedures of the system classes. A control keeps its state in an object whose
// pointer is its first window extra value, made at WM_NCCREATE and freed at WM_NCDESTROY; its procedure runs on
// the owner thread only, as every window procedure does.
#pragma once

#include <windows.h>

LRESULT CALLBACK ButtonProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK StaticProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK EditProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK ComboBoxProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK ProgressProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

constexpr INT kControlExtra = sizeof(LONG_PTR);

// The control's state object, made on WM_NCCREATE; NULL before it and after WM_NCDESTROY.
template <typename STATE>
STATE* ControlState(HWND window, UINT message) {
  if (message == WM_NCCREATE) {
    SetWindowLongPtrA(window, 0, reinterpret_cast<LONG_PTR>(new STATE()));
  }
  return reinterpret_cast<STATE*>(GetWindowLongPtrA(window, 0));
}

// Frees the state at WM_NCDESTROY; the procedure answers the message itself.
template <typename STATE>
void EndControlState(HWND window, STATE* state) {
  SetWindowLongPtrA(window, 0, 0);
  delete state;
}

// WM_COMMAND with the control's ID and the notification code, sent to its parent.
void NotifyParent(HWND control, WORD code);

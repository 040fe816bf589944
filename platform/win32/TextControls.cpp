// The "Static" and "Edit" classes: their text is the window's own, an image static holds the image it was given,
// and an edit keeps whole texts (a licence) and its read-only style.
#include "Controls.h"

namespace {

struct STATIC_STATE {
  HANDLE Image = nullptr;
};

}  // namespace

LRESULT CALLBACK StaticProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  STATIC_STATE* state = ControlState<STATIC_STATE>(hWnd, Msg);
  switch (Msg) {
    case WM_NCDESTROY:
      EndControlState(hWnd, state);
      return 0;
    case STM_SETIMAGE: {
      HANDLE previous = state->Image;
      state->Image = reinterpret_cast<HANDLE>(lParam);
      return reinterpret_cast<LRESULT>(previous);
    }
    case STM_GETIMAGE:
      return reinterpret_cast<LRESULT>(state->Image);
    default:
      return DefWindowProcA(hWnd, Msg, wParam, lParam);
  }
}

LRESULT CALLBACK EditProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  switch (Msg) {
    case EM_SETREADONLY: {
      const DWORD style = static_cast<DWORD>(GetWindowLongPtrA(hWnd, GWL_STYLE));
      SetWindowLongPtrA(hWnd, GWL_STYLE, wParam != 0 ? (style | ES_READONLY) : (style & ~ES_READONLY));
      return TRUE;
    }
    default:
      return DefWindowProcA(hWnd, Msg, wParam, lParam);
  }
}

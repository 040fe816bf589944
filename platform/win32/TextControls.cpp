// The "Static" and "Edit" classes: their text is the window's own, an image static holds the image it was given or
// the one its template names by resource ID, and an edit keeps whole texts (a licence) and its read-only style.
#include <string>

#include "Controls.h"
#include "win/winuserlook.h"

namespace {

struct STATIC_STATE {
  HANDLE Image = nullptr;
  // The resource a template named ("#138"); the image stays NULL when the module has none.
  std::string ImageName;
};

// A template's image static carries its resource ID as its title ("#138"), as the dialog gives it.
void LoadTemplateImage(HWND window, STATIC_STATE* state, const CREATESTRUCTA* create)
{
  const DWORD type = static_cast<DWORD>(create->style) & SS_TYPEMASK;
  if ((type != SS_BITMAP && type != SS_ICON) || create->lpszName == nullptr || create->lpszName[0] != '#') {
    return;
  }
  state->ImageName = create->lpszName;
  state->Image = LoadImageA(create->hInstance, create->lpszName, type == SS_BITMAP ? IMAGE_BITMAP : IMAGE_ICON, 0, 0,
                            LR_DEFAULTCOLOR);
  DefWindowProcA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(""));
}

} // namespace

LRESULT CALLBACK StaticProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
  STATIC_STATE* state = ControlState<STATIC_STATE>(hWnd, Msg);
  LRESULT result;
  if (CommonControlMessage(hWnd, Msg, wParam, state, &result)) {
    return result;
  }
  switch (Msg) {
  case WM_CREATE:
    LoadTemplateImage(hWnd, state, reinterpret_cast<const CREATESTRUCTA*>(lParam));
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

LRESULT CALLBACK EditProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
  switch (Msg) {
  case WM_SETFONT:
  case WM_GETFONT:
    return FontMessage(hWnd, Msg, wParam);
  case EM_SETREADONLY: {
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrA(hWnd, GWL_STYLE));
    SetWindowLongPtrA(hWnd, GWL_STYLE, wParam != 0 ? (style | ES_READONLY) : (style & ~ES_READONLY));
    return TRUE;
  }
  default:
    return DefWindowProcA(hWnd, Msg, wParam, lParam);
  }
}

std::string StaticDescription(HWND image)
{
  const auto* state = reinterpret_cast<const STATIC_STATE*>(GetWindowLongPtrA(image, 0));
  if (state == nullptr || state->ImageName.empty()) {
    return "";
  }
  const DWORD type = static_cast<DWORD>(GetWindowLongPtrA(image, GWL_STYLE)) & SS_TYPEMASK;
  return std::string(type == SS_BITMAP ? " bitmap " : " icon ") + state->ImageName +
         (state->Image == nullptr ? " missing" : "");
}

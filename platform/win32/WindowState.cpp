// user32's window attributes: the long values, enabled and visible states, focus, text and place of a window.
#include <string.h>

#include "Controls.h"
#include "MessageQueue.h"
#include "Window.h"

namespace {

// The focus of the thread's input state; windows of other threads have their own.
thread_local HWND t_Focus = nullptr;

// The caller must already hold the dispatcher lock, because CWindowTable::Find needs it and
// nothing here takes it. A missing window sets the last error at this one place, so callers just
// return their own failure value.
std::shared_ptr<WINDOW> FindOrFail(HWND hWnd)
{
  std::shared_ptr<WINDOW> window = CWindowTable::Find(hWnd);
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  }
  return window;
}

// The window's rectangle on the screen: a child's place is relative to its parent's, which has no frame.
RECT ScreenPlace(const std::shared_ptr<WINDOW>& window)
{
  RECT place = window->Place;
  std::shared_ptr<WINDOW> inner = window;
  // Climbs through the parents and adds each one's origin. A child at (5,5) inside a child at
  // (10,20) of a top-level window at (100,100) starts at (115,125). A window without WS_CHILD ends
  // the climb, since its Parent does not shift its place.
  while ((inner->Style & WS_CHILD) != 0 && inner->Parent != nullptr) {
    inner = CWindowTable::Find(inner->Parent);
    // With a parent gone, the offsets summed so far are the answer.
    if (inner == nullptr) {
      break;
    }
    place.left += inner->Place.left;
    place.right += inner->Place.left;
    place.top += inner->Place.top;
    place.bottom += inner->Place.top;
  }
  return place;
}

// A whole LONG_PTR must fit behind the offset: with 16 extra bytes and an 8-byte LONG_PTR, offset
// 8 passes and 9 fails. The sign is tested first because -8 turned into a size_t plus 8 wraps to 0
// and would pass.
bool ExtraInRange(const WINDOW& window, INT offset)
{
  return offset >= 0 && static_cast<size_t>(offset) + sizeof(LONG_PTR) <= window.Extra.size();
}

} // namespace

// Takes the dispatcher lock itself, so the caller must not hold it: one thread cannot lock a
// std::mutex twice. The font is kept as a bare handle, and the one it replaces is not deleted
// here.
LRESULT FontMessage(HWND window, UINT message, WPARAM wParam)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::shared_ptr<WINDOW> target = CWindowTable::Find(window);
  if (target == nullptr) {
    return 0;
  }
  if (message == WM_SETFONT) {
    target->Font = reinterpret_cast<HFONT>(wParam);
  }
  return message == WM_GETFONT ? reinterpret_cast<LRESULT>(target->Font) : 0;
}

extern "C" {

LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, INT nIndex)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::shared_ptr<WINDOW> window = FindOrFail(hWnd);
  if (window == nullptr) {
    return 0;
  }
  // The named indices are negative and the extra bytes start at 0, so the two cannot collide. An
  // index the switch does not name goes on to the range check.
  switch (nIndex) {
  case GWLP_WNDPROC:
    return reinterpret_cast<LONG_PTR>(window->WindowProcedure);
  case GWLP_HINSTANCE:
    return reinterpret_cast<LONG_PTR>(window->Instance);
  case GWLP_HWNDPARENT:
    return reinterpret_cast<LONG_PTR>(window->Parent);
  case GWLP_ID:
    return window->Id;
  case GWL_STYLE:
    // The style is unsigned, so with a 64-bit LONG_PTR a style with its top bit set, such as
    // WS_POPUP, comes back positive.
    return static_cast<LONG_PTR>(window->Style);
  case GWL_EXSTYLE:
    return static_cast<LONG_PTR>(window->ExStyle);
  case GWLP_USERDATA:
    return window->UserData;
  default:
    break;
  }
  if (!ExtraInRange(*window, nIndex)) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  LONG_PTR value;
  // Copied bytewise because the offset need not be aligned for a LONG_PTR.
  memcpy(&value, window->Extra.data() + nIndex, sizeof(value));
  return value;
}

LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, INT nIndex, LONG_PTR dwNewLong)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::shared_ptr<WINDOW> window = FindOrFail(hWnd);
  if (window == nullptr) {
    return 0;
  }
  LONG_PTR previous = 0;
  switch (nIndex) {
  case GWLP_WNDPROC:
    // A null procedure is refused before anything changes, since a later message would be a call
    // through it.
    if (dwNewLong == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    previous = reinterpret_cast<LONG_PTR>(window->WindowProcedure);
    window->WindowProcedure = reinterpret_cast<WNDPROC>(dwNewLong);
    return previous;
  case GWLP_ID:
    previous = window->Id;
    window->Id = dwNewLong;
    return previous;
  case GWL_STYLE:
    previous = static_cast<LONG_PTR>(window->Style);
    window->Style = static_cast<DWORD>(dwNewLong);
    // IsWindowVisible reads Shown and not the style bit, so Shown has to follow WS_VISIBLE
    // whenever the style is replaced.
    window->Shown = (window->Style & WS_VISIBLE) != 0;
    return previous;
  case GWL_EXSTYLE:
    previous = static_cast<LONG_PTR>(window->ExStyle);
    window->ExStyle = static_cast<DWORD>(dwNewLong);
    return previous;
  case GWLP_USERDATA:
    previous = window->UserData;
    window->UserData = dwNewLong;
    return previous;
  default:
    break;
  }
  if (!ExtraInRange(*window, nIndex)) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  memcpy(&previous, window->Extra.data() + nIndex, sizeof(previous));
  memcpy(window->Extra.data() + nIndex, &dwNewLong, sizeof(dwNewLong));
  // A previous value of 0 is told from a failure by the last error, as on Windows.
  SetLastError(ERROR_SUCCESS);
  return previous;
}

// The answer tells whether the window was disabled before, not whether the call worked, so FALSE
// also comes back for an unknown window.
BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable)
{
  bool wasDisabled;
  {
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    std::shared_ptr<WINDOW> window = FindOrFail(hWnd);
    if (window == nullptr) {
      return FALSE;
    }
    wasDisabled = (window->Style & WS_DISABLED) != 0;
    // Already in the requested state, so no message is sent. Past this test the state differs from
    // the request, which is why the XOR below flips the bit the right way in both directions.
    if (wasDisabled == (bEnable == FALSE)) {
      return wasDisabled ? TRUE : FALSE;
    }
    window->Style ^= WS_DISABLED;
  }
  // A disabled window cannot keep the focus.
  if (bEnable == FALSE && t_Focus == hWnd) {
    SetFocus(nullptr);
  }
  // Sent after the lock is released: the window's procedure may call functions of this file that
  // take the same lock, and would deadlock.
  SendMessageA(hWnd, WM_ENABLE, bEnable != FALSE ? TRUE : FALSE, 0);
  return wasDisabled ? TRUE : FALSE;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::shared_ptr<WINDOW> window = FindOrFail(hWnd);
  return window != nullptr && (window->Style & WS_DISABLED) == 0 ? TRUE : FALSE;
}

// Visible only when the window and every parent it is a child of are shown.
BOOL WINAPI IsWindowVisible(HWND hWnd)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  // Find instead of FindOrFail, so an unknown handle gives FALSE without touching the last error.
  // A parent that has gone ends the loop the same way.
  std::shared_ptr<WINDOW> window = CWindowTable::Find(hWnd);
  while (window != nullptr) {
    if (!window->Shown) {
      return FALSE;
    }
    if ((window->Style & WS_CHILD) == 0 || window->Parent == nullptr) {
      return TRUE;
    }
    window = CWindowTable::Find(window->Parent);
  }
  return FALSE;
}

HWND WINAPI GetParent(HWND hWnd)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::shared_ptr<WINDOW> window = FindOrFail(hWnd);
  return window != nullptr ? window->Parent : nullptr;
}

// Returns the previous focus, so a null result can mean either that there was none or that the
// handle was bad; the last error is set for the latter.
HWND WINAPI SetFocus(HWND hWnd)
{
  if (hWnd != nullptr && !IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  const HWND previous = t_Focus;
  if (previous == hWnd) {
    return previous;
  }
  // The new focus is recorded before the messages go out, so a procedure that calls GetFocus while
  // handling WM_KILLFOCUS already sees the new window.
  t_Focus = hWnd;
  if (previous != nullptr && IsWindow(previous)) {
    SendMessageA(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
  }
  if (hWnd != nullptr) {
    SendMessageA(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
  }
  return previous;
}

// Destroying a window does not reset t_Focus here, so the stored handle is checked on reading and
// a dead one is reported as no focus.
HWND WINAPI GetFocus(VOID)
{
  return t_Focus != nullptr && IsWindow(t_Focus) ? t_Focus : nullptr;
}

BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString)
{
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return SendMessageA(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) != FALSE ? TRUE : FALSE;
}

INT WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, INT nMaxCount)
{
  if (lpString == nullptr || nMaxCount <= 0) {
    return 0;
  }
  // The buffer becomes an empty string before the handle is checked, so a caller that ignores the
  // failure still reads terminated text.
  lpString[0] = 0;
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return static_cast<INT>(
      SendMessageA(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

INT WINAPI GetWindowTextLengthA(HWND hWnd)
{
  return static_cast<INT>(SendMessageA(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::shared_ptr<WINDOW> window = FindOrFail(hWnd);
  if (window == nullptr || lpRect == nullptr) {
    return FALSE;
  }
  *lpRect = ScreenPlace(window);
  return TRUE;
}

// The origin is always (0,0) and there is no frame to subtract: a place of {10,20,110,70} gives
// {0,0,100,50}.
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::shared_ptr<WINDOW> window = FindOrFail(hWnd);
  if (window == nullptr || lpRect == nullptr) {
    return FALSE;
  }
  *lpRect = {0, 0, window->Place.right - window->Place.left, window->Place.bottom - window->Place.top};
  return TRUE;
}

// The second parameter, the place in the Z order, is ignored. Size and position change under the
// lock; showing or hiding waits until it is released.
BOOL WINAPI SetWindowPos(HWND hWnd, HWND, INT X, INT Y, INT cx, INT cy, UINT uFlags)
{
  {
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    std::shared_ptr<WINDOW> window = FindOrFail(hWnd);
    if (window == nullptr) {
      return FALSE;
    }
    RECT& place = window->Place;
    if ((uFlags & SWP_NOSIZE) == 0) {
      place.right = place.left + cx;
      place.bottom = place.top + cy;
    }
    // Moving comes after sizing and carries the new size along. From {10,10,110,60} with size 200
    // by 80 and position (0,5), the first step gives {10,10,210,90} and this one {0,5,200,85}.
    if ((uFlags & SWP_NOMOVE) == 0) {
      const LONG width = place.right - place.left, height = place.bottom - place.top;
      place = {X, Y, X + width, Y + height};
    }
  }
  if ((uFlags & SWP_SHOWWINDOW) != 0) {
    ShowWindow(hWnd, SW_SHOW);
  } else if ((uFlags & SWP_HIDEWINDOW) != 0) {
    ShowWindow(hWnd, SW_HIDE);
  }
  return TRUE;
}

BOOL WINAPI MoveWindow(HWND hWnd, INT X, INT Y, INT nWidth, INT nHeight, BOOL)
{
  return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

// When several children share an ID, the first in creation order wins. An unknown hDlg with no
// children ends with the same last error as a missing control.
HWND WINAPI GetDlgItem(HWND hDlg, INT nIDDlgItem)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  for (const auto& child : CWindowTable::Children(hDlg)) {
    if ((child->Style & WS_CHILD) != 0 && child->Id == nIDDlgItem) {
      return child->Handle;
    }
  }
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

INT WINAPI GetDlgCtrlID(HWND hWnd)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::shared_ptr<WINDOW> window = FindOrFail(hWnd);
  return window != nullptr ? static_cast<INT>(window->Id) : 0;
}

} // extern "C"

// user32's classes and windows. Window handles are never reused while the process lives, so that a message to a
// window that is gone finds nothing instead of another window.
#include "Window.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <map>

#include "DeviceNotification.h"
#include "MessageQueue.h"

namespace {

// Class names compare without regard to case, so "MyClass" and "MYCLASS" are one key of the class
// map, for registering as well as for finding.
struct CLASS_NAME_LESS {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// Atoms of registered classes start where the system's string atoms do.
constexpr ATOM kFirstClassAtom = 0xC000;
// Handles step by 2 from a base no small integer reaches, as Windows' do.
constexpr ULONG_PTR kFirstWindowHandle = 0x00010010;

// The tables behind every function here, guarded by the dispatcher lock. The system classes are
// entered first and take the first atoms, 0xC000, 0xC001 and so on; program classes continue from
// there.
struct USER_STATE {
  USER_STATE()
  {
    for (const SYSTEM_CLASS& system : SystemClasses()) {
      auto windowClass = std::make_shared<WINDOW_CLASS>();
      windowClass->Atom = NextAtom++;
      windowClass->Name = system.Name;
      windowClass->WindowProcedure = system.WindowProcedure;
      windowClass->WindowExtra = system.WindowExtra;
      Classes[windowClass->Name] = windowClass;
    }
  }
  std::map<std::string, std::shared_ptr<WINDOW_CLASS>, CLASS_NAME_LESS> Classes;
  std::map<HWND, std::shared_ptr<WINDOW>> Windows;
  ATOM NextAtom = kFirstClassAtom;
  ULONG_PTR NextWindow = kFirstWindowHandle;
};

// Leaked on purpose: windows may still be looked up by threads that run while the process's destructors do.
USER_STATE& State()
{
  static USER_STATE* state = new USER_STATE();
  return *state;
}

// Accepts a name or an atom, as RegisterClassA's result may be passed in place of the name. An
// atom is a small integer in the pointer, so it must be recognised before anything reads it as a
// string. The caller holds the dispatcher lock.
std::shared_ptr<WINDOW_CLASS> FindClass(LPCSTR name)
{
  USER_STATE& state = State();
  if (IS_INTRESOURCE(name)) {
    const ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    for (const auto& [key, windowClass] : state.Classes) {
      if (windowClass->Atom == atom) {
        return windowClass;
      }
    }
    return nullptr;
  }
  auto it = state.Classes.find(name);
  return it == state.Classes.end() ? nullptr : it->second;
}

// Undoes what CreateWindowExA entered: the table entry and the class's window count, which
// UnregisterClassA relies on. Must run once per window and with the dispatcher lock held. The
// object itself lives on while someone still holds a reference.
void RemoveWindow(const std::shared_ptr<WINDOW>& window)
{
  State().Windows.erase(window->Handle);
  window->Class->Windows--;
  if (CMessageQueue* queue = CMessageQueue::OfThread(window->OwnerThreadId)) {
    queue->ForgetWindow(window->Handle);
  }
}

// WM_DESTROY to the window before its children, WM_NCDESTROY after theirs; the handle dies with WM_NCDESTROY.
void DestroyTree(const std::shared_ptr<WINDOW>& window)
{
  CallWindowProcedure(window, WM_DESTROY, 0, 0);
  std::vector<std::shared_ptr<WINDOW>> children;
  {
    // The children are collected only after WM_DESTROY has returned, since the procedure may have
    // destroyed or added some. Marking them under the same lock makes a DestroyWindow on one of
    // them return at once instead of destroying it a second time.
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    children = CWindowTable::Children(window->Handle);
    for (const auto& child : children) {
      child->Destroying = true;
    }
  }
  for (const auto& child : children) {
    DestroyTree(child);
  }
  // The window is still in the table here, so its procedure can use the handle during this last
  // message.
  CallWindowProcedure(window, WM_NCDESTROY, 0, 0);
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  RemoveWindow(window);
}

// The title as DefWindowProcA keeps it: WM_GETTEXT copies what fits with its zero and answers the characters copied.
LRESULT WindowText(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::shared_ptr<WINDOW> window = CWindowTable::Find(hWnd);
  if (window == nullptr) {
    return 0;
  }
  switch (message) {
  case WM_SETTEXT:
    window->Title = lParam != 0 ? reinterpret_cast<LPCSTR>(lParam) : "";
    return TRUE;
  case WM_GETTEXTLENGTH:
    return static_cast<LRESULT>(window->Title.size());
  default: {
    // A size of 0 has to leave here, as the subtraction below would wrap around to a huge count.
    if (wParam == 0 || lParam == 0) {
      return 0;
    }
    // For the title "Hello" and a buffer of 4, min(5, 3) copies "Hel", the zero goes to index 3
    // and the answer is 3.
    const size_t copied = std::min(window->Title.size(), static_cast<size_t>(wParam) - 1);
    memcpy(reinterpret_cast<LPSTR>(lParam), window->Title.data(), copied);
    reinterpret_cast<LPSTR>(lParam)[copied] = 0;
    return static_cast<LRESULT>(copied);
  }
  }
}

} // namespace

// Takes no lock, like the other CWindowTable functions: the caller holds the dispatcher lock,
// which is not recursive. The returned reference keeps the window usable after the lock is
// released. Windows being destroyed are still found.
std::shared_ptr<WINDOW> CWindowTable::Find(HWND handle)
{
  auto it = State().Windows.find(handle);
  return it == State().Windows.end() ? nullptr : it->second;
}

std::vector<HWND> CWindowTable::TopLevelWindows()
{
  std::vector<HWND> windows;
  for (const auto& [handle, window] : State().Windows) {
    // A popup's parent is its owner: it is a top-level window of its own.
    const bool topLevel = window->Parent == nullptr || (window->Style & WS_CHILD) == 0;
    // A message-only window is stored with a null parent, so only its flag tells it from a
    // top-level one.
    if (topLevel && !window->MessageOnly && !window->Destroying) {
      windows.push_back(handle);
    }
  }
  return windows;
}

// Direct children only; DestroyTree reaches deeper levels by recursion. The style is not looked
// at, so popups owned by the window are included and go down with it.
std::vector<std::shared_ptr<WINDOW>> CWindowTable::Children(HWND parent)
{
  std::vector<std::shared_ptr<WINDOW>> children;
  for (const auto& [handle, window] : State().Windows) {
    if (window->Parent == parent && !window->Destroying) {
      children.push_back(window);
    }
  }
  return children;
}

// Drops the windows of an ended thread without sending them any message. They are gathered first
// because RemoveWindow erases from the map that the loop walks.
void CWindowTable::EndThread(DWORD threadId)
{
  std::vector<std::shared_ptr<WINDOW>> owned;
  for (const auto& [handle, window] : State().Windows) {
    if (window->OwnerThreadId == threadId) {
      owned.push_back(window);
    }
  }
  for (const auto& window : owned) {
    RemoveWindow(window);
  }
}

// Runs the procedure directly on the calling thread. The dispatcher lock must not be held: the
// procedure may call DefWindowProcA or DestroyWindow, which take it and would deadlock.
LRESULT CallWindowProcedure(const std::shared_ptr<WINDOW>& window, UINT message, WPARAM wParam, LPARAM lParam)
{
  return window->WindowProcedure(window->Handle, message, wParam, lParam);
}

extern "C" {

ATOM WINAPI RegisterClassA(CONST WNDCLASSA* lpWndClass)
{
  if (lpWndClass == nullptr || lpWndClass->lpfnWndProc == nullptr || lpWndClass->lpszClassName == nullptr ||
      IS_INTRESOURCE(lpWndClass->lpszClassName) || lpWndClass->lpszClassName[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  USER_STATE& state = State();
  if (state.Classes.count(lpWndClass->lpszClassName) != 0) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto windowClass = std::make_shared<WINDOW_CLASS>();
  windowClass->Atom = state.NextAtom++;
  windowClass->Name = lpWndClass->lpszClassName;
  windowClass->WindowProcedure = lpWndClass->lpfnWndProc;
  windowClass->Instance = lpWndClass->hInstance;
  // A negative size becomes 0 here, because CreateWindowExA converts the value to size_t for the
  // extra bytes.
  windowClass->WindowExtra = lpWndClass->cbWndExtra > 0 ? lpWndClass->cbWndExtra : 0;
  state.Classes[windowClass->Name] = windowClass;
  return windowClass->Atom;
}

BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::shared_ptr<WINDOW_CLASS> windowClass = lpClassName == nullptr ? nullptr : FindClass(lpClassName);
  if (windowClass == nullptr) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (windowClass->Windows != 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  // The map entry may hold the last other reference to the class; the local one keeps the name
  // alive while erase reads it.
  State().Classes.erase(windowClass->Name);
  return TRUE;
}

HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, INT X, INT Y,
                            INT nWidth, INT nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam)
{
  auto window = std::make_shared<WINDOW>();
  {
    // One lock covers the checks and the entry into the table, so the class cannot be unregistered
    // in between and other threads never find a half-filled window.
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    std::shared_ptr<WINDOW_CLASS> windowClass = lpClassName == nullptr ? nullptr : FindClass(lpClassName);
    if (windowClass == nullptr) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    // HWND_MESSAGE is a marker and not a window in the table, so it has to be exempt from the
    // parent lookup.
    const bool messageOnly = hWndParent == HWND_MESSAGE;
    if (!messageOnly && hWndParent != nullptr && CWindowTable::Find(hWndParent) == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    // The owner's queue exists from its first window on, so that messages to it can be queued.
    CMessageQueue* queue = CMessageQueue::Current();
    USER_STATE& state = State();
    window->Handle = reinterpret_cast<HWND>(state.NextWindow);
    state.NextWindow += 2;
    window->Class = windowClass;
    window->WindowProcedure = windowClass->WindowProcedure;
    window->OwnerThreadId = queue->Thread()->m_ThreadId;
    window->Parent = messageOnly ? nullptr : hWndParent;
    window->MessageOnly = messageOnly;
    window->Shown = (dwStyle & WS_VISIBLE) != 0;
    window->Title = lpWindowName != nullptr ? lpWindowName : "";
    window->Style = dwStyle;
    window->ExStyle = dwExStyle;
    window->Instance = hInstance;
    // For a child window the menu argument carries its control id.
    window->Id = (dwStyle & WS_CHILD) != 0 ? reinterpret_cast<LONG_PTR>(hMenu) : 0;
    // Kept as edges: X 10, Y 20, width 300 and height 200 give {10, 20, 310, 220}.
    window->Place = {X, Y, X + nWidth, Y + nHeight};
    window->Extra.assign(static_cast<size_t>(windowClass->WindowExtra), 0);
    windowClass->Windows++;
    state.Windows[window->Handle] = window;
  }
  // The initialisers follow the structure's field order, in which height comes before width and Y
  // before X. The structure lives on this stack frame, so a procedure may use the pointer only
  // during the two creation messages.
  CREATESTRUCTA create = {
      lpParam,      hInstance,   hMenu,    hWndParent, nHeight, nWidth, Y, X, static_cast<LONG>(dwStyle),
      lpWindowName, lpClassName, dwExStyle};
  const LPARAM createParameter = reinterpret_cast<LPARAM>(&create);
  // A refusal here ends with WM_NCDESTROY alone, while a -1 from WM_CREATE takes the full
  // DestroyWindow path with WM_DESTROY first.
  if (CallWindowProcedure(window, WM_NCCREATE, 0, createParameter) == FALSE) {
    CallWindowProcedure(window, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    RemoveWindow(window);
    return nullptr;
  }
  if (CallWindowProcedure(window, WM_CREATE, 0, createParameter) == -1) {
    DestroyWindow(window->Handle);
    return nullptr;
  }
  if (window->Parent == nullptr && !window->MessageOnly) {
    KvListenForPowerBroadcasts();
  }
  return window->Handle;
}

BOOL WINAPI DestroyWindow(HWND hWnd)
{
  std::shared_ptr<WINDOW> window;
  {
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    window = CWindowTable::Find(hWnd);
    if (window == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (window->OwnerThreadId != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // A DestroyWindow from inside the window's own WM_DESTROY finds it going already.
    if (window->Destroying) {
      return TRUE;
    }
    // Set under the lock, before the first message goes out, so that a nested call sees it.
    // DestroyTree then runs with the lock released.
    window->Destroying = true;
  }
  DestroyTree(window);
  return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  return CWindowTable::Find(hWnd) != nullptr ? TRUE : FALSE;
}

HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  // An unknown class name leaves this null, which matches no window; a null argument matches any.
  // Titles are compared with case, unlike class names.
  std::shared_ptr<WINDOW_CLASS> windowClass = lpClassName == nullptr ? nullptr : FindClass(lpClassName);
  for (const auto& [handle, window] : State().Windows) {
    if (window->Parent != nullptr || window->MessageOnly || window->Destroying) {
      continue;
    }
    if ((lpClassName == nullptr || window->Class == windowClass) &&
        (lpWindowName == nullptr || strcmp(window->Title.c_str(), lpWindowName) == 0)) {
      return handle;
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

BOOL WINAPI ShowWindow(HWND hWnd, INT nCmdShow)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::shared_ptr<WINDOW> window = CWindowTable::Find(hWnd);
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const bool wasShown = window->Shown;
  window->Shown = nCmdShow != SW_HIDE;
  // The style bit follows Shown, so the two never disagree after this call. Any command but
  // SW_HIDE counts as showing.
  window->Style = window->Shown ? (window->Style | WS_VISIBLE) : (window->Style & ~static_cast<DWORD>(WS_VISIBLE));
  return wasShown ? TRUE : FALSE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::shared_ptr<WINDOW> window = CWindowTable::Find(hWnd);
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The table holds only windows created in this process, so the answer is its own id.
  if (lpdwProcessId != nullptr) {
    *lpdwProcessId = GetCurrentProcessId();
  }
  return window->OwnerThreadId;
}

LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
  switch (Msg) {
  case WM_SETTEXT:
  case WM_GETTEXT:
  case WM_GETTEXTLENGTH:
    return WindowText(hWnd, Msg, wParam, lParam);
  // TRUE lets creation go on, as CreateWindowExA gives up on 0. WM_CREATE needs no case: the
  // default 0 is not the -1 that stops it.
  case WM_NCCREATE:
  case WM_DEVICECHANGE:
  case WM_POWERBROADCAST:
    return TRUE;
  case WM_CLOSE:
    DestroyWindow(hWnd);
    return 0;
  default:
    return 0;
  }
}

} // extern "C"

// Window classes and windows of the process. A window is a record with its class, procedure, owner thread, styles,
// text and place; nothing is drawn and there is no input, so "shown" is only a state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

struct WINDOW_CLASS {
  ATOM Atom;
  std::string Name;
  WNDPROC WindowProcedure;
  HINSTANCE Instance;
  INT WindowExtra = 0;
  ULONG Windows = 0;
};

struct WINDOW {
  HWND Handle;
  std::shared_ptr<WINDOW_CLASS> Class;
  WNDPROC WindowProcedure;
  DWORD OwnerThreadId;
  HWND Parent;
  bool MessageOnly;
  std::string Title;
  bool Destroying = false;
  bool Shown = false;
  DWORD Style = 0;
  DWORD ExStyle = 0;
  HINSTANCE Instance = nullptr;
  // A child's control ID (the hMenu of its creation).
  LONG_PTR Id = 0;
  LONG_PTR UserData = 0;
  RECT Place = {};
  // Kept for the controls and dialogs, whose procedures answer WM_SETFONT and WM_GETFONT.
  HFONT Font = nullptr;
  // The class's window extra bytes, read and written by Set/GetWindowLongPtrA at offsets 0 and up.
  std::vector<BYTE> Extra;
};

// A class every process has without registering it: dialogs and the controls.
struct SYSTEM_CLASS {
  LPCSTR Name;
  WNDPROC WindowProcedure;
  INT WindowExtra;
};

class CWindowTable {
public:
  // With the dispatcher lock held: the window, or NULL once it is destroyed.
  static std::shared_ptr<WINDOW> Find(HWND handle);
  // The live top-level windows that are not message-only, in creation order: the recipients of broadcasts.
  static std::vector<HWND> TopLevelWindows();
  // At the end of a thread: its windows go without messages, as their procedures can no longer run.
  static void EndThread(DWORD threadId);
  // The live children of a window in creation order, the order dialogs and radio groups walk them.
  static std::vector<std::shared_ptr<WINDOW>> Children(HWND parent);
};

// The system classes, defined with the controls.
const std::vector<SYSTEM_CLASS>& SystemClasses();

// Calls the window's procedure on the calling thread, without the dispatcher lock.
LRESULT CallWindowProcedure(const std::shared_ptr<WINDOW>& window, UINT message, WPARAM wParam, LPARAM lParam);

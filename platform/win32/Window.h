// Window classes and windows of the process. A window is a record with its class, procedure and owner thread;
// every window counts as hidden, there is no drawing and no input.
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
};

class CWindowTable {
 public:
  // With the dispatcher lock held: the window, or NULL once it is destroyed.
  static std::shared_ptr<WINDOW> Find(HWND handle);
  // The live top-level windows that are not message-only, in creation order: the recipients of broadcasts.
  static std::vector<HWND> TopLevelWindows();
  // At the end of a thread: its windows go without messages, as their procedures can no longer run.
  static void EndThread(DWORD threadId);
};

// Calls the window's procedure on the calling thread, without the dispatcher lock.
LRESULT CallWindowProcedure(const std::shared_ptr<WINDOW>& window, UINT message, WPARAM wParam, LPARAM lParam);

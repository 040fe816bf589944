/*
 * Registers one window class, makes a window of it and routes its messages to a C++ object. init
 * calls createWindow; from then on the system calls the static procedure, which passes each
 * message to the virtual windowProcedure of the object in g_Receiver. close undoes both steps,
 * window first and class second.
 */
#include "CServiceWindow.h"

#include <atomic>

#include <debugOut.h>

namespace {

// The last window object made receives every message of the class.
std::atomic<CServiceWindow*> g_Receiver{nullptr};

} // namespace

CServiceWindow::CServiceWindow() : m_Instance(GetModuleHandleA(nullptr))
{
  g_Receiver.store(this);
}

CServiceWindow::~CServiceWindow()
{
  CServiceWindow* self = this;
  // Cleared only while this object is still the receiver, so destroying an older object leaves a
  // newer one connected.
  g_Receiver.compare_exchange_strong(self, nullptr);
}

LRESULT CALLBACK CServiceWindow::staticWindowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
  CServiceWindow* receiver = g_Receiver.load();
  return receiver != nullptr ? receiver->windowProcedure(hwnd, message, wParam, lParam)
                             : DefWindowProcA(hwnd, message, wParam, lParam);
}

DWORD CServiceWindow::init()
{
  return createWindow() ? 0 : ERROR_ACCESS_DENIED;
}

BOOL CServiceWindow::createWindow()
{
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = staticWindowProcedure;
  windowClass.hInstance = m_Instance;
  windowClass.lpszClassName = kClassName;
  m_ClassAtom = RegisterClassA(&windowClass);
  if (m_ClassAtom == 0) {
    debugLastError("RegisterClass failed");
    return FALSE;
  }
  // WM_CREATE is handled inside this call, so onCreate runs while m_Window is still null.
  m_Window = CreateWindowExA(0, kClassName, kTitle, WS_MINIMIZE, 0, 0, 0, 0, nullptr, nullptr, m_Instance, nullptr);
  if (m_Window == nullptr) {
    debugLastError("CreateWindow failed");
    UnregisterClassA(kClassName, m_Instance);
    m_ClassAtom = 0;
    return FALSE;
  }
  return TRUE;
}

void CServiceWindow::close()
{
  if (m_Window == nullptr) {
    return;
  }
  m_Open = 0;
  // SendMessageA returns after the default handling has destroyed the window; the class cannot be
  // unregistered while a window of it exists. m_Open is already 0, so windowProcedure calls
  // onClose before that.
  SendMessageA(m_Window, WM_CLOSE, 0, 0);
  UnregisterClassA(kClassName, m_Instance);
  m_Window = nullptr;
}

LRESULT CServiceWindow::windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
  switch (message) {
  case WM_CREATE:
    onCreate();
    return 0;
  case WM_CLOSE:
    if (m_Open == 0) {
      onClose();
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
  default:
    return DefWindowProcA(hwnd, message, wParam, lParam);
  }
}

// The hidden top-level window through which kvapi hears of device changes and power events. It belongs to the
// thread that creates it: its messages, and so every event, arrive only while that thread pumps.
#pragma once

#include <windows.h>

class CServiceWindow {
public:
  static constexpr const char* kClassName = "CServiceWnd";
  static constexpr const char* kTitle = "CServiceWindow";

  CServiceWindow();
  virtual ~CServiceWindow();
  CServiceWindow(const CServiceWindow&) = delete;
  CServiceWindow& operator=(const CServiceWindow&) = delete;

  // 0, or 5 when the window cannot be made.
  virtual DWORD init();
  virtual void close();
  virtual LRESULT windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  virtual BOOL createWindow();
  virtual void onCreate() {}
  virtual void onClose() {}

  HWND window() const { return m_Window; }

private:
  static LRESULT CALLBACK staticWindowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  HWND m_Window = nullptr;
  HINSTANCE m_Instance;
  ATOM m_ClassAtom = 0;
  UCHAR m_Open = 1;
};

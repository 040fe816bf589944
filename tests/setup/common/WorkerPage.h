// A window of the test's thread standing in for the wizard page a setup worker reports to: the worker runs on a
// thread of its own, and what it posted is read back in order once it has ended.
#pragma once

#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

struct POSTED {
  UINT Message;
  LPARAM LParam;
  bool operator==(const POSTED& other) const { return Message == other.Message && LParam == other.LParam; }
};

inline std::ostream& operator<<(std::ostream& out, const POSTED& posted)
{
  return out << "{" << posted.Message << ", " << posted.LParam << "}";
}

class CWorkerPage {
public:
  static constexpr DWORD kBoundMilliseconds = 60000;

  CWorkerPage()
  {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = Record;
    windowClass.lpszClassName = kClassName;
    RegisterClassA(&windowClass);
    m_Window = CreateWindowExA(0, kClassName, "page", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    SetWindowLongPtrA(m_Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~CWorkerPage() { DestroyWindow(m_Window); }

  HWND Window() const { return m_Window; }

  // Runs the worker with its parameter and answers the page messages it posted.
  std::vector<POSTED> Run(LPTHREAD_START_ROUTINE worker, LPVOID parameter)
  {
    m_Posted.clear();
    HANDLE thread = CreateThread(nullptr, 0, worker, parameter, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    if (thread != nullptr) {
      EXPECT_EQ(WaitForSingleObject(thread, kBoundMilliseconds), WAIT_OBJECT_0);
      CloseHandle(thread);
    }
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageA(&message);
    }
    return m_Posted;
  }

private:
  static constexpr char kClassName[] = "KvWorkerPage";

  static LRESULT CALLBACK Record(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
  {
    auto* page = reinterpret_cast<CWorkerPage*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (page != nullptr && message >= WM_USER) {
      page->m_Posted.push_back({message, lParam});
      return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }

  HWND m_Window = nullptr;
  std::vector<POSTED> m_Posted;
};

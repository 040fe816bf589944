// A thread object that waits for up to 16 handles and lets its subclass handle each one. Handle 0 is its stop
// event; subclasses add theirs before each start.
#pragma once

#include <atomic>

#include "CDoubleList.h"

class CWorkThread : public CDoubleListNode {
public:
  static constexpr DWORD kMaxHandles = 16;
  // start's answer when the thread runs already.
  static constexpr DWORD kAlreadyStarted = 5;

  CWorkThread();
  virtual ~CWorkThread();
  CWorkThread(const CWorkThread&) = delete;
  CWorkThread& operator=(const CWorkThread&) = delete;

  virtual void run();
  // 0, kAlreadyStarted, or the Win32 error of the failed event or thread creation.
  virtual DWORD start(DWORD stackSize);
  // Ends the thread, waiting up to timeout ms for it, and closes the handles; answers 0. A thread still running
  // then goes on to its end, and its handles stay open until a later stop finds it ended.
  virtual DWORD stop(DWORD timeout);
  // A wait result other than the stop event and the time-out: an added handle's index, WAIT_IO_COMPLETION, an
  // abandoned index or WAIT_FAILED.
  virtual void onEvent(DWORD waitResult) = 0;
  // Before every wait; subclasses issue their next overlapped request here.
  virtual void onPrepareWait() = 0;
  virtual void onThreadStart() {}
  // One wait; zero ends the thread.
  virtual BOOL waitForEvents();
  virtual void onThreadEnd() {}
  virtual void signalStop();
  virtual HANDLE createEvent();
  virtual BOOL onTimeout() { return TRUE; }
  virtual DWORD getTimeout() { return INFINITE; }

  // Appends a wait handle; its index, or (DWORD)-1 when the array is full.
  DWORD addHandle(HANDLE handle);
  void closeHandles();
  static DWORD WINAPI threadProc(LPVOID parameter);

protected:
  BOOL isStarted() const { return m_Started.load(); }
  BOOL isStopRequested() const { return m_StopRequested.load(); }

private:
  HANDLE m_StopEvent = nullptr;
  HANDLE m_EndEvent = nullptr;
  DWORD m_ThreadId = 0;
  HANDLE m_Thread = nullptr;
  DWORD m_HandleCount = 1;
  LONG m_EventCalls = 0;
  HANDLE m_Handles[kMaxHandles] = {};
  std::atomic<bool> m_Running{false};
  std::atomic<bool> m_StopRequested{false};
  std::atomic<bool> m_Started{false};
  // The running thread's ID, so that a stop on the thread itself does not wait for its own end.
  std::atomic<DWORD> m_RunningThreadId{0};
};

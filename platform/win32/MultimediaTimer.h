// winmm timers: one timer thread per process runs every callback, one at a time, in due order.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include <windows.h>

class CMultimediaTimerQueue {
public:
  static CMultimediaTimerQueue& Instance();

  MMRESULT SetEvent(UINT delay, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags);
  // Waits for a callback of the timer that runs right now, unless it is the caller.
  MMRESULT KillEvent(UINT timerId);
  MMRESULT BeginPeriod(UINT period);
  MMRESULT EndPeriod(UINT period);
  // Process exit: no callback runs any more; one running on another thread is waited for.
  void Quiesce();

private:
  struct TIMER_ENTRY {
    ULONGLONG DueTime;
    UINT Interval;
    LPTIMECALLBACK Callback;
    DWORD_PTR User;
    bool Periodic;
  };

  CMultimediaTimerQueue() = default;
  void StartThreadLocked();
  static void* ThreadMain(void* context);
  void Run();

  std::mutex m_Lock;
  std::condition_variable m_Changed;
  std::map<UINT, TIMER_ENTRY> m_Timers;
  std::map<UINT, ULONG> m_Periods;
  UINT m_NextId = 1;
  UINT m_RunningId = 0;
  DWORD m_ThreadId = 0;
  bool m_ThreadStarted = false;
  bool m_Quiesced = false;
};

/*
 * Keeps the process's timers in a map under one mutex and runs their callbacks from a detached
 * pthread. That thread looks for the earliest due time, sleeps on a condition variable until then,
 * and calls back with the mutex released. The same condition variable wakes it when the set of
 * timers changes, and wakes callers that wait for a running callback to finish. The exported time
 * functions forward to the single queue, except the plain clock.
 */
#include "MultimediaTimer.h"

#include <pthread.h>

#include <chrono>

#include "Win32Internal.h"

namespace {

constexpr UINT kMinimumDelay = 1;
constexpr UINT kMaximumDelay = 1000000;

} // namespace

CMultimediaTimerQueue& CMultimediaTimerQueue::Instance()
{
  // Never destroyed: the timer thread may still run while the process's static objects go.
  static CMultimediaTimerQueue* queue = new CMultimediaTimerQueue();
  return *queue;
}

// Needs m_Lock held. A failed pthread_create leaves m_ThreadStarted false, so the next SetEvent
// tries again.
void CMultimediaTimerQueue::StartThreadLocked()
{
  if (m_ThreadStarted) {
    return;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  m_ThreadStarted = pthread_create(&id, &attributes, ThreadMain, this) == 0;
  pthread_attr_destroy(&attributes);
}

void* CMultimediaTimerQueue::ThreadMain(void* context)
{
  static_cast<CMultimediaTimerQueue*>(context)->Run();
  return nullptr;
}

MMRESULT CMultimediaTimerQueue::SetEvent(UINT delay, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags)
{
  if (callback == nullptr || delay < kMinimumDelay || delay > kMaximumDelay) {
    return 0;
  }
  Win32Internal::ArmExitQuiesce();
  std::lock_guard<std::mutex> guard(m_Lock);
  StartThreadLocked();
  if (!m_ThreadStarted) {
    return 0;
  }
  UINT id = m_NextId++;
  // After the counter wraps, 0 is skipped: it is the failure result, and in m_RunningId it means
  // that no callback runs.
  if (id == 0) {
    id = m_NextId++;
  }
  m_Timers[id] = TIMER_ENTRY{GetTickCount64() + delay, delay, callback, user, (flags & TIME_PERIODIC) != 0};
  m_Changed.notify_all();
  return id;
}

MMRESULT CMultimediaTimerQueue::KillEvent(UINT timerId)
{
  std::unique_lock<std::mutex> lock(m_Lock);
  const bool known = m_Timers.erase(timerId) != 0;
  // A one-shot timer leaves the map before its callback starts, so while it runs only m_RunningId
  // still knows it.
  const bool running = m_RunningId == timerId && timerId != 0;
  if (!known && !running) {
    return MMSYSERR_INVALPARAM;
  }
  // A callback that kills its own timer must not wait, as only its own thread can clear
  // m_RunningId.
  if (running && GetCurrentThreadId() != m_ThreadId) {
    // The caller may free what the callback uses as soon as this returns.
    m_Changed.wait(lock, [&] { return m_RunningId != timerId; });
  }
  m_Changed.notify_all();
  return TIMERR_NOERROR;
}

MMRESULT CMultimediaTimerQueue::BeginPeriod(UINT period)
{
  if (period == 0) {
    return TIMERR_NOCANDO;
  }
  std::lock_guard<std::mutex> guard(m_Lock);
  // These counts only pair begin with end calls; the waits in Run do not depend on them.
  m_Periods[period]++;
  return TIMERR_NOERROR;
}

MMRESULT CMultimediaTimerQueue::EndPeriod(UINT period)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  auto it = m_Periods.find(period);
  if (it == m_Periods.end()) {
    return TIMERR_NOCANDO;
  }
  if (--it->second == 0) {
    m_Periods.erase(it);
  }
  return TIMERR_NOERROR;
}

void CMultimediaTimerQueue::Quiesce()
{
  std::unique_lock<std::mutex> lock(m_Lock);
  m_Quiesced = true;
  m_Changed.notify_all();
  if (GetCurrentThreadId() != m_ThreadId) {
    m_Changed.wait(lock, [&] { return m_RunningId == 0; });
  }
}

void CMultimediaTimerQueue::Run()
{
  std::unique_lock<std::mutex> lock(m_Lock);
  m_ThreadId = GetCurrentThreadId();
  for (;;) {
    auto next = m_Timers.end();
    for (auto it = m_Timers.begin(); it != m_Timers.end(); ++it) {
      if (next == m_Timers.end() || it->second.DueTime < next->second.DueTime) {
        next = it;
      }
    }
    // Once quiesced, the thread waits here for good, even with timers due.
    if (next == m_Timers.end() || m_Quiesced) {
      m_Changed.wait(lock);
      continue;
    }
    const ULONGLONG now = GetTickCount64();
    if (next->second.DueTime > now) {
      m_Changed.wait_for(lock, std::chrono::milliseconds(next->second.DueTime - now));
      continue;
    }
    const UINT id = next->first;
    // A copy, since the callback may kill its own timer and so erase the map entry.
    const TIMER_ENTRY entry = next->second;
    if (entry.Periodic) {
      // Due times advance by the interval, so a late callback does not shift the ones after it.
      next->second.DueTime += entry.Interval;
      // Missed ticks are dropped: with interval 10, due at 100 but run at 135, 110 is already
      // past, so the next is 136. Run at 104, it stays 110.
      if (next->second.DueTime <= now) {
        next->second.DueTime = now + 1;
      }
    } else {
      m_Timers.erase(next);
    }
    // Set before the unlock, so that KillEvent cannot miss a callback about to start.
    m_RunningId = id;
    lock.unlock();
    entry.Callback(id, 0, entry.User, 0, 0);
    lock.lock();
    m_RunningId = 0;
    m_Changed.notify_all();
  }
}

extern "C" {

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod)
{
  return CMultimediaTimerQueue::Instance().BeginPeriod(uPeriod);
}

MMRESULT WINAPI timeEndPeriod(UINT uPeriod)
{
  return CMultimediaTimerQueue::Instance().EndPeriod(uPeriod);
}

MMRESULT WINAPI timeSetEvent(UINT uDelay, UINT, LPTIMECALLBACK fptc, DWORD_PTR dwUser, UINT fuEvent)
{
  return CMultimediaTimerQueue::Instance().SetEvent(uDelay, fptc, dwUser, fuEvent);
}

MMRESULT WINAPI timeKillEvent(UINT uTimerID)
{
  return CMultimediaTimerQueue::Instance().KillEvent(uTimerID);
}

DWORD WINAPI timeGetTime(VOID)
{
  return GetTickCount();
}

} // extern "C"

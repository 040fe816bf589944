#include "COSTimer.h"

ULONG COSTimer::startWithCallback(void* timerOwner, OSTIMER_CALLBACK timerCallback, void* timerArgument,
                                  ULONG intervalMs, ULONG periodic)
{
  owner = timerOwner;
  callback = timerCallback;
  argument = timerArgument;
  return start(intervalMs, periodic);
}

ULONG COSTimer::start(ULONG intervalMs, ULONG periodic)
{
  if (timerId.load() != 0) {
    return 0;
  }
  interval = intervalMs;
  periodicFlag = periodic;
  resolution = interval > 10 ? interval / 2 : 1;
  timeBeginPeriod(resolution);
  // Running from before timeSetEvent on, so that an expiry that comes before timeSetEvent returns is not lost.
  timerId.store(kStarting);
  const UINT id = timeSetEvent(interval, resolution, expired, reinterpret_cast<DWORD_PTR>(this),
                               periodic ? TIME_PERIODIC : TIME_ONESHOT);
  if (id == 0) {
    timerId.store(0);
    timeEndPeriod(resolution);
    return 0;
  }
  // A one-shot timer that expired already has set its ID back to 0 itself.
  lastId = id;
  UINT starting = kStarting;
  timerId.compare_exchange_strong(starting, id);
  return 1;
}

void CALLBACK COSTimer::expired(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
  auto* timer = reinterpret_cast<COSTimer*>(user);
  if (timer->timerId.load() == 0) {
    return;
  }
  if (!timer->periodicFlag) {
    if (timer->timerId.exchange(0) == 0) {
      return;
    }
    // The period that the start asked for ends with the timer, also when no stop follows.
    timer->endPeriod();
  }
  if (timer->callback != nullptr) {
    timer->callback(timer->owner, timer, timer->argument);
  }
}

void COSTimer::endPeriod()
{
  timeEndPeriod(resolution);
}

void COSTimer::stop()
{
  const UINT id = timerId.exchange(0);
  if (id != 0) {
    endPeriod();
  }
  // Also for a one-shot timer that expired: its callback may still run, and the timer must outlive it.
  if (lastId != 0) {
    timeKillEvent(lastId);
    lastId = 0;
  }
}

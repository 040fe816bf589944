// A multimedia timer that calls a function once or periodically, on the system's multimedia timer thread.
#pragma once

#include <atomic>

#include <win/mmsystem.h>

#include "CDoubleList.h"

class COSTimer;
typedef void (*OSTIMER_CALLBACK)(void* owner, COSTimer* timer, void* argument);

class COSTimer : public CDoubleListNode {
public:
  COSTimer() = default;
  ~COSTimer() { stop(); }
  COSTimer(const COSTimer&) = delete;
  COSTimer& operator=(const COSTimer&) = delete;

  // 1 when the timer runs; 0 when it could not be set, or when it runs already (which is left as it is).
  ULONG start(ULONG intervalMs, ULONG periodic);
  ULONG startWithCallback(void* timerOwner, OSTIMER_CALLBACK timerCallback, void* timerArgument, ULONG intervalMs,
                          ULONG periodic);
  void stop();
  UINT getTimerId() const { return timerId.load(); }

private:
  // The ID while timeSetEvent runs.
  static constexpr UINT kStarting = 0xFFFFFFFF;
  static void CALLBACK expired(UINT id, UINT message, DWORD_PTR user, DWORD_PTR, DWORD_PTR);
  void endPeriod();

  void* owner = nullptr;
  OSTIMER_CALLBACK callback = nullptr;
  void* argument = nullptr;
  std::atomic<UINT> timerId{0};
  ULONG resolution = 0;
  ULONG interval = 0;
  ULONG periodicFlag = 0;
  // The ID timeSetEvent gave, kept past a one-shot expiry until the stop.
  UINT lastId = 0;
};

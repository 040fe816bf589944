#include "ke_clock.h"
#include "ke_control.h"
#include "ke_dispatch.h"

void KiAdvanceClock(ULONGLONG Delta100ns) {
  std::lock_guard<std::mutex> Guard(KiDispatcherLock());
  KiSetManualInterruptTime(KiQueryInterruptTime() + Delta100ns);
  KiWakeTimedWaitersLocked();
}

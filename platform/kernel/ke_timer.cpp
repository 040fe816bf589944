#include "ke_clock.h"
#include "ke_control.h"

void KiAdvanceClock(ULONGLONG Delta100ns) {
  KiSetManualInterruptTime(KiQueryInterruptTime() + Delta100ns);
}

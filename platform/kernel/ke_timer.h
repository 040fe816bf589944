// The timer table: set timers in due order, expired by the clock thread on the real clock and by KiAdvanceClock
// on the manual one.
#pragma once

// The clock changed between real and manual: the clock thread looks at the table again.
void KiClockModeChanged();

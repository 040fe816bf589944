// A count of things missed for lack of something (a semaphore release, a free block), taken one at a time by
// whoever can make one up, from any thread.
#pragma once

#include "wdm.h"

// Takes one from the count if there is one.
inline bool takeMissed(volatile LONG* missed)
{
  LONG count = InterlockedCompareExchange(missed, 0, 0);
  while (count > 0) {
    LONG seen = InterlockedCompareExchange(missed, count - 1, count);
    if (seen == count) {
      return true;
    }
    count = seen;
  }
  return false;
}

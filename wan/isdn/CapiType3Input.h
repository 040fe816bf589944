// The record a kernel caller of kvcapi passes as the Type3InputBuffer of its internal put and get requests: the
// message and, for DATA_B3, its data. 64-bit fields in every build, as kvcapi reads them.
#pragma once

#include "wintypes.h"

struct type3InputBuffer {
  ULONGLONG capiMessage;
  ULONGLONG b3Data;
};
static_assert(sizeof(type3InputBuffer) == 16, "type3InputBuffer layout");

// The information elements kvcapi knows: the title of each one's dump and its slot in the element table.
#pragma once

#include "CDss1Message.h"

struct DSS1_ELEMENT_INFO {
  UCHAR id;
  UCHAR slot; // an ElementSlot; SlotDumpOnly for elements that are traced but not kept
  const char* title;
};

// NULL for identifiers kvcapi does not know, and for single-octet elements.
const DSS1_ELEMENT_INFO* dss1ElementInfo(ULONG id);

// The DPC queue, served by one DPC thread at DISPATCH_LEVEL, so that no two instances of a KDPC ever overlap.
#pragma once

#include <nt/ke.h>

// Caller names the module in stops.
BOOLEAN KiInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2, const void* Caller);
// Returns once the queue is empty and no DPC routine runs.
void KiFlushDpcQueue();

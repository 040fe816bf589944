// The DPC queues: one per simulated processor, each served by its own DPC thread at DISPATCH_LEVEL. A DPC queued
// from a processor's DPC (or from a thread at DISPATCH_LEVEL) goes to that processor's queue and keeps its order
// there; one queued from below DISPATCH_LEVEL goes to the next processor in turn, so DPCs of one driver may run at
// the same time, as on a multiprocessor. KV_DPC_THREADS sets the number of processors (2 unless set).
#pragma once

#include <nt/ke.h>

// Caller names the module in stops.
BOOLEAN KiInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2, const void* Caller);
// Returns once every queue is empty and no DPC routine runs.
void KiFlushDpcQueue();

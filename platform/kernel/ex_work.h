// The system worker threads: one queue, served at PASSIVE_LEVEL by a few threads so that an item that waits for
// another does not hold up the rest.
#pragma once

#include <nt/ex.h>

constexpr int ExpWorkerThreads = 4;

// Queues an item; Caller names the module in the stop for an item that is still queued.
void ExpQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType, const void* Caller);

// The driver's routine behind an item: its own, or the routine of the I/O work item it carries.
const void* ExpRoutineOfWorkItem(PWORK_QUEUE_ITEM WorkItem);

// The dispatcher database: state of every dispatcher object and the wait lists, under one lock, as on Windows.
#pragma once

#include <mutex>

#include <nt/ke.h>

#include "ke_thread.h"

std::mutex& KiDispatcherLock();

// Dispatcher lock held for all of these.
bool KiIsSignaledFor(PDISPATCHER_HEADER Object, PKTHREAD Thread);
void KiSetSignalState(PDISPATCHER_HEADER Object, LONG SignalState);
// Satisfies the waits the object's state now allows, in wait-list order.
void KiWaitTestLocked(PDISPATCHER_HEADER Object);
// The manual clock moved: timed waiters look at their deadlines again.
void KiWakeTimedWaitersLocked();

// Signals the thread object of a thread that has ended and releases what waits for it.
void KiSignalThreadTerminated(PKTHREAD Thread);

inline LONG KiReadSignalState(const DISPATCHER_HEADER* Object)
{
  return __atomic_load_n(&Object->SignalState, __ATOMIC_ACQUIRE);
}

inline void KiInitializeDispatcherHeader(PDISPATCHER_HEADER Header, UCHAR Type, SIZE_T Size, LONG SignalState)
{
  Header->Type = Type;
  Header->Absolute = 0;
  Header->Size = (UCHAR)(Size / sizeof(LONG));
  Header->Inserted = 0;
  __atomic_store_n(&Header->SignalState, SignalState, __ATOMIC_RELEASE);
  InitializeListHead(&Header->WaitListHead);
}

// The VCs' work handed to NDIS work items: a release that could not run where the client asked for it, the
// delete of an incoming call's NDIS VC and the retry of a failed listen. Such work may still run when the client closes
// the address family or NDIS halts the adapter, so it is counted: a closed call manager goes only once the work has
// ended, and the halt waits for it, so no work item runs on a call manager or adapter that is gone.
#pragma once

#include <ndis.h>

class CCallManager;

class CVcWork {
public:
  CVcWork();

  CVcWork(const CVcWork&) = delete;
  CVcWork& operator=(const CVcWork&) = delete;

  // At DriverEntry, before any VC exists.
  void init();
  // Counts the work and schedules it; the routine ends with done().
  void queue(PNDIS_WORK_ITEM workItem, NDIS_PROC_PTR routine, PVOID context);
  // The last step of a queued routine: after it, the routine touches nothing of the VC or its call manager.
  void done();
  // The call manager of a closed address family: deleted now, or by the last work under way.
  void retire(CCallManager* callManager);
  // Waits at PASSIVE_LEVEL until no work is under way.
  void waitIdle();

private:
  // The caller holds m_lock.
  void leaveLocked();

  KSPIN_LOCK m_lock;
  LONG m_running;
  CCallManager* m_retired;
  // Signalled while no work is under way.
  KEVENT m_idle;
};

extern CVcWork g_vcWork;

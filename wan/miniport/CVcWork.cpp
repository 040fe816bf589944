#include "CVcWork.h"

#include "CCallManager.h"
#include "KvmpaTrace.h"

CVcWork g_vcWork;

CVcWork::CVcWork() : m_lock(0), m_running(0), m_retired(nullptr), m_idle{} {}

void CVcWork::init()
{
  KeInitializeSpinLock(&m_lock);
  KeInitializeEvent(&m_idle, NotificationEvent, TRUE);
  m_running = 0;
  m_retired = nullptr;
}

void CVcWork::queue(PNDIS_WORK_ITEM workItem, NDIS_PROC_PTR routine, PVOID context)
{
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  if (m_running++ == 0) {
    KeClearEvent(&m_idle);
  }
  KeReleaseSpinLock(&m_lock, irql);
  NdisInitializeWorkItem(workItem, routine, context);
  NdisScheduleWorkItem(workItem);
}

void CVcWork::done()
{
  CCallManager* retired = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  // The last work deletes a retired call manager and stays counted until it has. Otherwise it leaves in the same
  // step as it looked: a retire in between would find it still counted and leave the call manager to no one.
  if (m_running == 1 && m_retired != nullptr) {
    retired = m_retired;
    m_retired = nullptr;
  } else {
    leaveLocked();
  }
  KeReleaseSpinLock(&m_lock, irql);
  if (retired != nullptr) {
    MPTRACE(MP_LIFETIME, dbInfo, "delete call manager %p after the vc work", retired);
    delete retired;
    KeAcquireSpinLock(&m_lock, &irql);
    leaveLocked();
    KeReleaseSpinLock(&m_lock, irql);
  }
}

void CVcWork::leaveLocked()
{
  if (--m_running == 0) {
    KeSetEvent(&m_idle, IO_NO_INCREMENT, FALSE);
  }
}

void CVcWork::retire(CCallManager* callManager)
{
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  bool now = m_running == 0;
  if (!now) {
    m_retired = callManager;
  }
  KeReleaseSpinLock(&m_lock, irql);
  if (now) {
    delete callManager;
  } else {
    MPTRACE(MP_LIFETIME, dbInfo, "call manager %p goes after the vc work under way", callManager);
  }
}

void CVcWork::waitIdle()
{
  KeWaitForSingleObject(&m_idle, Executive, KernelMode, FALSE, nullptr);
}

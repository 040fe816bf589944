/*
 * Keeps all set timers in one list ordered by due time, under the same dispatcher lock that waits
 * use. Setting a timer links it and wakes the clock thread, which the first set starts and which
 * sleeps until the earliest due time. Expiry signals the timer, satisfies waiters, relinks a
 * periodic timer and queues the DPC. While the manual clock is active the clock thread expires
 * nothing, and KiAdvanceClock steps time from one due time to the next, flushing DPCs at each
 * step.
 */
#include "ke_timer.h"

#include <condition_variable>
#include <thread>

#include "ke_clock.h"
#include "ke_control.h"
#include "ke_dispatch.h"
#include "ke_dpc.h"
#include "vf_pending.h"
#include "vf_stop.h"

namespace {

// Guarded by the dispatcher lock, like the timers' own state.
struct TIMER_TABLE {
  LIST_ENTRY Timers; // by due time; equal due times in the order they were set
  std::condition_variable Changed;
  bool ClockThreadStarted = false;
};

TIMER_TABLE& TimerTable()
{
  static TIMER_TABLE* Table = [] {
    TIMER_TABLE* New = new TIMER_TABLE;
    InitializeListHead(&New->Timers);
    return New;
  }();
  return *Table;
}

PKTIMER FirstTimerLocked(TIMER_TABLE& Table)
{
  return IsListEmpty(&Table.Timers) ? NULL : CONTAINING_RECORD(Table.Timers.Flink, KTIMER, TimerListEntry);
}

// Compares addresses only and reads nothing from Timer, so it also works for a timer whose memory
// holds garbage.
bool IsSetLocked(TIMER_TABLE& Table, PKTIMER Timer)
{
  for (PLIST_ENTRY Entry = Table.Timers.Flink; Entry != &Table.Timers; Entry = Entry->Flink) {
    if (Entry == &Timer->TimerListEntry) {
      return true;
    }
  }
  return false;
}

void InsertLocked(TIMER_TABLE& Table, PKTIMER Timer)
{
  PLIST_ENTRY Entry = Table.Timers.Flink;
  // The <= passes timers with an equal due time, which keeps them in the order they were set. With
  // 100, 200 and 300 in the list, a new 200 stops at 300 and is linked just before it; if the loop
  // reaches the list head, the timer goes last.
  while (Entry != &Table.Timers &&
         CONTAINING_RECORD(Entry, KTIMER, TimerListEntry)->DueTime.QuadPart <= Timer->DueTime.QuadPart) {
    Entry = Entry->Flink;
  }
  InsertTailList(Entry, &Timer->TimerListEntry);
  Timer->Header.Inserted = TRUE;
  // The clock thread may be sleeping towards a later due time and has to work out its wake-up
  // again.
  Table.Changed.notify_all();
}

void RemoveLocked(PKTIMER Timer)
{
  RemoveEntryList(&Timer->TimerListEntry);
  Timer->Header.Inserted = FALSE;
}

// Signals the timer, queues its DPC and sets a periodic timer again.
void ExpireLocked(TIMER_TABLE& Table, PKTIMER Timer)
{
  // Unlinked first, because a periodic timer is linked again below under a new due time.
  RemoveLocked(Timer);
  KiSetSignalState(&Timer->Header, 1);
  // Waiters are satisfied before the DPC is queued. For a synchronization timer the first
  // satisfied wait sets the state back to 0, so one waiter gets through per expiry.
  KiWaitTestLocked(&Timer->Header);
  if (Timer->Period != 0) {
    // Counted from the old due time and not from now, so late expiry does not add up to drift.
    // Period is in milliseconds and times are in 100 ns units: a due time of 1,000,000 with a
    // period of 10 gives 1,100,000, which KiNextTick then adjusts.
    Timer->DueTime.QuadPart = KiNextTick(Timer->DueTime.QuadPart + (ULONGLONG)Timer->Period * 10000);
    InsertLocked(Table, Timer);
  }
  if (Timer->Dpc != NULL) {
    LARGE_INTEGER SystemTime;
    SystemTime.QuadPart = KiQuerySystemTime();
    // The DPC's two arguments carry the low and high halves of the system time, as Windows passes
    // them to timer DPCs.
    KiInsertQueueDpc(Timer->Dpc, (PVOID)(ULONG_PTR)SystemTime.u.LowPart, (PVOID)(ULONG_PTR)(ULONG)SystemTime.u.HighPart,
                     NULL);
  }
}

// Expires every timer due at or before Now; true when one expired. It runs at the clock's DISPATCH_LEVEL, so that
// the DPCs of timers due together go to one processor, in due order.
bool ExpireDueLocked(TIMER_TABLE& Table, ULONGLONG Now)
{
  PKTHREAD Thread = KiCurrentThread();
  KIRQL Irql = Thread->Irql;
  KiSetIrql(Thread, Irql > DISPATCH_LEVEL ? Irql : DISPATCH_LEVEL);
  bool Expired = false;
  // The head is fetched afresh on each pass, since expiry relinks periodic timers. One whose next
  // due time is still not after Now expires again in this same loop.
  while (PKTIMER Timer = FirstTimerLocked(Table)) {
    if (Timer->DueTime.QuadPart > Now) {
      break;
    }
    ExpireLocked(Table, Timer);
    Expired = true;
  }
  // Lowering can make KiSetIrql deliver APCs, which takes the dispatcher lock this caller already
  // holds. Routines are queued under that lock, so none can have been added since the raise.
  KiSetIrql(Thread, Irql);
  return Expired;
}

void RunClockThread(PKTHREAD Thread)
{
  KiAttachThread(Thread);
  TIMER_TABLE& Table = TimerTable();
  std::unique_lock<std::mutex> Guard(KiDispatcherLock());
  for (;;) {
    // Tested again after every wake-up, because the clock may have changed mode during the sleep.
    // In manual mode the thread just waits for the next notification.
    if (KiManualClockActive()) {
      Table.Changed.wait(Guard);
      continue;
    }
    ExpireDueLocked(Table, KiQueryInterruptTime());
    PKTIMER First = FirstTimerLocked(Table);
    if (First == NULL) {
      Table.Changed.wait(Guard);
    } else {
      // The sleep may end early, through a new timer, a mode change or a spurious wake-up. The
      // loop therefore starts over from the clock and the list head and assumes nothing.
      Table.Changed.wait_until(Guard, KiInterruptTimeToSteady(First->DueTime.QuadPart));
    }
  }
}

// Returns whether the timer was already set; setting it again replaces its due time, period and
// DPC. The argument checks come before the lock is taken, because VfStop must not run under it.
BOOLEAN SetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc, const void* Caller)
{
  if (KiCurrentThread()->Irql > DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, Caller, "KeSetTimer above DISPATCH_LEVEL", (ULONG_PTR)Timer);
    return FALSE;
  }
  if (Period < 0) {
    VfStop(TIMER_OR_DPC_INVALID, Caller, "KeSetTimerEx with a negative period", (ULONG_PTR)Timer, (ULONG_PTR)Period);
    return FALSE;
  }
  TIMER_TABLE& Table = TimerTable();
  std::lock_guard<std::mutex> Guard(KiDispatcherLock());
  if (!Table.ClockThreadStarted) {
    // Changed under the lock, so only one clock thread is ever started. That thread first blocks
    // on the same lock until this call is done.
    Table.ClockThreadStarted = true;
    std::thread(RunClockThread, KiCreateThreadRecord(KTHREAD_KIND::Clock)).detach();
  }
  // The flag spares the list walk for a timer that is plainly not set, and the walk then confirms
  // what the flag claims.
  BOOLEAN WasSet = Timer->Header.Inserted && IsSetLocked(Table, Timer);
  if (WasSet) {
    RemoveLocked(Timer);
  }
  KiSetSignalState(&Timer->Header, 0);
  // A positive due time is an absolute system time. A negative one is relative, so -10,000 means 1
  // ms from now.
  Timer->Header.Absolute = DueTime.QuadPart > 0;
  Timer->DueTime.QuadPart = KiDueTimeToInterruptTime(DueTime.QuadPart);
  Timer->Period = Period;
  Timer->Dpc = Dpc;
  InsertLocked(Table, Timer);
  // A due time already past expires at once, as on Windows.
  if (Timer->DueTime.QuadPart <= KiQueryInterruptTime()) {
    // Called only after the insert, because ExpireLocked begins by unlinking the timer.
    ExpireLocked(Table, Timer);
  }
  return WasSet;
}

void InitializeTimer(PKTIMER Timer, TIMER_TYPE Type, const void* Caller)
{
  TIMER_TABLE& Table = TimerTable();
  std::unique_lock<std::mutex> Guard(KiDispatcherLock());
  // Looked up in the table, since the timer's memory may be uninitialised.
  if (IsSetLocked(Table, Timer)) {
    // The stop's hook may call the kernel, so no kernel lock is held across it.
    Guard.unlock();
    VfStop(TIMER_OR_DPC_INVALID, Caller, "KeInitializeTimer on a timer that is set", (ULONG_PTR)Timer);
    return;
  }
  KiInitializeDispatcherHeader(&Timer->Header,
                               Type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject,
                               sizeof(KTIMER), 0);
  Timer->DueTime.QuadPart = 0;
  Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = NULL;
  Timer->Dpc = NULL;
  Timer->Period = 0;
}

} // namespace

void KiCollectPendingTimers(const std::string& Module, std::vector<std::string>* Pending)
{
  TIMER_TABLE& Table = TimerTable();
  std::lock_guard<std::mutex> Guard(KiDispatcherLock());
  for (PLIST_ENTRY Entry = Table.Timers.Flink; Entry != &Table.Timers; Entry = Entry->Flink) {
    PKTIMER Timer = CONTAINING_RECORD(Entry, KTIMER, TimerListEntry);
    // A timer belongs to a module through its DPC routine, so timers without a DPC are not
    // reported.
    if (Timer->Dpc != NULL && KiModuleNameOfAddress((const void*)Timer->Dpc->DeferredRoutine) == Module) {
      Pending->push_back(Timer->Period != 0 ? "periodic timer set with a DPC of the module"
                                            : "timer set with a DPC of the module");
    }
  }
}

bool KiTimerSetInRange(const void* Base, SIZE_T Size)
{
  TIMER_TABLE& Table = TimerTable();
  std::lock_guard<std::mutex> Guard(KiDispatcherLock());
  for (PLIST_ENTRY Entry = Table.Timers.Flink; Entry != &Table.Timers; Entry = Entry->Flink) {
    ULONG_PTR Timer = (ULONG_PTR)CONTAINING_RECORD(Entry, KTIMER, TimerListEntry);
    // Tests where each KTIMER starts, with the end excluded: for Base 0x1000 and Size 0x100, a
    // timer at 0x10F8 counts and one at 0x1100 does not.
    if (Timer >= (ULONG_PTR)Base && Timer < (ULONG_PTR)Base + Size) {
      return true;
    }
  }
  return false;
}

void KiClockModeChanged()
{
  std::lock_guard<std::mutex> Guard(KiDispatcherLock());
  TimerTable().Changed.notify_all();
  // Timed waiters sleep with a real deadline on one clock and without one on the other, so they
  // too must wake and choose again.
  KiWakeTimedWaitersLocked();
}

// Moves the manual clock forward in steps and returns once the target is reached and a pass
// expires nothing. From 0 with a Delta100ns of 100 and one-shot timers due at 30 and 70, the clock
// stops at 30, 70 and 100. Target is fixed at the start, so timers set by DPCs on the way are
// honoured if they fall due by then.
void KiAdvanceClock(ULONGLONG Delta100ns)
{
  TIMER_TABLE& Table = TimerTable();
  ULONGLONG Target;
  {
    std::lock_guard<std::mutex> Guard(KiDispatcherLock());
    Target = KiQueryInterruptTime() + Delta100ns;
  }
  for (;;) {
    bool Expired;
    {
      std::lock_guard<std::mutex> Guard(KiDispatcherLock());
      ULONGLONG Now = KiQueryInterruptTime();
      PKTIMER First = FirstTimerLocked(Table);
      ULONGLONG Step = First != NULL && (ULONGLONG)First->DueTime.QuadPart < Target ? First->DueTime.QuadPart : Target;
      // A timer may already be due, which puts Step at or before Now; the clock is not moved back
      // for it.
      if (Step > Now) {
        KiSetManualInterruptTime(Step);
      }
      Expired = ExpireDueLocked(Table, KiQueryInterruptTime());
      KiWakeTimedWaitersLocked();
    }
    // The DPCs of this moment run before the clock moves on.
    KiFlushDpcQueue();
    // After an expiry the loop goes round again, as the DPCs just run may have set timers that are
    // due before Target.
    if (!Expired) {
      std::lock_guard<std::mutex> Guard(KiDispatcherLock());
      if (KiQueryInterruptTime() >= Target) {
        break;
      }
    }
  }
}

extern "C" {

VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
  InitializeTimer(Timer, Type, KI_CALLER());
}

VOID NTAPI KeInitializeTimer(PKTIMER Timer)
{
  InitializeTimer(Timer, NotificationTimer, KI_CALLER());
}

BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
  return SetTimer(Timer, DueTime, 0, Dpc, KI_CALLER());
}

BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
  return SetTimer(Timer, DueTime, Period, Dpc, KI_CALLER());
}

// TRUE means the timer was still set. The signal state is left alone, and so is a DPC already
// queued by an earlier expiry.
BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer)
{
  if (KiCurrentThread()->Irql > DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "KeCancelTimer above DISPATCH_LEVEL", (ULONG_PTR)Timer);
    return FALSE;
  }
  TIMER_TABLE& Table = TimerTable();
  std::lock_guard<std::mutex> Guard(KiDispatcherLock());
  if (!Timer->Header.Inserted || !IsSetLocked(Table, Timer)) {
    return FALSE;
  }
  RemoveLocked(Timer);
  return TRUE;
}

BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer)
{
  return (BOOLEAN)(KiReadSignalState(&Timer->Header) != 0);
}

} // extern "C"

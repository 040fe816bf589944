/*
 * Each routine makes one change to a doubly linked list, a singly linked list or a ULONG counter
 * while it holds the spin lock its caller passes in. The inserting and adding routines read the
 * old state under that same hold and return it, so a NULL from an insert or push tells the caller
 * that the list was empty. This only works if the other users of the list or counter take the same
 * lock.
 */
#include "ke_spinlock.h"
#include "vf_stop.h"

#include <nt/ex.h>

// Windows holds these locks with interrupts off, at whatever IRQL the caller runs; the IRQL is left alone here.

extern "C" {

PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
  KiAcquireSpinLockRaw(Lock, KI_CALLER());
  PLIST_ENTRY First = IsListEmpty(ListHead) ? NULL : ListHead->Flink;
  InsertHeadList(ListHead, ListEntry);
  KiReleaseSpinLockRaw(Lock, KI_CALLER());
  return First;
}

PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
  KiAcquireSpinLockRaw(Lock, KI_CALLER());
  // Read before the insertion, since afterwards Blink would name the new entry itself.
  PLIST_ENTRY Last = IsListEmpty(ListHead) ? NULL : ListHead->Blink;
  InsertTailList(ListHead, ListEntry);
  KiReleaseSpinLockRaw(Lock, KI_CALLER());
  return Last;
}

PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
  KiAcquireSpinLockRaw(Lock, KI_CALLER());
  // RemoveHeadList on an empty list would hand back the list head as if it were an entry.
  PLIST_ENTRY Entry = IsListEmpty(ListHead) ? NULL : RemoveHeadList(ListHead);
  KiReleaseSpinLockRaw(Lock, KI_CALLER());
  return Entry;
}

PSINGLE_LIST_ENTRY NTAPI ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY ListEntry,
                                                    PKSPIN_LOCK Lock)
{
  KiAcquireSpinLockRaw(Lock, KI_CALLER());
  PSINGLE_LIST_ENTRY First = ListHead->Next;
  PushEntryList(ListHead, ListEntry);
  KiReleaseSpinLockRaw(Lock, KI_CALLER());
  return First;
}

PSINGLE_LIST_ENTRY NTAPI ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
  KiAcquireSpinLockRaw(Lock, KI_CALLER());
  PSINGLE_LIST_ENTRY Entry = PopEntryList(ListHead);
  KiReleaseSpinLockRaw(Lock, KI_CALLER());
  return Entry;
}

ULONG NTAPI ExInterlockedAddUlong(PULONG Addend, ULONG Increment, PKSPIN_LOCK Lock)
{
  KiAcquireSpinLockRaw(Lock, KI_CALLER());
  // The sum wraps: adding 1 to 0xFFFFFFFF stores 0 and returns 0xFFFFFFFF.
  ULONG Old = *Addend;
  *Addend = Old + Increment;
  KiReleaseSpinLockRaw(Lock, KI_CALLER());
  return Old;
}

} // extern "C"

/*
 * Maps handle values to objects through a vector of slots under one process-wide lock. Insert
 * fills a slot, the Reference calls look an object up and add a reference while the lock is held,
 * and Remove empties the slot and passes the table's reference to the caller. Freed slots are
 * reused, so a closed handle value can later name another object.
 */
#include "HandleTable.h"

#include <new>

namespace {

// Never destroyed: handles stay open until the process is gone, also while static destructors run.
struct HANDLE_TABLE {
  std::mutex Lock;
  std::vector<CWin32Object*> Slots; // slot i is handle (i + 1) * 4
  std::vector<size_t> FreeSlots;
};
HANDLE_TABLE& Table()
{
  static HANDLE_TABLE* table = new HANDLE_TABLE;
  return *table;
}

// The caller holds the table's lock. Handle 12 gives slot 12 / 4 - 1 = 2; 0 and values that are
// not multiples of 4 are refused before the division. An emptied slot counts as not open.
bool SlotOf(HANDLE handle, size_t* slot)
{
  const ULONG_PTR value = reinterpret_cast<ULONG_PTR>(handle);
  if (value == 0 || (value & 3) != 0 || handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  *slot = value / 4 - 1;
  return *slot < Table().Slots.size() && Table().Slots[*slot] != nullptr;
}

} // namespace

HANDLE CHandleTable::Insert(CWin32Object* object)
{
  std::lock_guard<std::mutex> guard(Table().Lock);
  size_t slot;
  if (!Table().FreeSlots.empty()) {
    // The slot freed last is reused first: after handle 8 is closed, the next Insert answers 8
    // again.
    slot = Table().FreeSlots.back();
    Table().FreeSlots.pop_back();
  } else {
    slot = Table().Slots.size();
    Table().Slots.push_back(nullptr);
  }
  Table().Slots[slot] = object;
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>((slot + 1) * 4));
}

CWin32Object* CHandleTable::Reference(HANDLE handle)
{
  std::lock_guard<std::mutex> guard(Table().Lock);
  size_t slot;
  if (!SlotOf(handle, &slot)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Counted under the lock, so that another thread cannot remove the handle and release the object
  // between lookup and reference.
  Table().Slots[slot]->Reference();
  return Table().Slots[slot];
}

CWin32Object* CHandleTable::Reference(HANDLE handle, WIN32_OBJECT_TYPE type)
{
  // No guard here: the untyped Reference takes the lock itself, and std::mutex is not recursive.
  CWin32Object* object = Reference(handle);
  if (object != nullptr && object->Type() != type) {
    object->Dereference();
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

CWin32Object* CHandleTable::ReferenceIf(HANDLE handle, WIN32_OBJECT_TYPE type)
{
  std::lock_guard<std::mutex> guard(Table().Lock);
  size_t slot;
  if (!SlotOf(handle, &slot) || Table().Slots[slot]->Type() != type) {
    return nullptr;
  }
  Table().Slots[slot]->Reference();
  return Table().Slots[slot];
}

CWin32Object* CHandleTable::Remove(HANDLE handle, bool* lastHandle)
{
  std::lock_guard<std::mutex> guard(Table().Lock);
  size_t slot;
  if (!SlotOf(handle, &slot)) {
    return nullptr;
  }
  CWin32Object* object = Table().Slots[slot];
  Table().Slots[slot] = nullptr;
  Table().FreeSlots.push_back(slot);
  // Looks for another slot with the same object. If handles 4 and 8 share one, removing 4 reports
  // false and removing 8 then reports true. For a handle that is not open, lastHandle is left
  // unwritten.
  bool last = true;
  for (CWin32Object* other : Table().Slots) {
    if (other == object) {
      last = false;
      break;
    }
  }
  *lastHandle = last;
  return object;
}

ULONG CHandleTable::CountHandles(const CWin32Object* object)
{
  std::lock_guard<std::mutex> guard(Table().Lock);
  ULONG count = 0;
  for (CWin32Object* other : Table().Slots) {
    count += other == object ? 1 : 0;
  }
  return count;
}

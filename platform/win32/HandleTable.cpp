#include "HandleTable.h"

#include <new>

namespace {

std::mutex g_HandleLock;
std::vector<CWin32Object*> g_Handles;  // slot i is handle (i + 1) * 4
std::vector<size_t> g_FreeSlots;

bool SlotOf(HANDLE handle, size_t* slot) {
  const ULONG_PTR value = reinterpret_cast<ULONG_PTR>(handle);
  if (value == 0 || (value & 3) != 0 || handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  *slot = value / 4 - 1;
  return *slot < g_Handles.size() && g_Handles[*slot] != nullptr;
}

}  // namespace

HANDLE CHandleTable::Insert(CWin32Object* object) {
  std::lock_guard<std::mutex> guard(g_HandleLock);
  size_t slot;
  if (!g_FreeSlots.empty()) {
    slot = g_FreeSlots.back();
    g_FreeSlots.pop_back();
  } else {
    slot = g_Handles.size();
    g_Handles.push_back(nullptr);
  }
  g_Handles[slot] = object;
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>((slot + 1) * 4));
}

CWin32Object* CHandleTable::Reference(HANDLE handle) {
  std::lock_guard<std::mutex> guard(g_HandleLock);
  size_t slot;
  if (!SlotOf(handle, &slot)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  g_Handles[slot]->Reference();
  return g_Handles[slot];
}

CWin32Object* CHandleTable::Reference(HANDLE handle, WIN32_OBJECT_TYPE type) {
  CWin32Object* object = Reference(handle);
  if (object != nullptr && object->Type() != type) {
    object->Dereference();
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

CWin32Object* CHandleTable::Remove(HANDLE handle, bool* lastHandle) {
  std::lock_guard<std::mutex> guard(g_HandleLock);
  size_t slot;
  if (!SlotOf(handle, &slot)) {
    return nullptr;
  }
  CWin32Object* object = g_Handles[slot];
  g_Handles[slot] = nullptr;
  g_FreeSlots.push_back(slot);
  bool last = true;
  for (CWin32Object* other : g_Handles) {
    if (other == object) {
      last = false;
      break;
    }
  }
  *lastHandle = last;
  return object;
}

ULONG CHandleTable::CountHandles(const CWin32Object* object) {
  std::lock_guard<std::mutex> guard(g_HandleLock);
  ULONG count = 0;
  for (CWin32Object* other : g_Handles) {
    count += other == object ? 1 : 0;
  }
  return count;
}

#include "ex_handle.h"

#include <map>
#include <mutex>

#include "ke_control.h"
#include "ke_thread.h"
#include "vf_stop.h"

#define INVALID_KERNEL_HANDLE 0x00000093

namespace {

struct HANDLE_ENTRY {
  const EX_HANDLE_TYPE* Type;
  std::shared_ptr<void> Object;
  std::string Owner;
};

struct HANDLE_TABLE {
  std::mutex Lock;
  std::map<ULONG_PTR, HANDLE_ENTRY> Entries;
  ULONG_PTR Next = 4;
};

HANDLE_TABLE& HandleTable()
{
  static HANDLE_TABLE* Table = new HANDLE_TABLE;
  return *Table;
}

// Kernel handles have the top bit set, as on Windows, so they never pass for a process's handles.
constexpr ULONG_PTR KernelHandleBit = (ULONG_PTR)1 << (sizeof(ULONG_PTR) * 8 - 1);

} // namespace

HANDLE ExpCreateHandle(const EX_HANDLE_TYPE* Type, std::shared_ptr<void> Object, const void* Owner)
{
  std::string Module = KiModuleNameOfAddress(Owner);
  HANDLE_TABLE& Table = HandleTable();
  std::lock_guard<std::mutex> Guard(Table.Lock);
  ULONG_PTR Value = Table.Next;
  Table.Next += 4;
  Table.Entries.emplace(Value, HANDLE_ENTRY{Type, std::move(Object), std::move(Module)});
  return (HANDLE)(Value | KernelHandleBit);
}

std::shared_ptr<void> ExpReferenceHandle(HANDLE Handle, const EX_HANDLE_TYPE* Type, const EX_HANDLE_TYPE** FoundType)
{
  HANDLE_TABLE& Table = HandleTable();
  std::lock_guard<std::mutex> Guard(Table.Lock);
  auto Found = Table.Entries.find((ULONG_PTR)Handle & ~KernelHandleBit);
  if (((ULONG_PTR)Handle & KernelHandleBit) == 0 || Found == Table.Entries.end()) {
    return nullptr;
  }
  if (FoundType != nullptr) {
    *FoundType = Found->second.Type;
  }
  if (Type != nullptr && Found->second.Type != Type) {
    return nullptr;
  }
  return Found->second.Object;
}

NTSTATUS ExpCloseHandle(HANDLE Handle, const void* Caller)
{
  std::shared_ptr<void> Object;
  {
    HANDLE_TABLE& Table = HandleTable();
    std::lock_guard<std::mutex> Guard(Table.Lock);
    auto Found = Table.Entries.find((ULONG_PTR)Handle & ~KernelHandleBit);
    if (((ULONG_PTR)Handle & KernelHandleBit) != 0 && Found != Table.Entries.end()) {
      Object = std::move(Found->second.Object);
      Table.Entries.erase(Found);
    }
  }
  if (!Object) {
    VfStop(INVALID_KERNEL_HANDLE, Caller, "ZwClose of a handle that is not open", (ULONG_PTR)Handle);
    return STATUS_INVALID_HANDLE;
  }
  // The type's close runs here, outside the table lock, unless a reference is still out.
  Object.reset();
  return STATUS_SUCCESS;
}

std::vector<KI_OPEN_HANDLE> KiQueryOpenHandles(const char* Module)
{
  std::vector<KI_OPEN_HANDLE> Open;
  HANDLE_TABLE& Table = HandleTable();
  std::lock_guard<std::mutex> Guard(Table.Lock);
  for (const auto& [Value, Entry] : Table.Entries) {
    if (Entry.Owner == Module) {
      Open.push_back(KI_OPEN_HANDLE{(HANDLE)(Value | KernelHandleBit), Entry.Type->Name});
    }
  }
  return Open;
}

extern "C" NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
  if (KiCurrentThread()->Irql > PASSIVE_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "ZwClose above PASSIVE_LEVEL", (ULONG_PTR)Handle);
    return STATUS_UNSUCCESSFUL;
  }
  return ExpCloseHandle(Handle, KI_CALLER());
}

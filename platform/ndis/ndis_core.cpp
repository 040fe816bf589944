// NDIS's tables and checks, memory, packet and buffer pools, timers and work items.
#include "ndis_internal.h"

#include <chrono>
#include <thread>

#include "ex_pool.h"
#include "ke_control.h"
#include "vf_stop.h"

namespace ndis {

namespace {

constexpr ULONG PacketTag = 0x6B70444E;     // "NDpk"
constexpr ULONG PacketPoolTag = 0x6C70444E; // "NDpl"

// Names the limit a function allows, not the current level. Whatever is neither passive nor APC
// prints as DISPATCH_LEVEL, so a higher limit would need a name of its own here.
const char* IrqlName(KIRQL Irql)
{
  return Irql == PASSIVE_LEVEL ? "PASSIVE_LEVEL" : Irql == APC_LEVEL ? "APC_LEVEL" : "DISPATCH_LEVEL";
}

} // namespace

// Built on first use and deliberately not deleted, so worker threads and DPCs that still run at
// process exit find a live lock and live tables.
NDIS_STATE& State()
{
  static NDIS_STATE* Instance = new NDIS_STATE;
  return *Instance;
}

// The caller holds State().Lock. With LastHandle at 0x20 the next handle is 0x10030. FindLocked
// relies on this base and spacing to recognize handles.
ULONG_PTR NewHandleLocked()
{
  // Spaced like pool addresses, never zero and never reused.
  State().LastHandle += 0x10;
  return 0x10000 + State().LastHandle;
}

// The caller holds State().Lock, which stays held through the stop, so nothing on the stop's path
// may take it. The shared pointer keeps the object alive even if its table entry is erased later.
// On an unknown handle the result is null once the stop returns, so callers must test it.
template <class T>
std::shared_ptr<T> FindLocked(std::map<ULONG_PTR, std::shared_ptr<T>>& Table, NDIS_HANDLE Handle, const char* Kind,
                              const char* Function, const void* Caller)
{
  ULONG_PTR Value = FromHandle(Handle);
  auto Found = Table.find(Value);
  if (Found != Table.end()) {
    return Found->second;
  }
  // Tells a stale handle from a random value by number alone. With LastHandle at 0x30, 0x10020 has
  // been given out, while 0x10028 is off the spacing and 0x10040 is still to come.
  bool Given = Value > 0x10000 && Value <= 0x10000 + State().LastHandle && (Value & 0xF) == 0;
  StopCaller(Caller,
             std::string(Function) + ": " + Kind + (Given ? " handle used after its deletion" : " handle not valid"),
             Value);
  return nullptr;
}

// The template's body is in this source file, so other files can link only to the instantiations
// listed here. A new kind of handle needs its own entry.
template std::shared_ptr<ADAPTER> FindLocked(std::map<ULONG_PTR, std::shared_ptr<ADAPTER>>&, NDIS_HANDLE, const char*,
                                             const char*, const void*);
template std::shared_ptr<WRAPPER> FindLocked(std::map<ULONG_PTR, std::shared_ptr<WRAPPER>>&, NDIS_HANDLE, const char*,
                                             const char*, const void*);
template std::shared_ptr<PROTOCOL> FindLocked(std::map<ULONG_PTR, std::shared_ptr<PROTOCOL>>&, NDIS_HANDLE, const char*,
                                              const char*, const void*);
template std::shared_ptr<OPEN> FindLocked(std::map<ULONG_PTR, std::shared_ptr<OPEN>>&, NDIS_HANDLE, const char*,
                                          const char*, const void*);
template std::shared_ptr<AF> FindLocked(std::map<ULONG_PTR, std::shared_ptr<AF>>&, NDIS_HANDLE, const char*,
                                        const char*, const void*);
template std::shared_ptr<SAP> FindLocked(std::map<ULONG_PTR, std::shared_ptr<SAP>>&, NDIS_HANDLE, const char*,
                                         const char*, const void*);
template std::shared_ptr<VC> FindLocked(std::map<ULONG_PTR, std::shared_ptr<VC>>&, NDIS_HANDLE, const char*,
                                        const char*, const void*);
template std::shared_ptr<CONTROL_DEVICE> FindLocked(std::map<ULONG_PTR, std::shared_ptr<CONTROL_DEVICE>>&, NDIS_HANDLE,
                                                    const char*, const char*, const void*);
template std::shared_ptr<CONFIGURATION> FindLocked(std::map<ULONG_PTR, std::shared_ptr<CONFIGURATION>>&, NDIS_HANDLE,
                                                   const char*, const char*, const void*);
template std::shared_ptr<PACKET_POOL> FindLocked(std::map<ULONG_PTR, std::shared_ptr<PACKET_POOL>>&, NDIS_HANDLE,
                                                 const char*, const char*, const void*);

// Blames the code at Caller. Control can come back from here, so the code after a failed check
// must still leave its tables consistent.
void StopCaller(const void* Caller, const std::string& Rule, ULONG_PTR P1, ULONG_PTR P2)
{
  VfStop(DRIVER_VERIFIER_DETECTED_VIOLATION, Caller, ("NDIS: " + Rule).c_str(), P1, P2);
}

// The same stop, for checks that know the responsible module by name and have no code address to
// blame.
void StopModule(const std::string& Module, const std::string& Rule, ULONG_PTR P1, ULONG_PTR P2)
{
  VfStopModule(DRIVER_VERIFIER_DETECTED_VIOLATION, Module, ("NDIS: " + Rule).c_str(), P1, P2);
}

// Highest is an upper bound: a function limited to DISPATCH_LEVEL passes at PASSIVE_LEVEL too. On
// false the entry points return before they change any table. It calls VfStop directly because its
// stop code differs from StopCaller's.
bool CheckIrql(KIRQL Highest, const char* Function, const void* Caller)
{
  KIRQL Irql = KeGetCurrentIrql();
  if (Irql <= Highest) {
    return true;
  }
  std::string Rule = std::string("NDIS: ") + Function + " called above " + IrqlName(Highest);
  VfStop(IRQL_NOT_LESS_OR_EQUAL, Caller, Rule.c_str(), Irql);
  return false;
}

// Reports what a module still has queued or running, one line per queued item and one for the
// running count; empty means nothing is left. Call it without State().Lock, at a level where
// sleeping is allowed.
std::vector<std::string> WorkItemsLeftAtHalt(const std::string& Module)
{
  constexpr int ReturningMilliseconds = 1000;
  for (int Waited = 0;; Waited++) {
    {
      std::lock_guard<std::mutex> Guard(State().Lock);
      std::vector<std::string> Lines;
      for (const auto& [Item, Owner] : State().WorkItems) {
        if (Owner == Module) {
          char Line[64];
          snprintf(Line, sizeof(Line), "work item %p still queued", (void*)Item);
          Lines.push_back(Line);
        }
      }
      auto Running = State().RunningWorkItems.find(Module);
      ULONG RunningCount = Running != State().RunningWorkItems.end() ? Running->second : 0;
      // A queued item is reported at once. If items are only running, their routines may be about
      // to return, so the loop polls through up to 1000 sleeps of one millisecond. One running
      // item that ends within that time gives an empty result; otherwise the result is "1 work
      // items still running".
      if (!Lines.empty() || RunningCount == 0 || Waited >= ReturningMilliseconds) {
        if (RunningCount != 0) {
          Lines.push_back(std::to_string(RunningCount) + " work items still running");
        }
        return Lines;
      }
    }
    // Sleeps with the lock released, since WorkItemRoutine needs it to lower the running count.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

namespace {

// Runs on the worker thread for an item queued by NdisScheduleWorkItem. Module is a local copy
// because the item may be gone by the time the count is lowered.
VOID NTAPI WorkItemRoutine(PVOID Parameter)
{
  auto* Item = static_cast<PNDIS_WORK_ITEM>(Parameter);
  std::string Module;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    // The entry is there because NdisScheduleWorkItem records the item before queuing it.
    auto Found = State().WorkItems.find(Item);
    Module = Found->second;
    State().WorkItems.erase(Found);
    // Leaving the queued table and joining the running count happen under one hold of the lock, so
    // WorkItemsLeftAtHalt can't catch the item between the two.
    State().RunningWorkItems[Module]++;
  }
  // The item is the caller's: its routine may queue it again or free it.
  Item->Routine(Item, Item->Context);
  std::lock_guard<std::mutex> Guard(State().Lock);
  State().RunningWorkItems[Module]--;
}

// The timer is taken off the armed sets before its function runs. The function may call
// NdisMSetTimer again, and erasing afterwards would remove that new arming.
VOID NTAPI MiniportTimerDpc(PKDPC, PVOID Context, PVOID, PVOID)
{
  auto* Timer = static_cast<PNDIS_MINIPORT_TIMER>(Context);
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    for (auto& [Handle, Adapter] : State().Adapters) {
      Adapter->ArmedTimers.erase(Timer);
    }
  }
  // Called with the lock released, because the timer function may call back into functions that
  // take it.
  Timer->MiniportTimerFunction(NULL, Timer->MiniportTimerContext, NULL, NULL);
}

} // namespace

} // namespace ndis

using namespace ndis;

extern "C" {

// ---- memory --------------------------------------------------------------------------------------------------

NDIS_STATUS NTAPI NdisAllocateMemoryWithTag(PVOID* VirtualAddress, UINT Length, ULONG Tag)
{
  const void* Caller = KI_CALLER();
  *VirtualAddress = NULL;
  if (!CheckIrql(DISPATCH_LEVEL, "NdisAllocateMemoryWithTag", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  // A zero length is an ordinary failure, without a stop.
  if (Length == 0) {
    return NDIS_STATUS_FAILURE;
  }
  PVOID Block = ExpAllocatePoolFor(NonPagedPool, Length, Tag, Caller);
  if (Block == NULL) {
    return NDIS_STATUS_FAILURE;
  }
  // The length is recorded so that NdisFreeMemory can compare it with the one the caller passes.
  std::lock_guard<std::mutex> Guard(State().Lock);
  State().Memory[Block] = Length;
  *VirtualAddress = Block;
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(DISPATCH_LEVEL, "NdisFreeMemory", Caller)) {
    return;
  }
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    auto Found = State().Memory.find(VirtualAddress);
    if (Found == State().Memory.end()) {
      StopCaller(Caller, "NdisFreeMemory of a block NdisAllocateMemoryWithTag did not give", (ULONG_PTR)VirtualAddress);
      return;
    }
    // The caller must repeat the allocated length and pass zero flags. A 64-byte block freed with
    // length 60 stops here and stays allocated and recorded.
    if (Found->second != Length || MemoryFlags != 0) {
      StopCaller(Caller, "NdisFreeMemory with a length or flags other than the block's", (ULONG_PTR)VirtualAddress,
                 Length);
      return;
    }
    // The record goes before the block does. Once freed, the address can be handed to another
    // thread at once, and a late erase would remove that thread's new record.
    State().Memory.erase(Found);
  }
  ExpFreePoolFor(VirtualAddress, Caller);
}

// ---- packet pools and packets --------------------------------------------------------------------------------

VOID NTAPI NdisAllocatePacketPoolEx(PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle, UINT NumberOfDescriptors,
                                    UINT NumberOfOverflowDescriptors, UINT ProtocolReservedLength)
{
  const void* Caller = KI_CALLER();
  *PoolHandle = NULL;
  *Status = NDIS_STATUS_RESOURCES;
  if (!CheckIrql(DISPATCH_LEVEL, "NdisAllocatePacketPoolEx", Caller)) {
    return;
  }
  // The PACKET_POOL object itself is made separately below. This block is only held for the pool's
  // lifetime, giving it a real pool allocation that can fail and that NdisFreePacketPool must
  // free.
  PVOID Charge = ExpAllocatePoolFor(NonPagedPool, sizeof(PACKET_POOL), PacketPoolTag, Caller);
  if (Charge == NULL) {
    return;
  }
  auto Pool = std::make_shared<PACKET_POOL>();
  // Overflow descriptors are not kept apart: 16 descriptors and 48 overflow descriptors give one
  // limit of 64 packets. Packets are allocated on request, not here.
  Pool->Limit = NumberOfDescriptors + NumberOfOverflowDescriptors;
  Pool->ProtocolReservedLength = ProtocolReservedLength;
  Pool->Charge = Charge;
  std::lock_guard<std::mutex> Guard(State().Lock);
  Pool->Handle = NewHandleLocked();
  State().PacketPools[Pool->Handle] = Pool;
  *PoolHandle = ToHandle(Pool->Handle);
  *Status = NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisFreePacketPool(NDIS_HANDLE PoolHandle)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(DISPATCH_LEVEL, "NdisFreePacketPool", Caller)) {
    return;
  }
  std::shared_ptr<PACKET_POOL> Pool;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Pool = FindLocked(State().PacketPools, PoolHandle, "packet pool", "NdisFreePacketPool", Caller);
    if (Pool == nullptr) {
      return;
    }
    // Refused while packets are out, because NdisFreePacket looks up the pool through the handle
    // in the packet. The pool stays valid and can be freed later.
    if (!Pool->Out.empty()) {
      StopCaller(Caller, "packet pool freed with " + std::to_string(Pool->Out.size()) + " packets out", Pool->Handle,
                 Pool->Out.size());
      return;
    }
    State().PacketPools.erase(Pool->Handle);
  }
  // The local shared pointer keeps the pool object readable after its table entry is gone.
  ExpFreePoolFor(Pool->Charge, Caller);
}

VOID NTAPI NdisAllocatePacket(PNDIS_STATUS Status, PNDIS_PACKET* Packet, NDIS_HANDLE PoolHandle)
{
  const void* Caller = KI_CALLER();
  *Packet = NULL;
  *Status = NDIS_STATUS_RESOURCES;
  if (!CheckIrql(DISPATCH_LEVEL, "NdisAllocatePacket", Caller)) {
    return;
  }
  UINT Reserved;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    auto Pool = FindLocked(State().PacketPools, PoolHandle, "packet pool", "NdisAllocatePacket", Caller);
    // A full pool is an ordinary shortage and returns NDIS_STATUS_RESOURCES without a stop; a bad
    // handle has already stopped in FindLocked.
    if (Pool == nullptr || Pool->Out.size() >= Pool->Limit) {
      return;
    }
    Reserved = Pool->ProtocolReservedLength;
  }
  // The out-of-band block follows ProtocolReserved, pointer-aligned.
  SIZE_T OobOffset = (offsetof(NDIS_PACKET, ProtocolReserved) + Reserved + sizeof(PVOID) - 1) & ~(sizeof(PVOID) - 1);
  // Packet, protocol area and out-of-band block share one allocation. With 8-byte pointers, a
  // protocol area ending at 0x6D puts the block at 0x70, and one ending at 0x70 leaves it there.
  SIZE_T Size = OobOffset + sizeof(NDIS_PACKET_OOB_DATA);
  auto* Made = static_cast<PNDIS_PACKET>(ExpAllocatePoolFor(NonPagedPool, Size, PacketTag, Caller));
  if (Made == NULL) {
    return;
  }
  memset(Made, 0, Size);
  Made->Private.Pool = PoolHandle;
  Made->Private.NdisPacketOobOffset = (USHORT)OobOffset;
  std::lock_guard<std::mutex> Guard(State().Lock);
  // The lock was released for the allocation, so the pool may have been freed or filled meanwhile.
  // With a limit of 1, two threads can both pass the first test; the second to arrive here finds
  // the pool full and gives its block back. A plain find is used, so a pool that has vanished is a
  // failure and not a stop.
  auto Found = State().PacketPools.find(FromHandle(PoolHandle));
  if (Found == State().PacketPools.end() || Found->second->Out.size() >= Found->second->Limit) {
    ExpFreePoolFor(Made, Caller);
    return;
  }
  Found->second->Out.insert(Made);
  *Packet = Made;
  *Status = NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisFreePacket(PNDIS_PACKET Packet)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(DISPATCH_LEVEL, "NdisFreePacket", Caller)) {
    return;
  }
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    auto Pool = FindLocked(State().PacketPools, Packet->Private.Pool, "packet pool", "NdisFreePacket", Caller);
    if (Pool == nullptr) {
      return;
    }
    // The erase is both test and removal: a packet that is no longer in the set, such as one freed
    // twice while its memory is still readable, yields 0.
    if (Pool->Out.erase(Packet) == 0) {
      StopCaller(Caller, "NdisFreePacket of a packet its pool did not give out", (ULONG_PTR)Packet);
      return;
    }
    // The packet may be in the send or held set of any VC, so all are searched; the stop carries
    // the handle of the VC that has it.
    for (const auto& [Handle, Vc] : State().Vcs) {
      if (Vc->Sends.count(Packet) != 0 || Vc->Held.count(Packet) != 0) {
        StopCaller(Caller, "NdisFreePacket of a packet NDIS still holds", (ULONG_PTR)Packet, Handle);
      }
    }
  }
  ExpFreePoolFor(Packet, Caller);
}

// ---- buffers -------------------------------------------------------------------------------------------------

// Buffers are MDLs; the pool, as on x64, is no object of its own, so its handle is NULL.
VOID NTAPI NdisAllocateBufferPool(PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle, UINT)
{
  *PoolHandle = NULL;
  *Status = NDIS_STATUS_SUCCESS;
}

// Nothing to release, since NdisAllocateBufferPool creates no object.
VOID NTAPI NdisFreeBufferPool(NDIS_HANDLE) {}

VOID NTAPI NdisAllocateBuffer(PNDIS_STATUS Status, PNDIS_BUFFER* Buffer, NDIS_HANDLE, PVOID VirtualAddress, UINT Length)
{
  const void* Caller = KI_CALLER();
  *Buffer = NULL;
  *Status = NDIS_STATUS_FAILURE;
  if (!CheckIrql(DISPATCH_LEVEL, "NdisAllocateBuffer", Caller)) {
    return;
  }
  PMDL Mdl = IoAllocateMdl(VirtualAddress, Length, FALSE, FALSE, NULL);
  if (Mdl == NULL) {
    *Status = NDIS_STATUS_RESOURCES;
    return;
  }
  // Fills in the MDL's pages without locking them, so VirtualAddress must be nonpaged memory.
  MmBuildMdlForNonPagedPool(Mdl);
  *Buffer = Mdl;
  *Status = NDIS_STATUS_SUCCESS;
}

// Frees only the MDL; the memory it describes remains the caller's.
VOID NTAPI NdisFreeBuffer(PNDIS_BUFFER Buffer)
{
  IoFreeMdl(Buffer);
}

// ---- timers and work items -----------------------------------------------------------------------------------

VOID NTAPI NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,
                                PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(PASSIVE_LEVEL, "NdisMInitializeTimer", Caller)) {
    return;
  }
  KeInitializeTimer(&Timer->Timer);
  // The timer is its own DPC context, which is how MiniportTimerDpc gets at the function and
  // context stored below. The structure must therefore stay in memory while the timer is armed.
  KeInitializeDpc(&Timer->Dpc, MiniportTimerDpc, Timer);
  Timer->MiniportTimerFunction = TimerFunction;
  Timer->MiniportTimerContext = FunctionContext;
  // Holds the handle's value in a pointer type and must not be dereferenced. It is not checked
  // here; NdisMSetTimer looks it up on each call.
  Timer->Miniport = reinterpret_cast<struct _NDIS_MINIPORT_BLOCK*>(MiniportAdapterHandle);
  Timer->NextDeferredTimer = NULL;
}

VOID NTAPI NdisMSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(DISPATCH_LEVEL, "NdisMSetTimer", Caller)) {
    return;
  }
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    auto Adapter = FindLocked(State().Adapters, Timer->Miniport, "adapter", "NdisMSetTimer", Caller);
    if (Adapter == nullptr) {
      return;
    }
    // Recorded before KeSetTimer, because a short delay can let the DPC run at once. Inserting
    // afterwards could list a timer that has already fired.
    Adapter->ArmedTimers.insert(Timer);
  }
  LARGE_INTEGER Due;
  // A negative due time is relative, in units of 100 nanoseconds: 250 ms becomes -2500000. The
  // cast comes first so that neither the sign nor the product is computed in 32 bits.
  Due.QuadPart = -(LONGLONG)MillisecondsToDelay * 10000;
  KeSetTimer(&Timer->Timer, Due, &Timer->Dpc);
}

VOID NTAPI NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled)
{
  const void* Caller = KI_CALLER();
  *TimerCancelled = FALSE;
  if (!CheckIrql(DISPATCH_LEVEL, "NdisMCancelTimer", Caller)) {
    return;
  }
  *TimerCancelled = KeCancelTimer(&Timer->Timer);
  // Only a timer that was still pending is removed here. On FALSE it was not set or has already
  // expired, and in the latter case MiniportTimerDpc does the removal.
  if (*TimerCancelled) {
    std::lock_guard<std::mutex> Guard(State().Lock);
    for (auto& [Handle, Adapter] : State().Adapters) {
      Adapter->ArmedTimers.erase(Timer);
    }
  }
}

// Clears the whole item, including the area where NdisScheduleWorkItem keeps the queue entry, so
// it must not be called on an item that is still queued.
VOID NTAPI NdisInitializeWorkItem(PNDIS_WORK_ITEM WorkItem, NDIS_PROC_PTR Routine, PVOID Context)
{
  memset(WorkItem, 0, sizeof(*WorkItem));
  WorkItem->Routine = Routine;
  WorkItem->Context = Context;
}

NDIS_STATUS NTAPI NdisScheduleWorkItem(PNDIS_WORK_ITEM WorkItem)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(DISPATCH_LEVEL, "NdisScheduleWorkItem", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  static_assert(sizeof(WORK_QUEUE_ITEM) <= sizeof(WorkItem->WrapperReserved), "the queue entry lives in the item");
  // The queue entry is part of the caller's item, so the item must stay allocated at least until
  // its routine starts.
  auto* Entry = reinterpret_cast<PWORK_QUEUE_ITEM>(WorkItem->WrapperReserved);
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    // The item is charged to the module that contains its routine, whoever schedules it. The
    // emplace fails if the item is already queued, before the live queue entry could be
    // overwritten below. A routine may requeue its own item, since WorkItemRoutine has removed the
    // record by then.
    if (!State().WorkItems.emplace(WorkItem, KiModuleNameOfAddress((const void*)WorkItem->Routine)).second) {
      StopCaller(Caller, "NdisScheduleWorkItem of a work item already queued", (ULONG_PTR)WorkItem);
      return NDIS_STATUS_FAILURE;
    }
  }
  ExInitializeWorkItem(Entry, WorkItemRoutine, WorkItem);
  ExQueueWorkItem(Entry, DelayedWorkQueue);
  return NDIS_STATUS_SUCCESS;
}

} // extern "C"

/*
 * Serves pool blocks from malloc or from a paged arena, each with a header in front and guard
 * bytes behind. An allocation checks the IRQL, consults the failure injection, gets the memory and
 * charges it to the caller's module under its tag. FreePool validates the block through its
 * header, takes the charge off again, overwrites the contents and puts the block in quarantine;
 * the oldest blocks are released once the quarantine is over its bounds. One lock in POOL_STATE
 * guards the usage tables, the quarantine and the injection settings, and it is not held while
 * memory is obtained or released.
 */
#include "ex_pool.h"

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <map>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "ke_control.h"
#include "ke_thread.h"
#include "mm_paged.h"
#include "vf_pending.h"
#include "vf_stop.h"

namespace {

constexpr ULONG PoolMagic = 0x4C4F4F50;      // "POOL"
constexpr ULONG FreedPoolMagic = 0x45455246; // "FREE"
constexpr ULONG UntaggedTag = 0x656E6F4E;    // "None"

// Bytes after each block that a write past its end overwrites; checked when the block is freed.
constexpr SIZE_T GuardBytes = 16;
constexpr UCHAR GuardFill = 0xBD;
constexpr UCHAR FreedFill = 0xDF;
// Freed blocks wait here before their memory is reused, so that a second free still finds the block marked freed.
constexpr SIZE_T QuarantineBlocks = 4096;
// Counts only the bytes callers asked for, without headers and guards.
constexpr SIZE_T QuarantineBytes = 8 << 20;

// Keeps the caller's block aligned to 16 bytes on both builds.
union POOL_HEADER {
  // The fields take 24 bytes with a 64-bit SIZE_T and 20 with a 32-bit one; Align brings both to
  // 32, so Header + 1 keeps the alignment of the allocation.
  struct {
    ULONG Magic;
    ULONG Tag;
    SIZE_T NumberOfBytes;
    // Index into ModuleNames and Usage. A free uses it to credit the module that allocated the
    // block, whichever module frees it.
    ULONG Module;
    POOL_TYPE PoolType;
  } h;
  UCHAR Align[32];
};

struct TAG_USAGE {
  SIZE_T Blocks = 0;
  SIZE_T Bytes = 0;
};

// A freed block as the quarantine keeps it: its size is kept outside the block, whose header a pageable block's
// eviction must not read (a free at DISPATCH_LEVEL evicts the oldest block, which may be pageable).
struct QUARANTINED {
  POOL_HEADER* Header;
  SIZE_T NumberOfBytes;
};

struct POOL_STATE {
  std::mutex Lock;
  // ModuleNames and Usage grow together and share their indices. Entries are never removed, so an
  // index stored in a block header stays valid.
  std::vector<std::string> ModuleNames;
  std::map<std::string, ULONG> ModuleIndex;
  std::vector<std::map<ULONG, TAG_USAGE>> Usage;
  std::deque<QUARANTINED> Quarantine;
  SIZE_T QuarantinedBytes = 0;
  // Failure injection.
  ULONG SuccessesLeft = 0;
  ULONG FailuresLeft = 0;
  std::string FailModule;
  KI_POOL_FAILURE_PREDICATE Predicate;
};

POOL_STATE& PoolState()
{
  // Never deleted, so that pool calls made while static objects are destroyed at exit still find
  // it.
  static POOL_STATE* State = new POOL_STATE;
  return *State;
}

// Gives a module seen for the first time the next index. The caller holds State.Lock, as for the
// other routines ending in Locked.
ULONG ModuleIndexLocked(POOL_STATE& State, const std::string& Module)
{
  auto Found = State.ModuleIndex.find(Module);
  if (Found != State.ModuleIndex.end()) {
    return Found->second;
  }
  ULONG Index = (ULONG)State.ModuleNames.size();
  State.ModuleNames.push_back(Module);
  State.Usage.emplace_back();
  State.ModuleIndex.emplace(Module, Index);
  return Index;
}

// The predicate is asked first, and a failure it causes uses up neither counter. It runs under
// State.Lock, so it must not allocate or free pool or call the KiPool routines that take the lock.
bool ShouldFailLocked(POOL_STATE& State, const KI_POOL_REQUEST& Request)
{
  if (State.Predicate && State.Predicate(Request)) {
    return true;
  }
  if (State.FailuresLeft == 0) {
    return false;
  }
  if (!State.FailModule.empty() && State.FailModule != Request.Module) {
    return false;
  }
  if (State.SuccessesLeft != 0) {
    State.SuccessesLeft--;
    return false;
  }
  State.FailuresLeft--;
  return true;
}

bool IsPagedPool(POOL_TYPE PoolType)
{
  // The paged pool types are the odd ones: PagedPool is 1, NonPagedPool is 0.
  return (PoolType & 1) != 0;
}

SIZE_T BlockBytes(SIZE_T NumberOfBytes)
{
  // A request for 100 bytes takes 32 + 100 + 16 = 148.
  return sizeof(POOL_HEADER) + NumberOfBytes + GuardBytes;
}

UCHAR* GuardOf(POOL_HEADER* Header)
{
  // Relies on NumberOfBytes in the header, which must be set before the guard is written or
  // checked.
  return reinterpret_cast<UCHAR*>(Header + 1) + Header->h.NumberOfBytes;
}

bool GuardIntact(POOL_HEADER* Header)
{
  const UCHAR* Guard = GuardOf(Header);
  for (SIZE_T i = 0; i < GuardBytes; i++) {
    if (Guard[i] != GuardFill) {
      return false;
    }
  }
  return true;
}

void ReleaseMemory(const QUARANTINED& Block)
{
  SIZE_T Bytes = BlockBytes(Block.NumberOfBytes);
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(Block.Header + 1, Block.NumberOfBytes);
#endif
  if (MiIsPaged(Block.Header)) {
    MiFreePaged(Block.Header, Bytes);
  } else {
    free(Block.Header);
  }
}

// Takes the freed block into quarantine; returns the oldest blocks past the quarantine's bounds for release.
std::vector<QUARANTINED> QuarantineLocked(POOL_STATE& State, POOL_HEADER* Header)
{
  State.Quarantine.push_back({Header, Header->h.NumberOfBytes});
  State.QuarantinedBytes += Header->h.NumberOfBytes;
  std::vector<QUARANTINED> Released;
  // Both bounds must hold again before the loop ends. A single 9 MiB block exceeds the byte bound
  // alone, so it pushes out the whole queue and then itself, and is released at once.
  while (State.Quarantine.size() > QuarantineBlocks || State.QuarantinedBytes > QuarantineBytes) {
    Released.push_back(State.Quarantine.front());
    State.Quarantine.pop_front();
    State.QuarantinedBytes -= Released.back().NumberOfBytes;
  }
  return Released;
}

} // namespace

// Returns NULL for a refused IRQL, a size that would overflow, an injected failure or lack of
// memory. The contents of a block from malloc are not cleared.
PVOID ExpAllocatePoolFor(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, const void* Caller)
{
  KIRQL Irql = KiCurrentThread()->Irql;
  if (Irql > DISPATCH_LEVEL) {
    VfStop(DRIVER_IRQL_NOT_LESS_OR_EQUAL, Caller, "pool allocated above DISPATCH_LEVEL", Irql, PoolType, NumberOfBytes,
           Tag);
    return NULL;
  }
  if (IsPagedPool(PoolType) && Irql >= DISPATCH_LEVEL) {
    VfStop(DRIVER_IRQL_NOT_LESS_OR_EQUAL, Caller, "PagedPool allocated at DISPATCH_LEVEL", Irql, PoolType,
           NumberOfBytes, Tag);
    return NULL;
  }
  // Without this test BlockBytes would wrap: a request for (SIZE_T)-1 bytes would come to 47, less
  // than the header and guard need.
  if (NumberOfBytes > (SIZE_T)-1 - sizeof(POOL_HEADER) - GuardBytes) {
    return NULL;
  }
  std::string Module = KiModuleNameOfAddress(Caller);
  POOL_STATE& State = PoolState();
  ULONG Index;
  {
    std::lock_guard<std::mutex> Guard(State.Lock);
    KI_POOL_REQUEST Request{PoolType, NumberOfBytes, Tag, Module};
    if (ShouldFailLocked(State, Request)) {
      return NULL;
    }
    Index = ModuleIndexLocked(State, Module);
  }
  // Without forced IRQL checking, paged pool comes from malloc too, so a block's PoolType does not
  // tell where its memory came from; ReleaseMemory asks MiIsPaged instead.
  bool FromArena = IsPagedPool(PoolType) && MiForceIrqlChecking();
  POOL_HEADER* Header = static_cast<POOL_HEADER*>(FromArena ? MiAllocatePaged(BlockBytes(NumberOfBytes))
                                                            : malloc(BlockBytes(NumberOfBytes)));
  if (Header == NULL) {
    return NULL;
  }
  Header->h.Magic = PoolMagic;
  Header->h.Tag = Tag;
  Header->h.NumberOfBytes = NumberOfBytes;
  Header->h.Module = Index;
  Header->h.PoolType = PoolType;
  memset(GuardOf(Header), GuardFill, GuardBytes);
  {
    std::lock_guard<std::mutex> Guard(State.Lock);
    // Looked up again by index, because Usage may have been reallocated by another thread while
    // the lock was dropped.
    TAG_USAGE& Usage = State.Usage[Index][Tag];
    Usage.Blocks++;
    Usage.Bytes += NumberOfBytes;
  }
  return Header + 1;
}

namespace {

// The order of the checks matters: the IRQL test on arena memory comes before the first read of
// the header, and the magic is checked before other header fields are used. A block refused by a
// check stays allocated and charged. Only the guard check reports and then goes on with the free.
void FreePool(PVOID P, bool CheckTag, ULONG Tag, const void* Caller)
{
  if (P == NULL) {
    VfStop(BAD_POOL_CALLER, Caller, "ExFreePool of a NULL pointer", 0x46);
    return;
  }
  POOL_HEADER* Header = static_cast<POOL_HEADER*>(P) - 1;
  KIRQL Irql = KiCurrentThread()->Irql;
  // The header of a pageable block is out of reach up there.
  if (Irql >= DISPATCH_LEVEL && MiIsPaged(Header)) {
    VfStop(DRIVER_IRQL_NOT_LESS_OR_EQUAL, Caller, "PagedPool freed at DISPATCH_LEVEL", Irql, (ULONG_PTR)P);
    return;
  }
  if (Header->h.Magic != PoolMagic) {
    VfStop(BAD_POOL_CALLER, Caller,
           Header->h.Magic == FreedPoolMagic ? "pool block freed twice"
                                             : "ExFreePool of memory that is not a pool block",
           0x7, (ULONG_PTR)P);
    return;
  }
  // Catches paged pool that came from malloc, which the MiIsPaged test above lets through.
  if (Irql > DISPATCH_LEVEL || (IsPagedPool(Header->h.PoolType) && Irql >= DISPATCH_LEVEL)) {
    VfStop(DRIVER_IRQL_NOT_LESS_OR_EQUAL, Caller,
           Irql > DISPATCH_LEVEL ? "pool freed above DISPATCH_LEVEL" : "PagedPool freed at DISPATCH_LEVEL", Irql,
           (ULONG_PTR)P);
    return;
  }
  if (CheckTag && Header->h.Tag != Tag) {
    VfStop(BAD_POOL_CALLER, Caller, "ExFreePoolWithTag with a tag other than the block's", 0xA, (ULONG_PTR)P,
           Header->h.Tag, Tag);
    return;
  }
  // Freed, they would corrupt the timer table or the DPC queue; the block is kept instead.
  if (KiTimerSetInRange(P, Header->h.NumberOfBytes) || KiDpcQueuedInRange(P, Header->h.NumberOfBytes)) {
    VfStop(TIMER_OR_DPC_INVALID, Caller,
           KiTimerSetInRange(P, Header->h.NumberOfBytes) ? "pool freed with a set timer in it"
                                                         : "pool freed with a queued DPC in it",
           (ULONG_PTR)P, Header->h.NumberOfBytes, Header->h.Tag);
    return;
  }
  if (!GuardIntact(Header)) {
    VfStop(SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION, Caller, "pool block written past its end", (ULONG_PTR)P,
           Header->h.NumberOfBytes, Header->h.Tag);
  }
  VfForgetLocks(P, Header->h.NumberOfBytes);
  POOL_STATE& State = PoolState();
  std::vector<QUARANTINED> Released;
  {
    std::lock_guard<std::mutex> Guard(State.Lock);
    auto& Tags = State.Usage[Header->h.Module];
    auto Found = Tags.find(Header->h.Tag);
    if (Found != Tags.end()) {
      Found->second.Blocks--;
      Found->second.Bytes -= Header->h.NumberOfBytes;
      // Dropping the empty entry keeps KiPoolQueryModule down to tags that still have live blocks.
      if (Found->second.Blocks == 0) {
        Tags.erase(Found);
      }
    }
    Header->h.Magic = FreedPoolMagic;
    // Filled before the region is poisoned, since a write afterwards would itself be reported. The
    // header is left unpoisoned so that a second free can read its magic.
    memset(Header + 1, FreedFill, Header->h.NumberOfBytes);
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(Header + 1, Header->h.NumberOfBytes);
#endif
    Released = QuarantineLocked(State, Header);
  }
  for (const QUARANTINED& Block : Released) {
    ReleaseMemory(Block);
  }
}

} // namespace

VOID ExpFreePoolFor(PVOID P, const void* Caller)
{
  FreePool(P, false, 0, Caller);
}

// KiPoolFailAfter(2, 1, "a.sys") lets two requests of a.sys succeed, fails the third and lets
// later ones through; requests of other modules are not counted. A NULL or empty Module counts
// requests of any module. The predicate is left as it was.
void KiPoolFailAfter(ULONG Successes, ULONG Failures, const char* Module)
{
  POOL_STATE& State = PoolState();
  std::lock_guard<std::mutex> Guard(State.Lock);
  State.SuccessesLeft = Successes;
  State.FailuresLeft = Failures;
  State.FailModule = Module != nullptr ? Module : "";
}

void KiPoolSetFailurePredicate(KI_POOL_FAILURE_PREDICATE Predicate)
{
  POOL_STATE& State = PoolState();
  std::lock_guard<std::mutex> Guard(State.Lock);
  State.Predicate = std::move(Predicate);
}

void KiPoolClearFailures()
{
  POOL_STATE& State = PoolState();
  std::lock_guard<std::mutex> Guard(State.Lock);
  State.SuccessesLeft = 0;
  State.FailuresLeft = 0;
  State.FailModule.clear();
  State.Predicate = nullptr;
}

// Copies the usage under the lock, in ascending order of tag value. A module that has never been
// charged gives an empty result and gets no index. Module must not be NULL.
std::vector<KI_POOL_USAGE> KiPoolQueryModule(const char* Module)
{
  std::vector<KI_POOL_USAGE> Result;
  POOL_STATE& State = PoolState();
  std::lock_guard<std::mutex> Guard(State.Lock);
  auto Found = State.ModuleIndex.find(Module);
  if (Found == State.ModuleIndex.end()) {
    return Result;
  }
  for (const auto& [Tag, Usage] : State.Usage[Found->second]) {
    Result.push_back(KI_POOL_USAGE{Tag, Usage.Blocks, Usage.Bytes});
  }
  return Result;
}

std::string KiPoolTagText(ULONG Tag)
{
  std::string Text;
  for (int i = 0; i < 4; i++) {
    // The lowest byte comes first, as the tag lies in little-endian memory: 0x656E6F4E gives
    // "None". Bytes outside printable ASCII become dots.
    UCHAR Ch = (UCHAR)(Tag >> (8 * i));
    Text.push_back(Ch >= 0x20 && Ch < 0x7F ? (char)Ch : '.');
  }
  return Text;
}

extern "C" {

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
  return ExpAllocatePoolFor(PoolType, NumberOfBytes, Tag, KI_CALLER());
}

PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
  return ExpAllocatePoolFor(PoolType, NumberOfBytes, UntaggedTag, KI_CALLER());
}

VOID NTAPI ExFreePool(PVOID P)
{
  FreePool(P, false, 0, KI_CALLER());
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag)
{
  FreePool(P, true, Tag, KI_CALLER());
}

} // extern "C"

/*
 * Backs pageable pool with one large mapping and catches accesses to it at DISPATCH_LEVEL or
 * above. While the mode is on, a thread crossing up to DISPATCH_LEVEL makes the whole arena
 * inaccessible, so the next access by any thread raises SIGSEGV. The handler notes the fault in
 * the thread if its IRQL is too high, then reopens the arena so the instruction can run again.
 * MiReportPagedFault later turns the note into a bug check naming a module. The count of raised
 * threads decides when lowering reopens the arena.
 */
#include "mm_paged.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "ke_control.h"
#include "ke_thread.h"
#include "vf_stop.h"

namespace {

constexpr SIZE_T ArenaSize = sizeof(void*) == 8 ? (SIZE_T)1 << 30 : (SIZE_T)128 << 20;
constexpr ULONG SmallestClass = 6; // 64 bytes
constexpr ULONG LargestClass = 26; // 64 MiB

struct PAGED_ARENA {
  std::mutex Lock; // the allocator's state, which lives outside the arena
  UCHAR* Base = NULL;
  SIZE_T Used = 0;
  // Indexed by size class. Kept outside the arena, so taking and returning blocks works while the
  // arena is inaccessible.
  std::vector<PVOID> Free[LargestClass + 1];

  // Held across each mprotect and the update of Protected, so that the two agree. The fault
  // handler takes it too, so code holding it must not touch the arena.
  std::mutex ProtectLock;
  bool Protected = false;
  struct sigaction Previous;
};

std::atomic<bool> Enabled{false};
// Kept whether or not the mode is on, so that turning it on finds the count right.
std::atomic<LONG> RaisedThreads{0};
std::atomic<PAGED_ARENA*> Arena{NULL};
std::once_flag ArenaCreated;

// Rounds up to a power of two and returns its exponent: 100 bytes gives 7 (128 bytes), 0 bytes
// gives 6. A size above 64 MiB gives LargestClass + 1, which the allocator refuses.
ULONG SizeClass(SIZE_T NumberOfBytes)
{
  ULONG Class = SmallestClass;
  while (Class <= LargestClass && ((SIZE_T)1 << Class) < NumberOfBytes) {
    Class++;
  }
  return Class;
}

// The caller holds ProtectLock.
void SetProtectionLocked(PAGED_ARENA& A, bool Protect)
{
  if (A.Protected != Protect) {
    mprotect(A.Base, ArenaSize, Protect ? PROT_NONE : PROT_READ | PROT_WRITE);
    A.Protected = Protect;
  }
}

// The kernel substitute's own libraries and the system's are not where a driver's fault lies: the first frame
// outside them is.
bool IsKernelOrSystemFrame(const void* Address)
{
  Dl_info Info;
  if (!dladdr(Address, &Info) || Info.dli_fname == NULL) {
    return true;
  }
  const char* Path = Info.dli_fname;
  // The vDSO (linux-vdso, linux-gate) holds the signal return of 32-bit processes.
  if (strncmp(Path, "/lib", 4) == 0 || strncmp(Path, "/usr/", 5) == 0 || strncmp(Path, "linux-", 6) == 0) {
    return true;
  }
  std::string Module = KiModuleNameOfAddress(Address);
  return Module == "nt" || Module == "kvcrt";
}

// Walks from the innermost frame outward and falls back to the faulting instruction if no frame
// qualifies.
std::string FaultingModule(const MI_PAGED_FAULT& Fault)
{
  for (int i = 0; i < Fault.FrameCount; i++) {
    if (!IsKernelOrSystemFrame(Fault.Frames[i])) {
      return KiModuleNameOfAddress(Fault.Frames[i]);
    }
  }
  return KiModuleNameOfAddress(Fault.Pc);
}

void OnFault(int Signal, siginfo_t* Info, void* Context)
{
  PAGED_ARENA* A = Arena.load(std::memory_order_acquire);
  if (A == NULL || !MiIsPaged(Info->si_addr)) {
    // Not ours: hand it to whoever had the signal before, or end as the default would.
    if (A != NULL && (A->Previous.sa_flags & SA_SIGINFO) && A->Previous.sa_sigaction != NULL) {
      A->Previous.sa_sigaction(Signal, Info, Context);
      return;
    }
    if (A != NULL && A->Previous.sa_handler != SIG_DFL && A->Previous.sa_handler != SIG_IGN) {
      A->Previous.sa_handler(Signal);
      return;
    }
    // Returning repeats the faulting instruction, which now ends the process by the default
    // action.
    signal(Signal, SIG_DFL);
    return;
  }
  PKTHREAD Thread = KiCurrentThread();
  MI_PAGED_FAULT& Fault = Thread->PagedFault;
  // The first fault is kept until it is reported; further ones before that only reopen the arena.
  if (Thread->Irql >= DISPATCH_LEVEL && !Fault.Pending) {
    const ucontext_t* Machine = static_cast<const ucontext_t*>(Context);
#if defined(__x86_64__)
    Fault.Pc = (const void*)Machine->uc_mcontext.gregs[REG_RIP];
#else
    Fault.Pc = (const void*)Machine->uc_mcontext.gregs[REG_EIP];
#endif
    // Bit 1 of the x86 page-fault error code is set for a write.
    Fault.Write = (Machine->uc_mcontext.gregs[REG_ERR] & 2) != 0;
    Fault.Address = Info->si_addr;
    Fault.Irql = Thread->Irql;
    Fault.FrameCount = backtrace(Fault.Frames, (int)(sizeof(Fault.Frames) / sizeof(Fault.Frames[0])));
    Fault.Pending = true;
  }
  // Below DISPATCH_LEVEL the access is legal; above it the driver goes on until it comes down and the stop.
  std::lock_guard<std::mutex> Guard(A->ProtectLock);
  SetProtectionLocked(*A, false);
}

} // namespace

// Pending is cleared before the stop, so that the thread can record a later fault.
void MiReportPagedFault(MI_PAGED_FAULT* Fault)
{
  Fault->Pending = false;
  VfStopModule(DRIVER_IRQL_NOT_LESS_OR_EQUAL, FaultingModule(*Fault), "pageable memory touched at DISPATCH_LEVEL",
               (ULONG_PTR)Fault->Address, Fault->Irql, Fault->Write, (ULONG_PTR)Fault->Pc);
}

namespace {

PAGED_ARENA* CreateArena()
{
  // A failed mmap also uses up the once flag: later calls return NULL without trying again.
  std::call_once(ArenaCreated, [] {
    void* Base = mmap(NULL, ArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (Base == MAP_FAILED) {
      return;
    }
    PAGED_ARENA* New = new PAGED_ARENA;
    New->Base = static_cast<UCHAR*>(Base);
    // backtrace loads its unwinder on first use, which must not happen inside the fault handler.
    void* Warm[1];
    backtrace(Warm, 1);
    struct sigaction Action = {};
    Action.sa_sigaction = OnFault;
    Action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&Action.sa_mask);
    sigaction(SIGSEGV, &Action, &New->Previous);
    // Stored last, so that whoever loads the pointer sees Base and Previous filled in.
    Arena.store(New, std::memory_order_release);
  });
  return Arena.load(std::memory_order_acquire);
}

bool EnabledFromEnvironment()
{
  const char* Value = getenv("KV_FORCE_IRQL_CHECKING");
  return Value != NULL && strcmp(Value, "1") == 0;
}

} // namespace

bool MiForceIrqlChecking()
{
  static const bool FromEnvironment = [] {
    if (EnabledFromEnvironment()) {
      Enabled.store(true);
    }
    return true;
  }();
  (void)FromEnvironment;
  return Enabled.load(std::memory_order_relaxed);
}

void KiPoolForceIrqlChecking(bool On)
{
  // Reads the environment first, so that its one-time setting cannot later override On.
  MiForceIrqlChecking();
  Enabled.store(On);
}

PVOID MiAllocatePaged(SIZE_T NumberOfBytes)
{
  PAGED_ARENA* A = CreateArena();
  ULONG Class = SizeClass(NumberOfBytes);
  if (A == NULL || Class > LargestClass) {
    return NULL;
  }
  std::lock_guard<std::mutex> Guard(A->Lock);
  if (!A->Free[Class].empty()) {
    PVOID Block = A->Free[Class].back();
    A->Free[Class].pop_back();
    return Block;
  }
  SIZE_T Size = (SIZE_T)1 << Class;
  // Written as a subtraction because Used never exceeds ArenaSize, so it cannot wrap.
  if (ArenaSize - A->Used < Size) {
    return NULL;
  }
  // Blocks are packed, so only 64-byte alignment is assured: a 128-byte block carved after a first
  // 64-byte one starts at offset 64.
  PVOID Block = A->Base + A->Used;
  A->Used += Size;
  return Block;
}

// NumberOfBytes must fall in the class the block was allocated with, or the block is handed out
// later for the wrong size.
VOID MiFreePaged(PVOID Block, SIZE_T NumberOfBytes)
{
  PAGED_ARENA* A = Arena.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> Guard(A->Lock);
  A->Free[SizeClass(NumberOfBytes)].push_back(Block);
}

bool MiIsPaged(const void* Address)
{
  PAGED_ARENA* A = Arena.load(std::memory_order_acquire);
  return A != NULL && (const UCHAR*)Address >= A->Base && (const UCHAR*)Address < A->Base + ArenaSize;
}

void MiDispatchLevelCrossed(bool Raised)
{
  if (Raised) {
    RaisedThreads.fetch_add(1, std::memory_order_acq_rel);
  } else {
    RaisedThreads.fetch_sub(1, std::memory_order_acq_rel);
  }
  PAGED_ARENA* A = Arena.load(std::memory_order_acquire);
  if (A == NULL) {
    return;
  }
  if (Raised) {
    if (Enabled.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> Guard(A->ProtectLock);
      SetProtectionLocked(*A, true);
    }
    return;
  }
  if (RaisedThreads.load(std::memory_order_acquire) == 0) {
    std::lock_guard<std::mutex> Guard(A->ProtectLock);
    // Checked again under the lock: if this thread took the count to 0 and another then raised it
    // to 1 and closed the arena, opening it here would undo that.
    if (RaisedThreads.load(std::memory_order_acquire) == 0) {
      SetProtectionLocked(*A, false);
    }
  }
}

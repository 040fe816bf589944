// Controls of the kernel core for tests and for the simulated PC: the clock, the OS version, pool failure
// injection and accounting, and the stop hook. Package code never includes this header.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nt/ke.h>
#include <nt/ex.h>

// ---- clock ---------------------------------------------------------------------------------------------------

// The manual clock stands still until advanced; timers, timed waits and delays follow it.
void KiUseManualClock(ULONGLONG InterruptTime = 0);
void KiUseRealClock();
bool KiIsManualClock();
// Moves the manual clock forward, stopping at every timer that falls due on the way (in due order) and letting
// the DPCs it queues run before going on. Returns when the clock stands at the new time and the DPC queue is idle.
void KiAdvanceClock(ULONGLONG Delta100ns);
// 100-ns units per clock tick; 156250 (15.625 ms) by default.
void KiSetTimeIncrement(ULONG Increment);
// Timers and timed waits end only on clock ticks (multiples of the time increment), a relative due time counted
// from the last tick, as on Windows: a 1 ms timer may end at once or a tick later. Also on with KV_CLOCK_TICKS=1.
void KiUseTickTimers(bool On);

// ---- version and routines ------------------------------------------------------------------------------------

struct KI_VERSION {
  ULONG MajorVersion;
  ULONG MinorVersion;
  ULONG BuildNumber;
  ULONG NtddiVersion; // what RtlIsNtDdiVersionAvailable grants
  const char16_t* CSDVersion;
};
// Windows 7 SP1 until set.
void KiSetVersion(const KI_VERSION& Version);
KI_VERSION KiGetVersion();
// Hides an exported routine from MmGetSystemRoutineAddress (or shows it again).
void KiSetSystemRoutinePresent(const char* RoutineName, bool Present);
void KiResetSystemRoutines();

// ---- stops ---------------------------------------------------------------------------------------------------

struct KI_STOP {
  ULONG Code;
  std::string CodeName;
  std::string Rule;
  std::string Module;
  ULONG_PTR Parameters[4];
  std::string Line; // the bug-check line as printed
};
using KI_STOP_HOOK = std::function<void(const KI_STOP&)>;

// With a hook installed a stop is reported to it and the kernel call that detected it returns without doing the
// illegal part; KeBugCheckEx still does not return. Without a hook the line goes to stderr and the process aborts.
void KiSetStopHook(KI_STOP_HOOK Hook);
ULONG KiGetStopCount();

// ---- pool ----------------------------------------------------------------------------------------------------

struct KI_POOL_REQUEST {
  POOL_TYPE PoolType;
  SIZE_T NumberOfBytes;
  ULONG Tag;
  const std::string& Module;
};
using KI_POOL_FAILURE_PREDICATE = std::function<bool(const KI_POOL_REQUEST&)>;

// Lets Successes allocations through, then fails the next Failures ones; counts only allocations of Module when
// one is named.
void KiPoolFailAfter(ULONG Successes, ULONG Failures = 1, const char* Module = nullptr);
// Fails every allocation the predicate answers true for.
void KiPoolSetFailurePredicate(KI_POOL_FAILURE_PREDICATE Predicate);
void KiPoolClearFailures();
// Force IRQL checking: PagedPool allocated from now on is out of reach while its toucher is at DISPATCH_LEVEL or
// above, and such a touch is a stop naming the module. Also on with KV_FORCE_IRQL_CHECKING=1.
void KiPoolForceIrqlChecking(bool On);

struct KI_POOL_USAGE {
  ULONG Tag;
  SIZE_T Blocks;
  SIZE_T Bytes;
};
// Outstanding blocks of a module by tag, in tag order; what the loader reports as leaks at unload.
std::vector<KI_POOL_USAGE> KiPoolQueryModule(const char* Module);
// The tag as its four characters in memory order ('nplt' allocations print as "nplt" when the bytes are n,p,l,t).
std::string KiPoolTagText(ULONG Tag);

// ---- modules -------------------------------------------------------------------------------------------------

// The image an address lies in, by file name without directory and ".so" ("kvusb"); the kernel itself is "nt".
std::string KiModuleNameOfAddress(const void* Address);

// ---- threads -------------------------------------------------------------------------------------------------

// Ends an alertable wait of the thread with Status (STATUS_ALERTED; STATUS_USER_APC only for UserMode waits), or
// keeps the alert for its next alertable wait.
void KiAlertThread(PKTHREAD Thread, NTSTATUS Status = STATUS_ALERTED);
// True while the thread is blocked in a wait; lets a test act only once a waiter is really waiting.
bool KiIsThreadWaiting(PKTHREAD Thread);

// ---- handles -------------------------------------------------------------------------------------------------

struct KI_OPEN_HANDLE {
  HANDLE Handle;
  std::string Type; // "Thread", "Key"
};
// Kernel handles a module opened and has not closed: what the loader reports as leaks at unload.
std::vector<KI_OPEN_HANDLE> KiQueryOpenHandles(const char* Module);

// ---- unload ----------------------------------------------------------------------------------------------------

// What would still run a module's code after its unload: set timers with its DPC routine, its queued or running
// DPCs and work items, its system threads that have not ended. One line each; empty when it may go. The loader
// stops with DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS on any.
std::vector<std::string> KiQueryPendingOperations(const char* Module);

#include "vf_stop.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "ke_control.h"
#include "ldr_module.h"

// The loader's module table is consulted when it is linked in; dladdr names everything else.
#pragma weak KvModuleNameOfAddress

namespace {

struct BUGCHECK_NAME {
  ULONG Code;
  const char* Name;
};

const BUGCHECK_NAME BugCheckNames[] = {
    {APC_INDEX_MISMATCH, "APC_INDEX_MISMATCH"},
    {INVALID_PROCESS_ATTACH_ATTEMPT, "INVALID_PROCESS_ATTACH_ATTEMPT"},
    {IRQL_NOT_GREATER_OR_EQUAL, "IRQL_NOT_GREATER_OR_EQUAL"},
    {IRQL_NOT_LESS_OR_EQUAL, "IRQL_NOT_LESS_OR_EQUAL"},
    {NO_EXCEPTION_HANDLING_SUPPORT, "NO_EXCEPTION_HANDLING_SUPPORT"},
    {MAXIMUM_WAIT_OBJECTS_EXCEEDED, "MAXIMUM_WAIT_OBJECTS_EXCEEDED"},
    {SPIN_LOCK_ALREADY_OWNED, "SPIN_LOCK_ALREADY_OWNED"},
    {SPIN_LOCK_NOT_OWNED, "SPIN_LOCK_NOT_OWNED"},
    {THREAD_NOT_MUTEX_OWNER, "THREAD_NOT_MUTEX_OWNER"},
    {BAD_POOL_HEADER, "BAD_POOL_HEADER"},
    {KMODE_EXCEPTION_NOT_HANDLED, "KMODE_EXCEPTION_NOT_HANDLED"},
    {BAD_POOL_CALLER, "BAD_POOL_CALLER"},
    {DRIVER_VERIFIER_DETECTED_VIOLATION, "DRIVER_VERIFIER_DETECTED_VIOLATION"},
    {DRIVER_CORRUPTED_EXPOOL, "DRIVER_CORRUPTED_EXPOOL"},
    {TIMER_OR_DPC_INVALID, "TIMER_OR_DPC_INVALID"},
    {DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS, "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS"},
    {DRIVER_IRQL_NOT_LESS_OR_EQUAL, "DRIVER_IRQL_NOT_LESS_OR_EQUAL"},
    {MANUALLY_INITIATED_CRASH, "MANUALLY_INITIATED_CRASH"},
    {0x000000E1, "WORKER_THREAD_RETURNED_AT_BAD_IRQL"},
    {0x000000E4, "WORKER_INVALID"},
    {0x00000030, "SET_OF_INVALID_CONTEXT"},
    {KERNEL_APC_PENDING_DURING_EXIT, "KERNEL_APC_PENDING_DURING_EXIT"},
    {DRIVER_POWER_STATE_FAILURE, "DRIVER_POWER_STATE_FAILURE"},
    {SYSTEM_EXIT_OWNED_MUTEX, "SYSTEM_EXIT_OWNED_MUTEX"},
    {SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION, "SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION"},
    {THREAD_TERMINATE_HELD_MUTEX, "THREAD_TERMINATE_HELD_MUTEX"},
};

const char* BugCheckName(ULONG Code)
{
  for (const BUGCHECK_NAME& Entry : BugCheckNames) {
    if (Entry.Code == Code) {
      return Entry.Name;
    }
  }
  return "BUGCHECK";
}

struct STOP_STATE {
  std::mutex Lock;
  KI_STOP_HOOK Hook;
  std::atomic<ULONG> Count{0};
};

STOP_STATE& StopState()
{
  static STOP_STATE* State = new STOP_STATE;
  return *State;
}

std::string ParameterText(ULONG_PTR Value)
{
  char Text[2 + 2 * sizeof(ULONG_PTR) + 1];
  snprintf(Text, sizeof(Text), "0x%0*llX", (int)(2 * sizeof(ULONG_PTR)), (unsigned long long)Value);
  return Text;
}

} // namespace

std::string KiModuleNameOfAddress(const void* Address)
{
  static const std::string Kernel = [] {
    Dl_info Self;
    return dladdr((const void*)&KiModuleNameOfAddress, &Self) && Self.dli_fname ? std::string(Self.dli_fname)
                                                                                : std::string();
  }();
  if (&KvModuleNameOfAddress != nullptr) {
    if (const char* Driver = KvModuleNameOfAddress(Address)) {
      return Driver;
    }
  }
  Dl_info Info;
  if (!Address || !dladdr(Address, &Info) || !Info.dli_fname || !*Info.dli_fname) {
    return "unknown";
  }
  std::string Path = Info.dli_fname;
  if (Path == Kernel) {
    return "nt";
  }
  size_t Slash = Path.rfind('/');
  std::string Name = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  size_t So = Name.find(".so");
  if (So != std::string::npos) {
    Name.erase(So);
  }
  return Name;
}

void KiSetStopHook(KI_STOP_HOOK Hook)
{
  STOP_STATE& State = StopState();
  std::lock_guard<std::mutex> Guard(State.Lock);
  State.Hook = std::move(Hook);
}

ULONG KiGetStopCount()
{
  return StopState().Count.load();
}

void VfStopModule(ULONG Code, const std::string& Module, const char* Rule, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
                  ULONG_PTR P4)
{
  KI_STOP Stop;
  Stop.Code = Code;
  Stop.CodeName = BugCheckName(Code);
  Stop.Rule = Rule;
  Stop.Module = Module;
  Stop.Parameters[0] = P1;
  Stop.Parameters[1] = P2;
  Stop.Parameters[2] = P3;
  Stop.Parameters[3] = P4;
  char Head[16];
  snprintf(Head, sizeof(Head), "0x%08X", (unsigned)Code);
  Stop.Line = "*** STOP: " + std::string(Head) + " (" + ParameterText(P1) + "," + ParameterText(P2) + "," +
              ParameterText(P3) + "," + ParameterText(P4) + ") " + Stop.CodeName + ": " + Stop.Rule + " [module " +
              Stop.Module + "]";

  STOP_STATE& State = StopState();
  State.Count++;
  KI_STOP_HOOK Hook;
  {
    std::lock_guard<std::mutex> Guard(State.Lock);
    Hook = State.Hook;
  }
  if (Hook) {
    Hook(Stop);
    return;
  }
  fprintf(stderr, "%s\n", Stop.Line.c_str());
  fflush(stderr);
  abort();
}

void VfStop(ULONG Code, const void* Caller, const char* Rule, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
{
  VfStopModule(Code, KiModuleNameOfAddress(Caller), Rule, P1, P2, P3, P4);
}

extern "C" {

VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                        ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4)
{
  VfStop(BugCheckCode, KI_CALLER(), "KeBugCheckEx called", BugCheckParameter1, BugCheckParameter2, BugCheckParameter3,
         BugCheckParameter4);
  // A bug check never returns to its caller, hook or not.
  abort();
}

VOID NTAPI KeBugCheck(ULONG BugCheckCode)
{
  VfStop(BugCheckCode, KI_CALLER(), "KeBugCheck called");
  abort();
}

} // extern "C"

#include "vf_pending.h"

#include "ke_control.h"

std::vector<std::string> KiQueryPendingOperations(const char* Module)
{
  std::vector<std::string> Pending;
  KiCollectPendingTimers(Module, &Pending);
  KiCollectPendingDpcs(Module, &Pending);
  ExpCollectPendingWork(Module, &Pending);
  KiCollectRunningThreads(Module, &Pending);
  return Pending;
}

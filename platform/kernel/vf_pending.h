// Collectors of the work a module has pending in the kernel, for the check before its unload.
#pragma once

#include <string>
#include <vector>

#include <nt/ke.h>

void KiCollectPendingTimers(const std::string& Module, std::vector<std::string>* Pending);
void KiCollectPendingDpcs(const std::string& Module, std::vector<std::string>* Pending);
void ExpCollectPendingWork(const std::string& Module, std::vector<std::string>* Pending);
void KiCollectRunningThreads(const std::string& Module, std::vector<std::string>* Pending);

// A set timer or a queued DPC inside [Base, Base + Size): memory that must not be freed yet.
bool KiTimerSetInRange(const void* Base, SIZE_T Size);
bool KiDpcQueuedInRange(const void* Base, SIZE_T Size);

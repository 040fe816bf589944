// Collectors of the work a module has pending in the kernel, for the check before its unload.
#pragma once

#include <string>
#include <vector>

void KiCollectPendingTimers(const std::string& Module, std::vector<std::string>* Pending);
void KiCollectPendingDpcs(const std::string& Module, std::vector<std::string>* Pending);
void ExpCollectPendingWork(const std::string& Module, std::vector<std::string>* Pending);
void KiCollectRunningThreads(const std::string& Module, std::vector<std::string>* Pending);

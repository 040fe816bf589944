// The loader: DLLs are ELF shared objects; a module handle is the module's load base, as on Windows.
#pragma once

#include <string>

#include <windows.h>

typedef BOOL(WINAPI* PDLL_ENTRY_ROUTINE)(HINSTANCE module, DWORD reason, LPVOID reserved);

// Called by the entry stub linked into each DLL: before its DLL_PROCESS_ATTACH, with the attach's result (a DLL
// that attached takes part in the thread notifications), and before its DLL_PROCESS_DETACH (it takes part no more).
extern "C" __attribute__((visibility("default"))) void KvLoaderAttaching(HINSTANCE module, PDLL_ENTRY_ROUTINE entry);
extern "C" __attribute__((visibility("default"))) void KvLoaderAttachResult(HINSTANCE module, BOOL succeeded);
extern "C" __attribute__((visibility("default"))) void KvLoaderDetaching(HINSTANCE module);
extern "C" __attribute__((visibility("default"))) BOOL KvLoaderIsFreeing(HINSTANCE module);

// DLL_THREAD_ATTACH or DLL_THREAD_DETACH to every attached DLL that did not turn its thread calls off, in load
// order, on the calling thread and under the loader lock, as Windows sends them for each thread it starts and ends.
void KvLoaderNotifyThread(DWORD reason);

// The first load-time DLL (a needed library named "*.dll") of a host image that lies neither beside the image nor
// in the PC's system folder for the image's width, as the Windows loader looks for it; empty when each is there,
// or when the image is no ELF image that can be read.
std::string KvMissingLoadTimeDll(const std::string& hostImage);
// The PC's debug log line for a program that cannot start for want of that DLL.
void KvLogMissingLoadTimeDll(const std::string& hostImage, const std::string& dll);

// Tells the PC which files this process runs from (its image and modules on the PC's disk), as they are now.
void KvReportModules();

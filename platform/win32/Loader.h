// The loader: DLLs are ELF shared objects; a module handle is the module's load base, as on Windows.
#pragma once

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

// The loader: DLLs are ELF shared objects; a module handle is the module's load base, as on Windows.
#pragma once

#include <windows.h>

// Called by the entry stub linked into each DLL.
extern "C" __attribute__((visibility("default"))) void KvLoaderAttachResult(HINSTANCE module, BOOL succeeded);
extern "C" __attribute__((visibility("default"))) BOOL KvLoaderIsFreeing(HINSTANCE module);

// LoadLibrary's search never looks in the current directory or the host's library path: a bare name is found
// beside the program, in the machine's system folder (SysWOW64 for a 32-bit process), its 16-bit system folder or
// the Windows folder, in that order; a path is taken as given.
#include "Loader.h"

#include <dirent.h>
#include <string.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "AsciiCase.h"
#include "GateClient.h"
#include "Win32Internal.h"
#include "win/kvsystem.h"

namespace {

// Implements the Win32 module calls on top of dlopen, dlsym and dl_iterate_phdr. A name becomes a
// host file by a search that ignores case; LoadPath opens the file and counts it in g_Modules, and
// FreeLibrary counts it down again. While dlopen runs, a DLL's entry stub reports its attach,
// which fills g_DllEntries for the thread notifications and g_AttachResults for LoadPath to read
// afterwards. When a module is first loaded or finally freed, KvReportModules sends the PC a fresh
// list of paths.
struct MODULE_ENTRY {
  void* Handle;
  ULONG LoadCount;
  std::string Path;
};

// Guards g_Modules and g_AttachResults. It is not recursive, and KvLoaderAttachResult takes it
// while dlopen is still running, so it must not be held across dlopen.
std::mutex g_LoaderLock;
// Keyed by load base. LoadCount is the number of successful LoadPath calls that FreeLibrary has
// not yet undone; an entry leaves the map when it reaches zero.
std::map<HMODULE, MODULE_ENTRY> g_Modules;
// The last attach result each stub reported. LoadPath takes a FALSE here as a failed load.
std::map<HMODULE, BOOL> g_AttachResults;
// The module this thread's FreeLibrary is closing, so that KvLoaderIsFreeing can tell that detach
// from others.
thread_local HMODULE t_Freeing = nullptr;

// The DLLs with an entry point, in load order, for the thread notifications.
struct DLL_ENTRY {
  HMODULE Module;
  PDLL_ENTRY_ROUTINE Routine;
  // Set once the process attach has succeeded; until then KvLoaderNotifyThread passes the entry
  // over.
  bool Attached;
  bool ThreadCalls;
};

// Held while thread notifications run, so that a DLL cannot go away under one; recursive, as on Windows a DllMain
// may call back into the loader.
std::recursive_mutex g_NotifyLock;
// Guarded by g_NotifyLock. Entries are appended as the DLLs attach, and notifications go out in
// that order.
std::vector<DLL_ENTRY> g_DllEntries;

// The result points into the vector, so it is valid only while the caller holds g_NotifyLock and
// nothing is added or erased.
DLL_ENTRY* FindDllEntry(HMODULE module)
{
  for (DLL_ENTRY& entry : g_DllEntries) {
    if (entry.Module == module) {
      return &entry;
    }
  }
  return nullptr;
}

// A module without an entry is no error: a DLL whose attach failed has already lost its entry when
// its detach is reported.
void ForgetDllEntry(HMODULE module)
{
  std::lock_guard<std::recursive_mutex> guard(g_NotifyLock);
  std::erase_if(g_DllEntries, [module](const DLL_ENTRY& entry) { return entry.Module == module; });
}

// Takes any address inside a mapped object, code or data, and gives null when no object contains
// it.
HMODULE BaseOfAddress(const void* address)
{
  Dl_info info;
  if (dladdr(address, &info) == 0) {
    return nullptr;
  }
  return static_cast<HMODULE>(info.dli_fbase);
}

// Goes by way of the object's dynamic section, an address inside the object itself, so that a
// dlopen handle leads to the same base that BaseOfAddress gives for the module's code and data.
HMODULE BaseOfHandle(void* handle)
{
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    return nullptr;
  }
  return BaseOfAddress(map->l_ld);
}

// The module this code is linked into, which stands in for all the system DLLs listed in
// IsSystemModuleName.
HMODULE SelfModule()
{
  return BaseOfAddress(reinterpret_cast<const void*>(&BaseOfAddress));
}

// Takes both separators: "C:\App\x.dll" and "/opt/app/x.dll" both give "x.dll".
std::string FileNameOf(const std::string& path)
{
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names a DLL name stands for on disk, lower case: "x.dll", and the ELF forms "x.so" and "libx.so".
std::vector<std::string> CandidateNames(const std::string& name)
{
  std::string lower = AsciiCase::Lower(name);
  std::string base = lower;
  const size_t dot = lower.rfind('.');
  // "Foo" and "Foo.dll" both give foo.dll, foo.so and libfoo.so. Another extension is kept as part
  // of the name: "foo.drv" gives foo.drv, foo.drv.so and libfoo.drv.so. The order matters, as
  // FindInFolder prefers earlier names.
  if (dot == std::string::npos) {
    lower += ".dll";
  } else if (lower.compare(dot, std::string::npos, ".dll") == 0) {
    base = lower.substr(0, dot);
  }
  return {lower, base + ".so", "lib" + base + ".so"};
}

// Compares the whole string, so a name with a folder in front does not match; IsSystemModulePath
// cuts the folder off first.
bool IsSystemModuleName(const std::string& name)
{
  static const char* const kNames[] = {"kernel32", "advapi32", "user32", "winmm", "ntdll", "kernelbase", "newdev"};
  const std::string lower = AsciiCase::Lower(name);
  for (const char* system : kNames) {
    const std::string s(system);
    if (lower == s || lower == s + ".dll") {
      return true;
    }
  }
  return false;
}

// A system module named by its path in the system folder ("C:\Windows\System32\newdev.dll"; a 32-bit process's
// System32 is redirected to its own system folder, as WOW64 does).
bool IsSystemModulePath(const std::string& path)
{
  const size_t slash = path.rfind('\\');
  char system[MAX_PATH], windows[MAX_PATH];
  const UINT systemLength = GetSystemDirectoryA(system, sizeof(system));
  const UINT windowsLength = GetWindowsDirectoryA(windows, sizeof(windows));
  // A folder call has failed when it returns 0 or a length that does not fit the buffer; the path
  // is then treated like any other file.
  if (slash == std::string::npos || !IsSystemModuleName(path.substr(slash + 1)) || systemLength == 0 ||
      systemLength >= sizeof(system) || windowsLength == 0 || windowsLength >= sizeof(windows)) {
    return false;
  }
  // The folder is compared as text, ignoring case but resolving nothing, with the process's system
  // folder and with System32 below the Windows folder.
  const std::string folder = AsciiCase::Lower(path.substr(0, slash));
  return folder == AsciiCase::Lower(system) || folder == AsciiCase::Lower(std::string(windows) + "\\System32");
}

std::string ProgramFolder()
{
  char path[4096];
  // readlink writes no terminator, so the string is built from the length it returns.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) {
    return std::string();
  }
  std::string program(path, static_cast<size_t>(length));
  return program.substr(0, program.find_last_of('/'));
}

// The folder of a host path and, where there is a PC, the folders Windows searches after the program's: the system
// folder for a module of that width (SysWOW64 for a 32-bit one on a 64-bit Windows), the 16-bit system folder and
// the Windows folder.
std::vector<std::string> SearchFolders(const std::string& programFolder, bool module32)
{
  std::vector<std::string> folders;
  // The order of this list is the search order, so a DLL beside the program is tried before one of
  // the same name in the system folders.
  folders.push_back(programFolder);
  const std::string machine = Win32Internal::MachineFolder();
  if (!machine.empty()) {
    const bool wow64 = module32 && Win32Internal::ConfiguredVersion().Architecture == PROCESSOR_ARCHITECTURE_AMD64;
    folders.push_back(machine + (wow64 ? "/C/Windows/SysWOW64" : "/C/Windows/System32"));
    folders.push_back(machine + "/C/Windows/System");
    folders.push_back(machine + "/C/Windows");
  }
  return folders;
}

// Windows file names ignore case; the folder is read to find the file whatever its case on disk.
std::string FindInFolder(const std::string& folder, const std::vector<std::string>& names)
{
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) {
    return std::string();
  }
  std::string found;
  // The index of the best match so far; the inner loop tries only better names. If libx.so (index
  // 2) is read first, rank becomes 2, and a later x.dll (index 0) still replaces it. This makes
  // the result follow the order of names and not the order in which readdir lists the files. Of
  // two files that differ only in case, the one read first stays.
  size_t rank = names.size();
  while (struct dirent* entry = readdir(directory)) {
    const std::string lower = AsciiCase::Lower(entry->d_name);
    for (size_t i = 0; i < rank; i++) {
      if (lower == names[i]) {
        found = folder + "/" + entry->d_name;
        rank = i;
        break;
      }
    }
  }
  closedir(directory);
  return found;
}

// Opens a file and counts it under its load base. Each successful call keeps one dlopen reference
// and one LoadCount, and FreeLibrary gives back one of each. Failures go to *error and not to the
// last error, because LoadLibraryCore may still try other folders.
HMODULE LoadPath(const std::string& path, DWORD* error)
{
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  HMODULE module = BaseOfHandle(handle);
  bool added;
  {
    std::lock_guard<std::mutex> guard(g_LoaderLock);
    auto attach = g_AttachResults.find(module);
    // The stub ran inside dlopen and left its result. A FALSE for a module not yet counted means
    // that this load's attach failed: the result is erased, so that a later attempt starts afresh,
    // and the file is closed. A module without a stub has no result and passes.
    if (attach != g_AttachResults.end() && !attach->second && g_Modules.find(module) == g_Modules.end()) {
      g_AttachResults.erase(attach);
      dlclose(handle);
      *error = 1114; // ERROR_DLL_INIT_FAILED
      return nullptr;
    }
    MODULE_ENTRY& entry = g_Modules[module];
    // A new map entry starts with a LoadCount of 0, so added is true for the first load only.
    added = entry.LoadCount++ == 0;
    entry.Handle = handle;
    entry.Path = path;
  }
  // Sent after the block above has released g_LoaderLock, because KvReportModules takes it again.
  if (added) {
    KvReportModules();
  }
  return module;
}

// Takes three cases in turn: system modules, which this library answers itself; paths, which name
// one file; and bare names, which are looked for folder by folder. Each failure sets the last
// error.
HMODULE LoadLibraryCore(const std::string& name)
{
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Nothing is opened or counted here; FreeLibrary likewise returns TRUE for SelfModule() without
  // counting, so the calls stay balanced.
  if (IsSystemModuleName(name) || IsSystemModulePath(name)) {
    return SelfModule();
  }
  DWORD error = ERROR_MOD_NOT_FOUND;
  if (name.find_first_of("/\\") != std::string::npos) {
    // A path names the file; a relative one would resolve against the current directory, which is never searched.
    std::string host = Win32Internal::HostPathOf(name);
    // The file name ignores case, as it does on Windows; the folders on the way are taken as they are.
    const size_t slash = host.find_last_of('/');
    // The folder is read only when the name does not exist as spelled. A path gets neither an
    // added extension nor the .so forms: only the one name, in whatever case the disk has it.
    if (!host.empty() && slash != std::string::npos && access(host.c_str(), F_OK) != 0) {
      const std::string found = FindInFolder(host.substr(0, slash), {AsciiCase::Lower(host.substr(slash + 1))});
      if (!found.empty()) {
        host = found;
      }
    }
    // An empty host path opens nothing and leaves error at ERROR_MOD_NOT_FOUND.
    HMODULE module = host.empty() ? nullptr : LoadPath(host, &error);
    if (module == nullptr) {
      SetLastError(error);
    }
    return module;
  }
  const std::vector<std::string> names = CandidateNames(name);
  for (const std::string& folder : SearchFolders(ProgramFolder(), Win32Internal::Is32BitProcess())) {
    const std::string path = FindInFolder(folder, names);
    if (path.empty()) {
      continue;
    }
    HMODULE module = LoadPath(path, &error);
    // A file that fails to load does not end the search. If no later folder has a loadable one,
    // the error of the last failed file is reported, for example 1114 for a failed attach.
    if (module != nullptr) {
      return module;
    }
  }
  SetLastError(error);
  return nullptr;
}

// What FindLoadedCallback looks for and what it finds. Names must be lower case, as only the
// loaded file's name is lowered before they are compared.
struct FIND_LOADED {
  std::vector<std::string> Names;
  std::string Path;
  HMODULE Module;
};

int FindLoadedCallback(struct dl_phdr_info* info, size_t, void* context)
{
  auto* find = static_cast<FIND_LOADED*>(context);
  // glibc lists the main program with an empty name, so it is not found by name here.
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == 0) {
    return 0;
  }
  const std::string path(info->dlpi_name);
  const std::string file = AsciiCase::Lower(FileNameOf(path));
  for (const std::string& name : find->Names) {
    if (file == name) {
      for (int i = 0; i < info->dlpi_phnum; i++) {
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
          // The dynamic segment lies inside the object, so its address gives the same base as
          // BaseOfHandle. dlpi_addr alone is the load bias, which need not be that base.
          find->Module = BaseOfAddress(reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr));
          find->Path = path;
          return 1;
        }
      }
    }
  }
  return 0;
}

// A handle for dlsym on any loaded module, without changing its load count for long.
void* ModuleHandleForLookup(HMODULE module, bool* release)
{
  *release = false;
  {
    std::lock_guard<std::mutex> guard(g_LoaderLock);
    auto it = g_Modules.find(module);
    if (it != g_Modules.end()) {
      // This handle belongs to the g_Modules entry; release stays false, so the caller does not
      // close it.
      return it->second.Handle;
    }
  }
  Dl_info info;
  // dladdr accepts any address within an object, so the base is compared to refuse a value that is
  // not itself a module handle.
  if (dladdr(module, &info) == 0 || info.dli_fbase != module) {
    return nullptr;
  }
  // RTLD_NOLOAD opens only what is already mapped, so a lookup cannot load anything. The handle
  // carries a reference of its own, which the caller gives back when release is true.
  void* handle = module == BaseOfHandle(dlopen(nullptr, RTLD_NOW)) ? dlopen(nullptr, RTLD_NOW)
                                                                   : dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  *release = handle != nullptr;
  return handle;
}

// The host path of a module, or an empty string when the value is no module's load base. Null
// means the program.
std::string ModulePath(HMODULE module)
{
  char path[4096];
  if (module == nullptr) {
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
  }
  Dl_info info;
  if (dladdr(module, &info) == 0 || info.dli_fbase != module || info.dli_fname == nullptr) {
    return std::string();
  }
  // For the main program dladdr may give the name it was started by, so its path is read from
  // /proc/self/exe instead.
  if (info.dli_fname[0] == 0 || module == BaseOfHandle(dlopen(nullptr, RTLD_NOW))) {
    return ModulePath(nullptr);
  }
  return info.dli_fname;
}

// size counts characters with the terminator. For "C:\a.exe" (8 characters) a size of 9 returns 8;
// a size of 5 stores "C:\a", returns 5 and sets ERROR_INSUFFICIENT_BUFFER. A result equal to size
// therefore means that the text was cut.
template <typename CharT>
DWORD CopyTruncated(const std::basic_string<CharT>& text, CharT* buffer, DWORD size)
{
  // Without this, size - 1 below would wrap around; the buffer is left untouched.
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() + 1 > size) {
    text.copy(buffer, size - 1);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  text.copy(buffer, text.size());
  buffer[text.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(text.size());
}

// The module of an address or a name, counted once more unless the caller asks otherwise, as Windows counts it.
BOOL ModuleHandleEx(DWORD flags, HMODULE module, HMODULE* result)
{
  *result = module;
  if (module == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  const bool counted = (flags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN)) == 0;
  const std::string path = ModulePath(module);
  // The program itself is never unloaded; there is nothing to count.
  if (counted && path != ModulePath(nullptr)) {
    DWORD error = ERROR_MOD_NOT_FOUND;
    // Loading the module's own path again adds the count that a later FreeLibrary takes back. A
    // DLL that came with the program gets its first g_Modules entry this way.
    if (path.empty() || LoadPath(path, &error) == nullptr) {
      *result = nullptr;
      SetLastError(error);
      return FALSE;
    }
  }
  return TRUE;
}

// The names of the libraries an ELF image needs (DT_NEEDED), every offset checked against the file.
template <typename Ehdr, typename Phdr, typename Dyn>
std::vector<std::string> NeededLibraries(const std::string& image)
{
  std::vector<std::string> names;
  Ehdr header;
  if (image.size() < sizeof(header)) {
    return names;
  }
  memcpy(&header, image.data(), sizeof(header));
  // Dividing the bytes that remain avoids a product that could overflow. A 64-bit image of 1000
  // bytes with e_phoff 64 has room for 936 / 56 = 16 headers, so an e_phnum of 17 is refused.
  if (header.e_phentsize != sizeof(Phdr) || header.e_phoff > image.size() ||
      (image.size() - header.e_phoff) / sizeof(Phdr) < header.e_phnum) {
    return names;
  }
  std::vector<Phdr> segments(header.e_phnum);
  memcpy(segments.data(), image.data() + header.e_phoff, segments.size() * sizeof(Phdr));
  // A virtual address inside the file's loaded bytes, as a file offset; 0 for none.
  auto fileOffset = [&](uint64_t address) -> uint64_t {
    for (const Phdr& segment : segments) {
      // The subtraction is made only once address is known not to be below p_vaddr. With p_vaddr
      // 0x2000, p_offset 0x1000 and p_filesz 0x500, address 0x2010 gives offset 0x1010. Using
      // p_filesz leaves out the zero-filled tail, which has no bytes in the file.
      if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address - segment.p_vaddr < segment.p_filesz) {
        return segment.p_offset + (address - segment.p_vaddr);
      }
    }
    return 0;
  };
  for (const Phdr& segment : segments) {
    if (segment.p_type != PT_DYNAMIC || segment.p_offset > image.size() ||
        image.size() - segment.p_offset < segment.p_filesz) {
      continue;
    }
    std::vector<Dyn> entries(segment.p_filesz / sizeof(Dyn));
    memcpy(entries.data(), image.data() + segment.p_offset, entries.size() * sizeof(Dyn));
    uint64_t strings = 0, stringsSize = 0;
    // A first pass finds the string table, as the tags may come in any order and the DT_NEEDED
    // values are offsets into it.
    for (const Dyn& entry : entries) {
      if (entry.d_tag == DT_STRTAB) {
        // DT_STRTAB holds a virtual address, not a file offset.
        strings = fileOffset(entry.d_un.d_ptr);
      } else if (entry.d_tag == DT_STRSZ) {
        stringsSize = entry.d_un.d_val;
      }
    }
    if (strings == 0 || strings > image.size() || image.size() - strings < stringsSize) {
      return names;
    }
    for (const Dyn& entry : entries) {
      if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < stringsSize) {
        const char* name = image.data() + strings + entry.d_un.d_val;
        // The length is bounded by the end of the string table, so a name without a terminator
        // cannot run past it.
        names.emplace_back(name, strnlen(name, stringsSize - entry.d_un.d_val));
      }
    }
  }
  return names;
}

} // namespace

// The image's own ELF class, not this process's width, chooses both the header types and the
// system folder to search.
std::string KvMissingLoadTimeDll(const std::string& hostImage)
{
  std::ifstream file(hostImage, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that cannot be read leaves image empty and ends here; the size check also covers the
  // read of the class byte below.
  if (image.size() < EI_NIDENT || memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
    return std::string();
  }
  const bool image32 = image[EI_CLASS] == ELFCLASS32;
  const std::vector<std::string> needed = image32 ? NeededLibraries<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(image)
                                                  : NeededLibraries<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(image);
  const std::vector<std::string> folders = SearchFolders(hostImage.substr(0, hostImage.find_last_of('/')), image32);
  for (const std::string& name : needed) {
    const std::string lower = AsciiCase::Lower(name);
    // Libraries not named "*.dll", such as libc.so.6, are left to the host's own loader, as is a
    // name that is nothing but ".dll".
    if (lower.size() <= 4 || lower.compare(lower.size() - 4, 4, ".dll") != 0) {
      continue;
    }
    bool found = false;
    for (const std::string& folder : folders) {
      found = found || !FindInFolder(folder, {lower}).empty();
    }
    if (!found) {
      return name;
    }
  }
  return std::string();
}

namespace {

// Gathers the names of all mapped objects that have one; returning 0 keeps the walk going.
int CollectLoadedCallback(struct dl_phdr_info* info, size_t, void* context)
{
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != 0) {
    static_cast<std::vector<std::string>*>(context)->push_back(info->dlpi_name);
  }
  return 0;
}

} // namespace

// Sends the whole list each time, not a change: the program first, then the libraries loaded with
// it, then those from g_Modules. The caller must not hold g_LoaderLock.
void KvReportModules()
{
  const std::string machine = Win32Internal::MachineFolder();
  // A report connects first, and the connection reports: once is enough.
  thread_local bool reporting = false;
  if (machine.empty() || reporting) {
    return;
  }
  reporting = true;
  std::vector<std::string> loadedNow;
  {
    // The paths are copied out, so that the gate is called without the lock.
    std::lock_guard<std::mutex> guard(g_LoaderLock);
    for (const auto& [module, entry] : g_Modules) {
      loadedNow.push_back(entry.Path);
    }
  }
  // The libraries loaded with the program stay for its life; those LoadLibrary loaded count only while loaded,
  // even where the host keeps them mapped after FreeLibrary.
  static const std::vector<std::string> loadedWithProgram = [&loadedNow] {
    // Runs once, at the first report, and stays fixed after that. Paths already in g_Modules are
    // left out, so a first report caused by LoadLibrary does not make that DLL permanent.
    std::vector<std::string> all, permanent;
    dl_iterate_phdr(CollectLoadedCallback, &all);
    for (const std::string& path : all) {
      if (std::find(loadedNow.begin(), loadedNow.end(), path) == loadedNow.end()) {
        permanent.push_back(path);
      }
    }
    return permanent;
  }();
  std::string list;
  auto onThePc = [&](const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      // The slash takes part in the comparison: with the machine folder "/m/pc", the path
      // "/m/pc2/x" is left out.
      if (path.compare(0, machine.size() + 1, machine + "/") == 0) {
        // Each path carries its terminator, which separates it from the next and is counted in
        // list.size().
        list += path + '\0';
      }
    }
  };
  onThePc({ModulePath(nullptr)});
  onThePc(loadedWithProgram);
  onThePc(loadedNow);
  CGateWriter modules;
  modules.U32(static_cast<ULONG>(list.size()));
  modules.Bytes(list.data(), list.size());
  GATE_REPLY reply;
  CGateClient::Instance().Call(GateModules, modules.Buffer(), &reply);
  reporting = false;
}

void KvLogMissingLoadTimeDll(const std::string& hostImage, const std::string& dll)
{
  Win32Internal::DebugOutput(Win32Internal::WindowsPathOf(hostImage) + ": The program can't start because " + dll +
                             " is missing from your computer.\n");
}

extern "C" {

// Logs only the first missing DLL; another one shows up once that one is in place.
BOOL WINAPI KvLoadTimeDllsPresent(VOID)
{
  KvReportModules();
  const std::string image = ModulePath(nullptr);
  const std::string missing = KvMissingLoadTimeDll(image);
  if (!missing.empty()) {
    KvLogMissingLoadTimeDll(image, missing);
    return FALSE;
  }
  return TRUE;
}

// The entry exists before the process attach runs, so a DllMain can already call
// DisableThreadLibraryCalls on itself, while Attached still keeps thread notifications away.
void KvLoaderAttaching(HINSTANCE module, PDLL_ENTRY_ROUTINE entry)
{
  std::lock_guard<std::recursive_mutex> guard(g_NotifyLock);
  g_DllEntries.push_back({module, entry, false, true});
}

void KvLoaderAttachResult(HINSTANCE module, BOOL succeeded)
{
  if (succeeded) {
    std::lock_guard<std::recursive_mutex> guard(g_NotifyLock);
    if (DLL_ENTRY* entry = FindDllEntry(module)) {
      entry->Attached = true;
    }
  } else {
    ForgetDllEntry(module);
  }
  // The result is kept for success and failure alike, for LoadPath to read once dlopen returns.
  // The guard on g_NotifyLock has ended with its block by now.
  std::lock_guard<std::mutex> guard(g_LoaderLock);
  g_AttachResults[module] = succeeded;
}

// Waits for a round of notifications on another thread to end, as that round holds g_NotifyLock;
// afterwards none reaches this DLL.
void KvLoaderDetaching(HINSTANCE module)
{
  ForgetDllEntry(module);
}

// For a module handle, TRUE only on the thread whose FreeLibrary is closing that very module; a
// dependency unloaded along with it gets FALSE.
BOOL KvLoaderIsFreeing(HINSTANCE module)
{
  return t_Freeing == module ? TRUE : FALSE;
}

HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags)
{
  // LOAD_WITH_ALTERED_SEARCH_PATH is accepted without effect on the search; any other flag, or a
  // file handle, is refused and not silently ignored.
  if (lpLibFileName == nullptr || hFile != nullptr ||
      (dwFlags & ~static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryCore(lpLibFileName);
}

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags)
{
  if (lpLibFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryExA(Win32Internal::Utf16ToUtf8(lpLibFileName).c_str(), hFile, dwFlags);
}

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName)
{
  return LoadLibraryExA(lpLibFileName, nullptr, 0);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName)
{
  return LoadLibraryExW(lpLibFileName, nullptr, 0);
}

// Gives back one count and one dlopen reference. After two loads, the first call leaves LoadCount
// at 1 and reports nothing; the second removes the entry and reports. A module that LoadPath never
// counted gives ERROR_INVALID_HANDLE.
BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
  if (hLibModule == SelfModule()) {
    return TRUE;
  }
  void* handle;
  bool removed;
  {
    std::lock_guard<std::mutex> guard(g_LoaderLock);
    auto it = g_Modules.find(hLibModule);
    if (it == g_Modules.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    handle = it->second.Handle;
    removed = --it->second.LoadCount == 0;
    if (removed) {
      g_Modules.erase(it);
      g_AttachResults.erase(hLibModule);
    }
  }
  // Closed outside g_LoaderLock, because a DLL's detach may call back into the loader.
  t_Freeing = hLibModule;
  dlclose(handle);
  t_Freeing = nullptr;
  if (removed) {
    KvReportModules();
  }
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
  if (hModule == nullptr) {
    hModule = GetModuleHandleA(nullptr);
  }
  if (lpProcName == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  bool release = false;
  void* handle = ModuleHandleForLookup(hModule, &release);
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const char* name = lpProcName;
  // A value below 65536 is an ordinal and must not be read as a string.
  if (IS_INTRESOURCE(lpProcName)) {
    const WORD ordinal = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(lpProcName));
    name = nullptr;
    const auto* table = static_cast<const KV_EXPORT_ORDINAL*>(dlsym(handle, "KvExportOrdinals"));
    // The table ends at ordinal 0. dlsym may find the table of a dependency instead, so its base
    // must be this module's. An ordinal that is not listed leaves name null and ends in
    // ERROR_PROC_NOT_FOUND.
    for (; table != nullptr && BaseOfAddress(table) == hModule && table->Ordinal != 0; table++) {
      if (table->Ordinal == ordinal) {
        name = table->Name;
        break;
      }
    }
  }
  void* address = name != nullptr ? dlsym(handle, name) : nullptr;
  // dlsym also searches the module's dependencies; GetProcAddress answers only the module's own exports.
  if (address != nullptr && BaseOfAddress(address) != hModule) {
    address = nullptr;
  }
  // Closes only a handle that ModuleHandleForLookup opened for this call.
  if (release) {
    dlclose(handle);
  }
  if (address == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(address);
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName)
{
  if (lpModuleName == nullptr) {
    return BaseOfHandle(dlopen(nullptr, RTLD_NOW));
  }
  if (IsSystemModuleName(lpModuleName)) {
    return SelfModule();
  }
  // The folder in the name is dropped and only the file name compared, so "C:\App\Foo.dll" finds a
  // loaded foo.dll, foo.so or libfoo.so wherever it came from. Nothing is loaded or counted.
  FIND_LOADED find{CandidateNames(FileNameOf(lpModuleName)), std::string(), nullptr};
  dl_iterate_phdr(FindLoadedCallback, &find);
  if (find.Module == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
  }
  return find.Module;
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName)
{
  if (lpModuleName == nullptr) {
    return GetModuleHandleA(nullptr);
  }
  return GetModuleHandleA(Win32Internal::Utf16ToUtf8(lpModuleName).c_str());
}

BOOL WINAPI GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule)
{
  if (phModule == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // With this flag the argument is an address inside the module, not a name.
  const HMODULE module = (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0 ? BaseOfAddress(lpModuleName)
                                                                                 : GetModuleHandleA(lpModuleName);
  return ModuleHandleEx(dwFlags, module, phModule);
}

BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule)
{
  // An address must not be converted as text, and a null name is passed on to mean the program.
  if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0 || lpModuleName == nullptr) {
    return GetModuleHandleExA(dwFlags, reinterpret_cast<LPCSTR>(lpModuleName), phModule);
  }
  return GetModuleHandleExA(dwFlags, Win32Internal::Utf16ToUtf8(lpModuleName).c_str(), phModule);
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
  const std::string path = ModulePath(hModule);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return CopyTruncated<char>(Win32Internal::WindowsPathOf(path), lpFilename, nSize);
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
  const std::string path = ModulePath(hModule);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // Converted before it is cut, so nSize counts WCHARs.
  return CopyTruncated<WCHAR>(Win32Internal::Utf8ToUtf16(Win32Internal::WindowsPathOf(path)), lpFilename, nSize);
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule)
{
  std::lock_guard<std::recursive_mutex> guard(g_NotifyLock);
  DLL_ENTRY* entry = FindDllEntry(hLibModule);
  // Modules without an entry stub, and those whose attach failed, have no entry.
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  entry->ThreadCalls = false;
  return TRUE;
}

BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL Wow64Process)
{
  if (hProcess != GetCurrentProcess() || Wow64Process == nullptr) {
    // When both arguments are wrong, the handle's error is the one reported.
    SetLastError(hProcess != GetCurrentProcess() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *Wow64Process = Win32Internal::IsWow64() ? TRUE : FALSE;
  return TRUE;
}

} // extern "C"

// Holds g_NotifyLock for the whole round, so attaches and detaches on other threads wait until the
// entry points have returned.
void KvLoaderNotifyThread(DWORD reason)
{
  std::lock_guard<std::recursive_mutex> guard(g_NotifyLock);
  // By index: an entry point may load or free a library, which changes the table.
  for (size_t i = 0; i < g_DllEntries.size(); i++) {
    // A copy, because the entry point may add or erase entries and so move the one being used.
    const DLL_ENTRY entry = g_DllEntries[i];
    if (entry.Attached && entry.ThreadCalls) {
      entry.Routine(entry.Module, reason, nullptr);
    }
  }
}

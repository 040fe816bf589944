// Driver installation: newdev's UpdateDriverForPlugAndPlayDevicesA, DIFx's DriverPackageInstallA and
// DriverPackageUninstallA, and the device installer's default installation of a selected driver. The package is
// staged once per call (class from [ClassInstall32] when the class is new, the driver store folder on NT 6.x, the
// published oemNN.inf with its .pnf), then every present device with the hardware ID goes through the class
// installer's DIF sequence. Whatever the call made is undone when a step fails, so a failed installation leaves
// nothing of its own behind.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "AsciiCase.h"
#include "DiskFile.h"
#include "DiskPath.h"
#include "DriverInstall.h"
#include "DriverPackage.h"
#include "GateClient.h"
#include "InfFile.h"
#include "Win32Internal.h"

#include <win/difxapi.h>
#include <win/kvsystem.h>
#include <win/newdev.h>

namespace {

constexpr DWORD kInstallFlags = INSTALLFLAG_FORCE | INSTALLFLAG_READONLY | INSTALLFLAG_NONINTERACTIVE;

const char kClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\";
const char kEnumKey[] = "SYSTEM\\CurrentControlSet\\Enum\\";
const char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";

const DI_FUNCTION kInstallSequence[] = {DIF_SELECTBESTCOMPATDRV,          DIF_ALLOW_INSTALL,     DIF_INSTALLDEVICEFILES,
                                        DIF_REGISTER_COINSTALLERS,        DIF_INSTALLINTERFACES, DIF_INSTALLDEVICE,
                                        DIF_NEWDEVICEWIZARD_FINISHINSTALL};

// What a call made, undone in reverse order when it fails; what it keeps aside is dropped when it succeeds.
class CUndo {
public:
  void OnFailure(std::function<void()> step) { m_Rollback.push_back(std::move(step)); }
  void OnSuccess(std::function<void()> step) { m_Commit.push_back(std::move(step)); }
  void Finish(bool succeeded)
  {
    if (succeeded) {
      for (auto& step : m_Commit) {
        step();
      }
    } else {
      for (auto it = m_Rollback.rbegin(); it != m_Rollback.rend(); ++it) {
        (*it)();
      }
    }
    m_Rollback.clear();
    m_Commit.clear();
  }

private:
  std::vector<std::function<void()>> m_Rollback;
  std::vector<std::function<void()>> m_Commit;
};

struct DRIVER_SESSION {
  const CDriverPackage* Package;
  PACKAGE_INSTALL Install;
  std::string PublishedInf; // "oem3.inf"
  CUndo* Undo;
  bool Restart;
};

std::mutex g_SessionLock;
std::map<std::string, DRIVER_SESSION*> g_Sessions; // by upper-cased instance ID

DRIVER_SESSION* SessionOf(const std::string& instanceId)
{
  std::lock_guard<std::mutex> guard(g_SessionLock);
  auto it = g_Sessions.find(AsciiCase::Upper(instanceId));
  return it != g_Sessions.end() ? it->second : nullptr;
}

bool Exists(const std::string& path)
{
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Makes the folder and the missing ones above it; those it made go again on failure.
DWORD MakeFolder(const std::string& folder, CUndo* undo)
{
  if (folder.empty() || Exists(folder)) {
    return NO_ERROR;
  }
  const size_t slash = folder.rfind('\\');
  if (slash != std::string::npos && slash > 2) {
    const DWORD error = MakeFolder(folder.substr(0, slash), undo);
    if (error != NO_ERROR) {
      return error;
    }
  }
  if (!CreateDirectoryA(folder.c_str(), nullptr)) {
    return GetLastError();
  }
  undo->OnFailure([folder] { RemoveDirectoryA(folder.c_str()); });
  return NO_ERROR;
}

bool ReadWhole(const std::string& path, std::string* text)
{
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  const DWORD size = GetFileSize(file, nullptr);
  bool ok = size != INVALID_FILE_SIZE && size <= CInfFile::kMaxFileBytes;
  DWORD read = 0;
  if (ok) {
    text->resize(size);
    ok = size == 0 || (ReadFile(file, text->data(), size, &read, nullptr) && read == size);
  }
  CloseHandle(file);
  return ok;
}

// Whether two files hold the same bytes, read piece by piece (driver images may be large).
bool SameBytes(const std::string& left, const std::string& right)
{
  HANDLE files[2];
  files[0] = CreateFileA(left.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  files[1] = CreateFileA(right.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  bool same = files[0] != INVALID_HANDLE_VALUE && files[1] != INVALID_HANDLE_VALUE &&
              GetFileSize(files[0], nullptr) == GetFileSize(files[1], nullptr);
  std::vector<char> pieces[2] = {std::vector<char>(64 * 1024), std::vector<char>(64 * 1024)};
  while (same) {
    DWORD read[2] = {0, 0};
    same = ReadFile(files[0], pieces[0].data(), 64 * 1024, &read[0], nullptr) &&
           ReadFile(files[1], pieces[1].data(), 64 * 1024, &read[1], nullptr) && read[0] == read[1] &&
           memcmp(pieces[0].data(), pieces[1].data(), read[0]) == 0;
    if (read[0] == 0) {
      break;
    }
  }
  for (HANDLE file : files) {
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
    }
  }
  return same;
}

// Copies a file into a folder. A file with the same bytes is left as it is; a file it replaces is kept aside until
// the call ends, and put back on failure; one in use (the image of a running driver, a loaded module) cannot be
// replaced now, so the new one waits beside it for the next boot and a restart is asked for.
DWORD CopyInto(const std::string& source, const std::string& folder, const std::string& name, CUndo* undo,
               bool inUse = false, bool* restart = nullptr)
{
  DWORD error = MakeFolder(folder, undo);
  if (error != NO_ERROR) {
    return error;
  }
  const std::string target = folder + "\\" + name;
  if (Exists(target) && SameBytes(target, source)) {
    return NO_ERROR;
  }
  if (Exists(target) && inUse) {
    const std::string pending = target + ".new";
    if (!CopyFileA(source.c_str(), pending.c_str(), FALSE)) {
      return GetLastError();
    }
    undo->OnFailure([pending] { DeleteFileA(pending.c_str()); });
    if (!MoveFileExA(pending.c_str(), target.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING)) {
      return GetLastError();
    }
    *restart = true;
    return NO_ERROR;
  }
  if (Exists(target)) {
    static std::atomic<ULONG> counter{0};
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, sizeof(windows));
    char kept[MAX_PATH + 64];
    snprintf(kept, sizeof(kept), "%s\\Temp\\newdev%u-%u.tmp", windows, static_cast<unsigned>(GetCurrentProcessId()),
             static_cast<unsigned>(counter++));
    if (!CopyFileA(target.c_str(), kept, FALSE)) {
      return GetLastError();
    }
    const std::string keptPath = kept;
    undo->OnFailure([target, keptPath] {
      CopyFileA(keptPath.c_str(), target.c_str(), FALSE);
      DeleteFileA(keptPath.c_str());
    });
    undo->OnSuccess([keptPath] { DeleteFileA(keptPath.c_str()); });
  } else {
    undo->OnFailure([target] { DeleteFileA(target.c_str()); });
  }
  if (!CopyFileA(source.c_str(), target.c_str(), FALSE)) {
    error = GetLastError();
    return error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error;
  }
  return NO_ERROR;
}

void DeleteKeyTree(HKEY root, const std::string& path)
{
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    std::vector<std::string> names;
    char name[256];
    for (DWORD index = 0;; index++) {
      DWORD length = sizeof(name);
      if (RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        break;
      }
      names.emplace_back(name, length);
    }
    RegCloseKey(key);
    for (const std::string& sub : names) {
      DeleteKeyTree(root, path + "\\" + sub);
    }
  }
  RegDeleteKeyA(root, path.c_str());
}

// Opens (making it) a key below HKLM; a key it made goes again on failure.
DWORD OpenKey(const std::string& path, HKEY* key, CUndo* undo)
{
  DWORD disposition = 0;
  const LSTATUS status =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key, &disposition);
  if (status != ERROR_SUCCESS) {
    return static_cast<DWORD>(status);
  }
  if (disposition == REG_CREATED_NEW_KEY) {
    undo->OnFailure([path] { DeleteKeyTree(HKEY_LOCAL_MACHINE, path); });
  }
  return NO_ERROR;
}

// Writes one value below HKLM; the value it replaced, or its absence, comes back on failure.
DWORD SetValue(const std::string& path, const std::string& name, DWORD type, const std::vector<BYTE>& data,
               bool noClobber, CUndo* undo)
{
  HKEY key = nullptr;
  DWORD error = OpenKey(path, &key, undo);
  if (error != NO_ERROR) {
    return error;
  }
  std::vector<BYTE> old(KV_GATE_MAX_VALUE_BYTES);
  DWORD oldType = 0, oldSize = static_cast<DWORD>(old.size());
  const bool existed = RegQueryValueExA(key, name.c_str(), nullptr, &oldType, old.data(), &oldSize) == ERROR_SUCCESS;
  if (existed && noClobber) {
    RegCloseKey(key);
    return NO_ERROR;
  }
  error = static_cast<DWORD>(RegSetValueExA(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())));
  RegCloseKey(key);
  if (error != NO_ERROR) {
    return error;
  }
  old.resize(existed ? oldSize : 0);
  undo->OnFailure([path, name, existed, oldType, old] {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
      return;
    }
    if (existed) {
      RegSetValueExA(key, name.c_str(), 0, oldType, old.data(), static_cast<DWORD>(old.size()));
    } else {
      RegDeleteValueA(key, name.c_str());
    }
    RegCloseKey(key);
  });
  return NO_ERROR;
}

DWORD SetText(const std::string& path, const std::string& name, const std::string& text, CUndo* undo)
{
  std::vector<BYTE> data(text.begin(), text.end());
  data.push_back(0);
  return SetValue(path, name, REG_SZ, data, false, undo);
}

// The AddReg values of a section, HKR being relativeKey.
DWORD WriteValues(const std::vector<PACKAGE_VALUE>& values, const std::string& relativeKey, CUndo* undo)
{
  for (const PACKAGE_VALUE& value : values) {
    std::string path = value.Root == PACKAGE_ROOT::Relative ? relativeKey : std::string();
    if (!value.Subkey.empty()) {
      path += (path.empty() ? "" : "\\") + value.Subkey;
    }
    if (path.empty()) {
      return ERROR_INVALID_DATA;
    }
    DWORD error;
    if (value.KeyOnly) {
      HKEY key = nullptr;
      error = OpenKey(path, &key, undo);
      if (error == NO_ERROR) {
        RegCloseKey(key);
      }
    } else {
      error = SetValue(path, value.Name, value.Type, value.Data, value.NoClobber, undo);
    }
    if (error != NO_ERROR) {
      return error;
    }
  }
  return NO_ERROR;
}

// The files of an install; one the PC has in use (the image of a running driver, a module a program loaded)
// waits for the next boot.
DWORD CopyFiles(const std::vector<PACKAGE_FILE>& files, CUndo* undo, bool* restart)
{
  for (const PACKAGE_FILE& file : files) {
    std::string full, host;
    const bool inUse =
        DiskPath::Resolve(file.TargetFolder + "\\" + file.TargetName, &full, &host) && CDiskFile::InUse(host);
    const DWORD error = CopyInto(file.Source, file.TargetFolder, file.TargetName, undo, inUse, restart);
    if (error != NO_ERROR) {
      return error;
    }
  }
  return NO_ERROR;
}

std::string FileNameOf(const std::string& path)
{
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The store folder's name: the INF's name, the platform and a digest of the INF's bytes, as
// System32\DriverStore\FileRepository names its packages.
std::string StoreFolderName(const std::string& infName, const std::string& text, bool amd64)
{
  ULONGLONG hash = 0xCBF29CE484222325ull;
  for (unsigned char c : text) {
    hash = (hash ^ c) * 0x100000001B3ull;
  }
  char digest[17];
  snprintf(digest, sizeof(digest), "%016llx", static_cast<unsigned long long>(hash));
  return AsciiCase::Lower(infName) + (amd64 ? "_amd64_" : "_x86_") + digest;
}

// Copies the INF and every file of its medium into the driver store (NT 6.x).
DWORD StagePackage(const std::string& infPath, const std::string& text, const CDriverPackage& package,
                   const PACKAGE_FOLDERS& folders, CUndo* undo)
{
  const std::string folder =
      folders.System + "\\DriverStore\\FileRepository\\" + StoreFolderName(FileNameOf(infPath), text, folders.Amd64);
  DWORD error = CopyInto(infPath, folder, AsciiCase::Lower(FileNameOf(infPath)), undo);
  for (size_t i = 0; error == NO_ERROR && i < package.SourceFiles().size(); i++) {
    std::string source;
    error = package.SourceOf(package.SourceFiles()[i], &source);
    if (error == NO_ERROR) {
      error = CopyInto(source, folder, package.SourceFiles()[i], undo);
    }
  }
  return error;
}

// C:\Windows\inf\oemNN.inf and its .pnf: an identical INF published before keeps its name, else the lowest free
// number.
DWORD PublishInf(const std::string& infPath, const std::string& text, const PACKAGE_FOLDERS& folders,
                 std::string* published, CUndo* undo)
{
  const std::string infFolder = folders.Windows + "\\inf";
  for (int number = 0; number < 10000; number++) {
    const std::string name = "oem" + std::to_string(number) + ".inf";
    const std::string path = infFolder + "\\" + name;
    std::string existing;
    if (Exists(path)) {
      if (ReadWhole(path, &existing) && existing == text) {
        *published = name;
        return NO_ERROR;
      }
      continue;
    }
    DWORD error = CopyInto(infPath, infFolder, name, undo);
    if (error != NO_ERROR) {
      return error;
    }
    // The precompiled form setupapi keeps beside it; its content is setupapi's own business.
    const std::string pnf = infFolder + "\\oem" + std::to_string(number) + ".pnf";
    HANDLE file = CreateFileA(pnf.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      return GetLastError();
    }
    undo->OnFailure([pnf] { DeleteFileA(pnf.c_str()); });
    const std::string header = "PNF " + FileNameOf(infPath);
    DWORD written = 0;
    WriteFile(file, header.data(), static_cast<DWORD>(header.size()), &written, nullptr);
    CloseHandle(file);
    *published = name;
    return NO_ERROR;
  }
  return ERROR_FILE_EXISTS;
}

// [ClassInstall32] for a class the PC does not have yet: Class and the section's values in its class key, and its
// files.
DWORD InstallClass(const CDriverPackage& package, CUndo* undo)
{
  if (package.ClassGuid().empty()) {
    return NO_ERROR;
  }
  // The key may be there already as the home of a registered device's driver key; a class is installed once its
  // key names it.
  const std::string path = kClassKey + AsciiCase::Upper(package.ClassGuid());
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    const bool installed = RegQueryValueExA(key, "Class", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (installed) {
      return NO_ERROR;
    }
  }
  DWORD error = SetText(path, "Class", package.ClassName(), undo);
  if (error == NO_ERROR) {
    error = WriteValues(package.ClassValues(), path, undo);
  }
  bool restart = false;
  return error == NO_ERROR ? CopyFiles(package.ClassFiles(), undo, &restart) : error;
}

DWORD CreateServices(const std::vector<PACKAGE_SERVICE>& services, CUndo* undo)
{
  for (const PACKAGE_SERVICE& service : services) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
      return GetLastError();
    }
    SC_HANDLE created = CreateServiceA(manager, service.Name.c_str(),
                                       service.DisplayName.empty() ? nullptr : service.DisplayName.c_str(),
                                       SERVICE_ALL_ACCESS, service.Type, service.Start, service.ErrorControl,
                                       service.Binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    const DWORD error = created != nullptr ? NO_ERROR : GetLastError();
    if (created != nullptr) {
      CloseServiceHandle(created);
      const std::string name = service.Name;
      undo->OnFailure([name] {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = manager != nullptr ? OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS) : nullptr;
        if (service != nullptr) {
          DeleteService(service);
          CloseServiceHandle(service);
        }
        if (manager != nullptr) {
          CloseServiceHandle(manager);
        }
      });
    }
    CloseServiceHandle(manager);
    // A service another installation made stays as it is.
    if (error != NO_ERROR && error != ERROR_SERVICE_EXISTS) {
      return error;
    }
    const DWORD valuesError = WriteValues(service.Values, kServicesKey + service.Name, undo);
    if (valuesError != NO_ERROR) {
      return valuesError;
    }
  }
  return NO_ERROR;
}

// The driver key the device's Enum key names ("{class}\0000").
DWORD DriverKeyOf(const std::string& instanceId, std::string* driver)
{
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kEnumKey + instanceId).c_str(), 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) {
    return ERROR_NO_SUCH_DEVINST;
  }
  char text[MAX_PATH] = "";
  DWORD size = sizeof(text) - 1;
  status = RegQueryValueExA(key, "Driver", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || text[0] == 0) {
    return ERROR_INVALID_DATA;
  }
  *driver = text;
  return NO_ERROR;
}

DWORD StartDevnode(const std::string& instanceId)
{
  CGateWriter request;
  request.Name(Win32Internal::Utf8ToUtf16(instanceId));
  GATE_REPLY reply{};
  const NTSTATUS status = CGateClient::Instance().Call(GateDevStart, request.Buffer(), &reply);
  if (NT_SUCCESS(status)) {
    return NO_ERROR;
  }
  return status == STATUS_NO_SUCH_DEVICE ? ERROR_NO_SUCH_DEVINST : RtlNtStatusToDosError(status);
}

// The present devices with the hardware ID (exact, without regard to case), in one set.
HDEVINFO MatchingDevices(const std::string& hardwareId, std::vector<SP_DEVINFO_DATA>* devices)
{
  HDEVINFO set =
      SetupDiGetClassDevsExA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT, nullptr, nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    return set;
  }
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); index++) {
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size);
    std::vector<char> ids(size + 2, 0);
    if (size == 0 || !SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr,
                                                        reinterpret_cast<PBYTE>(ids.data()), size, nullptr)) {
      continue;
    }
    for (const char* id = ids.data(); *id != 0; id += strlen(id) + 1) {
      if (AsciiCase::Upper(id) == AsciiCase::Upper(hardwareId)) {
        devices->push_back(device);
        break;
      }
    }
  }
  return set;
}

PACKAGE_FOLDERS FoldersOfThePc()
{
  PACKAGE_FOLDERS folders;
  char path[MAX_PATH];
  GetWindowsDirectoryA(path, sizeof(path));
  folders.Windows = path;
  GetSystemDirectoryA(path, sizeof(path));
  folders.System = path;
  folders.Wow64System = GetSystemWow64DirectoryA(path, sizeof(path)) != 0 ? std::string(path) : folders.System;
  folders.Amd64 = Win32Internal::ConfiguredVersion().Architecture == PROCESSOR_ARCHITECTURE_AMD64;
  return folders;
}

// A package as newdev and DIFx read it: the INF's bytes, its text and what it installs on this PC.
struct PACKAGE {
  std::string Path;
  std::string Bytes;
  CInfFile Inf;
  CDriverPackage Package;
  PACKAGE_FOLDERS Folders;
};

DWORD LoadPackage(const std::string& infPath, PACKAGE* package)
{
  package->Path = infPath;
  DWORD error = package->Inf.Load(infPath.c_str());
  if (error != NO_ERROR) {
    return error;
  }
  if (!ReadWhole(infPath, &package->Bytes)) {
    return GetLastError();
  }
  package->Folders = FoldersOfThePc();
  return package->Package.Read(infPath, package->Inf, package->Folders);
}

// What a package brings once for all its devices: the class, the store folder (NT 6.x), the published INF.
DWORD StagePackageOnce(const PACKAGE& package, std::string* published, CUndo* undo)
{
  DWORD error = InstallClass(package.Package, undo);
  if (error == NO_ERROR && Win32Internal::ConfiguredVersion().Major >= 6) {
    error = StagePackage(package.Path, package.Bytes, package.Package, package.Folders, undo);
  }
  return error == NO_ERROR ? PublishInf(package.Path, package.Bytes, package.Folders, published, undo) : error;
}

// The class installer's DIF sequence for every present device of the hardware ID, with the package's install
// selected; ERROR_NO_SUCH_DEVINST when there is none.
DWORD InstallOnDevices(const PACKAGE& package, const PACKAGE_INSTALL& install, const std::string& published,
                       CUndo* undo, bool* restart)
{
  std::vector<SP_DEVINFO_DATA> devices;
  HDEVINFO set = MatchingDevices(install.HardwareId, &devices);
  if (set == INVALID_HANDLE_VALUE) {
    return GetLastError();
  }
  DRIVER_SESSION session{&package.Package, install, published, undo, false};
  DWORD error = devices.empty() ? ERROR_NO_SUCH_DEVINST : NO_ERROR;
  for (size_t i = 0; error == NO_ERROR && i < devices.size(); i++) {
    char id[MAX_PATH] = "";
    CM_Get_Device_ID_ExA(devices[i].DevInst, id, sizeof(id), 0, nullptr);
    {
      std::lock_guard<std::mutex> guard(g_SessionLock);
      g_Sessions[AsciiCase::Upper(id)] = &session;
    }
    for (DI_FUNCTION function : kInstallSequence) {
      if (!SetupDiCallClassInstaller(function, set, &devices[i])) {
        error = GetLastError() != NO_ERROR ? GetLastError() : ERROR_GEN_FAILURE;
        break;
      }
    }
    std::lock_guard<std::mutex> guard(g_SessionLock);
    g_Sessions.erase(AsciiCase::Upper(id));
  }
  SetupDiDestroyDeviceInfoList(set);
  *restart = *restart || session.Restart;
  return error;
}

DWORD UpdateDriver(const std::string& hardwareId, const std::string& infPath, CUndo* undo, bool* restart)
{
  PACKAGE package;
  DWORD error = LoadPackage(infPath, &package);
  if (error != NO_ERROR) {
    return error;
  }
  PACKAGE_INSTALL install;
  if (!package.Package.Find(hardwareId, &install)) {
    return ERROR_NO_SUCH_DEVINST;
  }
  std::vector<SP_DEVINFO_DATA> devices;
  HDEVINFO set = MatchingDevices(hardwareId, &devices);
  if (set == INVALID_HANDLE_VALUE) {
    return GetLastError();
  }
  SetupDiDestroyDeviceInfoList(set);
  if (devices.empty()) {
    return ERROR_NO_SUCH_DEVINST;
  }
  std::string published;
  error = StagePackageOnce(package, &published, undo);
  return error == NO_ERROR ? InstallOnDevices(package, install, published, undo, restart) : error;
}

// The PnP manager's critical device database entry of a hardware ID ("USB\VID_1" is "usb#vid_1"): how it finds the
// service of a device plugged later.
std::string DeviceDatabaseKey(const std::string& hardwareId)
{
  std::string entry = AsciiCase::Lower(hardwareId);
  for (char& c : entry) {
    c = c == '\\' ? '#' : c;
  }
  return "SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\" + entry;
}

// DriverPackageInstallA's work: the package staged and published, every model's files and services installed, its
// hardware IDs made known to the PnP manager, and its driver installed on the devices there now.
DWORD InstallPackage(const std::string& infPath, CUndo* undo, bool* restart)
{
  PACKAGE package;
  DWORD error = LoadPackage(infPath, &package);
  std::string published;
  if (error == NO_ERROR) {
    error = StagePackageOnce(package, &published, undo);
  }
  const std::vector<std::string> ids = package.Package.HardwareIds();
  for (size_t i = 0; error == NO_ERROR && i < ids.size(); i++) {
    PACKAGE_INSTALL install;
    if (!package.Package.Find(ids[i], &install)) {
      return ERROR_INVALID_DATA;
    }
    error = CopyFiles(install.Files, undo, restart);
    if (error == NO_ERROR) {
      error = CreateServices(install.Services, undo);
    }
    std::string service;
    for (const PACKAGE_SERVICE& entry : install.Services) {
      service = entry.FunctionDriver ? entry.Name : service;
    }
    const std::string key = DeviceDatabaseKey(ids[i]);
    // With the published INF and the install section, so that a device plugged later gets the driver key that
    // an update would have written.
    const std::pair<std::string, std::string> values[] = {{"Service", service},
                                                          {"ClassGUID", AsciiCase::Upper(package.Package.ClassGuid())},
                                                          {"Class", package.Package.ClassName()},
                                                          {"InfPath", published},
                                                          {"InfSection", install.Section}};
    for (const auto& [name, value] : values) {
      error = error == NO_ERROR ? SetText(key, name, value, undo) : error;
    }
    if (error == NO_ERROR) {
      error = InstallOnDevices(package, install, published, undo, restart);
      error = error == ERROR_NO_SUCH_DEVINST ? NO_ERROR : error;
    }
  }
  return error;
}

std::vector<std::string> FolderEntries(const std::string& pattern)
{
  std::vector<std::string> names;
  WIN32_FIND_DATAA found{};
  HANDLE find = FindFirstFileA(pattern.c_str(), &found);
  for (BOOL more = find != INVALID_HANDLE_VALUE; more; more = FindNextFileA(find, &found)) {
    if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0) {
      names.push_back(found.cFileName);
    }
  }
  if (find != INVALID_HANDLE_VALUE) {
    FindClose(find);
  }
  return names;
}

// DriverPackageUninstallA's work. The package is the one whose published INF has the same bytes as the INF named
// (a store folder's, the published one or the original); its binaries and services stay, as DIFx leaves them.
DWORD UninstallPackage(const std::string& infPath, DWORD flags)
{
  PACKAGE package;
  DWORD error = LoadPackage(infPath, &package);
  if (error != NO_ERROR) {
    return error;
  }
  const std::string infFolder = package.Folders.Windows + "\\inf";
  std::string published;
  for (const std::string& name : FolderEntries(infFolder + "\\oem*.inf")) {
    std::string bytes;
    if (published.empty() && ReadWhole(infFolder + "\\" + name, &bytes) && bytes == package.Bytes) {
      published = name;
    }
  }
  if (published.empty()) {
    return ERROR_DRIVER_PACKAGE_NOT_IN_STORE;
  }
  if ((flags & DRIVER_PACKAGE_FORCE) == 0) {
    for (const std::string& id : package.Package.HardwareIds()) {
      std::vector<SP_DEVINFO_DATA> devices;
      HDEVINFO set = MatchingDevices(id, &devices);
      if (set != INVALID_HANDLE_VALUE) {
        SetupDiDestroyDeviceInfoList(set);
      }
      if (!devices.empty()) {
        return ERROR_BUSY;
      }
    }
  }
  const std::string repository = package.Folders.System + "\\DriverStore\\FileRepository";
  for (const std::string& folder : FolderEntries(repository + "\\*")) {
    const std::string path = repository + "\\" + folder;
    std::string bytes;
    if (!ReadWhole(path + "\\" + folder.substr(0, folder.find('_')), &bytes) || bytes != package.Bytes) {
      continue;
    }
    for (const std::string& file : FolderEntries(path + "\\*")) {
      DeleteFileA((path + "\\" + file).c_str());
    }
    RemoveDirectoryA(path.c_str());
  }
  DeleteFileA((infFolder + "\\" + published).c_str());
  DeleteFileA((infFolder + "\\" + published.substr(0, published.size() - 4) + ".pnf").c_str());
  for (const std::string& id : package.Package.HardwareIds()) {
    DeleteKeyTree(HKEY_LOCAL_MACHINE, DeviceDatabaseKey(id));
  }
  return NO_ERROR;
}

} // namespace

namespace DriverInstall {

BOOL InstallFiles(const std::string& instanceId)
{
  DRIVER_SESSION* session = SessionOf(instanceId);
  if (session == nullptr) {
    return TRUE;
  }
  const DWORD error = CopyFiles(session->Install.Files, session->Undo, &session->Restart);
  SetLastError(error);
  return error == NO_ERROR;
}

BOOL InstallDevice(const std::string& instanceId)
{
  DRIVER_SESSION* session = SessionOf(instanceId);
  if (session == nullptr) {
    return TRUE;
  }
  const PACKAGE_INSTALL& install = session->Install;
  const CDriverPackage& package = *session->Package;
  CUndo* undo = session->Undo;
  std::string driver, service;
  for (const PACKAGE_SERVICE& entry : install.Services) {
    if (entry.FunctionDriver) {
      service = entry.Name;
    }
  }
  DWORD error = CreateServices(install.Services, undo);
  if (error == NO_ERROR) {
    error = DriverKeyOf(instanceId, &driver);
  }
  const std::string driverKey = kClassKey + driver;
  const std::string enumKey = kEnumKey + instanceId;
  const std::pair<std::string, std::string> driverValues[] = {
      {"InfPath", session->PublishedInf},
      {"InfSection", install.Section},
      {"MatchingDeviceId", AsciiCase::Lower(install.HardwareId)},
      {"DriverDesc", install.Description},
      {"ProviderName", package.Provider()}};
  for (const auto& [name, value] : driverValues) {
    error = error == NO_ERROR ? SetText(driverKey, name, value, undo) : error;
  }
  if (error == NO_ERROR) {
    error = WriteValues(install.Values, driverKey, undo);
  }
  const std::pair<std::string, std::string> enumValues[] = {{"Service", service},
                                                            {"ClassGUID", AsciiCase::Upper(package.ClassGuid())},
                                                            {"Class", package.ClassName()},
                                                            {"DeviceDesc", install.Description},
                                                            {"Mfg", package.Provider()}};
  for (const auto& [name, value] : enumValues) {
    error = error == NO_ERROR ? SetText(enumKey, name, value, undo) : error;
  }
  if (error == NO_ERROR) {
    error = StartDevnode(instanceId);
  }
  SetLastError(error);
  return error == NO_ERROR;
}

} // namespace DriverInstall

extern "C" {

BOOL WINAPI UpdateDriverForPlugAndPlayDevicesA(HWND, LPCSTR HardwareId, LPCSTR FullInfPath, DWORD InstallFlags,
                                               PBOOL bRebootRequired)
{
  if (HardwareId == nullptr || HardwareId[0] == 0 || FullInfPath == nullptr || FullInfPath[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((InstallFlags & ~kInstallFlags) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return FALSE;
  }
  if (Win32Internal::IsWow64()) {
    SetLastError(ERROR_IN_WOW64);
    return FALSE;
  }
  if (!Win32Internal::IsElevated()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  CUndo undo;
  bool restart = false;
  const DWORD error = UpdateDriver(HardwareId, FullInfPath, &undo, &restart);
  undo.Finish(error == NO_ERROR);
  if (bRebootRequired != nullptr) {
    *bRebootRequired = error == NO_ERROR && restart;
  }
  SetLastError(error);
  return error == NO_ERROR;
}

DWORD WINAPI KvInstallDriverPackage(LPCSTR DriverPackageInfPath, DWORD, PCINSTALLERINFO_A, BOOL* pNeedReboot)
{
  if (DriverPackageInfPath == nullptr || DriverPackageInfPath[0] == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (Win32Internal::IsWow64()) {
    return ERROR_IN_WOW64;
  }
  if (!Win32Internal::IsElevated()) {
    return ERROR_ACCESS_DENIED;
  }
  CUndo undo;
  bool restart = false;
  const DWORD error = InstallPackage(DriverPackageInfPath, &undo, &restart);
  undo.Finish(error == NO_ERROR);
  if (pNeedReboot != nullptr) {
    *pNeedReboot = error == NO_ERROR && restart;
  }
  return error;
}

DWORD WINAPI KvUninstallDriverPackage(LPCSTR DriverPackageInfPath, DWORD Flags, PCINSTALLERINFO_A, BOOL* pNeedReboot)
{
  if (pNeedReboot != nullptr) {
    *pNeedReboot = FALSE;
  }
  if (DriverPackageInfPath == nullptr || DriverPackageInfPath[0] == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!Win32Internal::IsElevated()) {
    return ERROR_ACCESS_DENIED;
  }
  return UninstallPackage(DriverPackageInfPath, Flags);
}

} // extern "C"

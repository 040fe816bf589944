// What the Cleaner finds on a running PC, put there for its tests through the PC's own interfaces: driver packages
// preinstalled by DIFx from a folder of C:\, devices the PC knows without their being plugged in, and the driver
// store's folders of a package.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <win/difxapi.h>

#include "SetupProgram.h"

constexpr char kMakerClassText[] = "{4B565553-4200-4B56-8000-000000000001}";
constexpr char kUsbClassText[] = "{36FC9E60-C465-11CF-8056-444553540000}";
constexpr char kNetClassText[] = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

class CCleanerPc {
public:
  explicit CCleanerPc(std::string machine) : m_Machine(std::move(machine)) {}

  // A package of setup/inf with its driver image (any bytes unless given) on the medium folder C:\<folder>; extra
  // is appended to the INF, so that two versions differ. The INF's path on the PC.
  std::string PutPackage(const std::string& inf, const std::string& folder, const std::string& extra = "",
                         const char* image = nullptr) const
  {
    const std::filesystem::path medium = m_Machine + "/C/" + folder;
    std::filesystem::create_directories(medium);
    std::ifstream source(std::string(KV_SETUP_INF_DIR) + "/" + inf + ".inf", std::ios::binary);
    std::ofstream(medium / (inf + ".inf"), std::ios::binary)
        << std::string(std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>()) << extra;
    if (image != nullptr) {
      std::filesystem::copy_file(image, medium / (inf + ".sys"), std::filesystem::copy_options::overwrite_existing);
    } else {
      std::ofstream(medium / (inf + ".sys"), std::ios::binary) << inf << " image";
    }
    return "C:\\" + folder + "\\" + inf + ".inf";
  }
  void Preinstall(const std::string& inf, const std::string& folder, const std::string& extra = "") const
  {
    const std::string path = PutPackage(inf, folder, extra);
    BOOL reboot = FALSE;
    ASSERT_EQ(DriverPackageInstallA(path.c_str(), 0, nullptr, &reboot), ERROR_SUCCESS) << path;
  }

  // A device the PC knows but that is not plugged in: its Enum key and, with an INF, its driver key.
  void AddDevice(const std::string& instanceId, const std::string& hardwareId, const char* classGuid,
                 const std::string& infPath = "")
  {
    const std::string driver = std::string(classGuid) + "\\" + std::to_string(1000 + m_Devices++);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Enum\\" + instanceId).c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::string ids = hardwareId + std::string(2, '\0');
    RegSetValueExA(key, "HardwareID", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(ids.data()),
                   static_cast<DWORD>(ids.size()));
    SetText(key, "ClassGUID", classGuid);
    SetText(key, "Driver", driver);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver).c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (!infPath.empty()) {
      SetText(key, "InfPath", infPath);
    }
    RegCloseKey(key);
  }
  static bool Known(const std::string& instanceId)
  {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Enum\\" + instanceId).c_str(), 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }

  size_t StoreFolders(const std::string& inf) const
  {
    size_t count = 0;
    const std::filesystem::path repository = m_Machine + "/C/Windows/System32/DriverStore/FileRepository";
    if (std::filesystem::exists(repository)) {
      for (const auto& entry : std::filesystem::directory_iterator(repository)) {
        count += entry.path().filename().string().rfind(inf + ".inf_", 0) == 0 ? 1 : 0;
      }
    }
    return count;
  }

private:
  static void SetText(HKEY key, const char* name, const std::string& text)
  {
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
  }

  const std::string m_Machine;
  int m_Devices = 0;
};

// A running simpc that the test process belongs to (KV_MACHINE), for the setup routines that reach the PC's
// registry, services and programs.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <RunningPc.h>
#include <gtest/gtest.h>

#include "SetupProgram.h"

class SetupPcFixture : public ::testing::Test {
protected:
  static constexpr int kBoundMilliseconds = CRunningPc::kBoundMilliseconds;

  void SetUp() override
  {
    char folder[] = "/tmp/kvsetuppc.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_Root = folder;
    m_Machine = m_Root + "/pc";
    m_Pc = std::make_unique<CRunningPc>(SIMPC_PATH, m_Machine);
    if (!m_Profile.empty()) {
      ASSERT_TRUE(m_Pc->Request("profile", {m_Profile}));
    }
    ASSERT_NO_FATAL_FAILURE(Boot());
    std::filesystem::create_directories(std::filesystem::path(m_Machine) / "C/Temp");
    setenv("KV_MACHINE", m_Machine.c_str(), 1);
    SelectSetupProgram(kInstallProgram);
  }

  void TearDown() override
  {
    SetCurrentDirectoryA("C:\\");
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    unsetenv("KV_MACHINE");
    unsetenv("KV_NOT_ELEVATED");
    ShutDown();
    WaitForStartedPrograms();
    std::filesystem::remove_all(m_Root);
  }

  // A program the PC's programs started may outlive them (the uninstaller's deletion of itself runs in the command
  // interpreter after its end), so the PC's folder goes only once every program the log names as started has ended.
  void WaitForStartedPrograms() const
  {
    static const std::regex started("process ([0-9]+) started: ");
    const std::string log = DebugLog();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMilliseconds);
    for (std::sregex_iterator match(log.begin(), log.end(), started), end; match != end; ++match) {
      const std::string pid = (*match)[1];
      while (!ProgramEnded(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(ProgramEnded(pid)) << "process " << pid << " of the PC still runs";
    }
  }
  // A process that is gone or a zombie no longer touches the PC's files.
  static bool ProgramEnded(const std::string& pid)
  {
    std::ifstream file("/proc/" + pid + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) {
      return true;
    }
    const size_t name = stat.rfind(')');
    return name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] == 'Z' || stat[name + 2] == 'X';
  }

  void Boot() { ASSERT_TRUE(m_Pc->Boot()); }
  void ShutDown() { EXPECT_TRUE(m_Pc->ShutDown()); }

  std::string Read(const std::string& machineRelative) const
  {
    std::ifstream file(m_Machine + "/" + machineRelative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  std::string DebugLog() const { return Read("debug.log"); }
  // The service's state (SERVICE_RUNNING ...), 0 when the PC has no such service.
  static DWORD ServiceState(const char* name)
  {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager != nullptr ? OpenServiceA(manager, name, SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    const bool queried = service != nullptr && QueryServiceStatus(service, &status);
    if (service != nullptr) {
      CloseServiceHandle(service);
    }
    if (manager != nullptr) {
      CloseServiceHandle(manager);
    }
    return queried ? status.dwCurrentState : 0;
  }
  // Stops the service and waits (bounded) until it is stopped.
  static void StopService(const char* name)
  {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_STOP | SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    const bool asked = service != nullptr && ControlService(service, SERVICE_CONTROL_STOP, &status);
    if (service != nullptr) {
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    ASSERT_TRUE(asked) << name;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMilliseconds);
    while (ServiceState(name) != SERVICE_STOPPED && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ServiceState(name), static_cast<DWORD>(SERVICE_STOPPED)) << name;
  }
  // The language Windows was installed in ("0405"), as the PC's registry keeps it; none deletes the value.
  static void SetInstallLanguage(const char* text)
  {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (text != nullptr) {
      EXPECT_EQ(RegSetValueExA(key, "InstallLanguage", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                               static_cast<DWORD>(strlen(text) + 1)),
                ERROR_SUCCESS);
    } else {
      const LSTATUS status = RegDeleteValueA(key, "InstallLanguage");
      EXPECT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
    }
    RegCloseKey(key);
  }
  // Waits (bounded) until the PC's debug log is done; false when it was not.
  bool DebugLogUntil(const std::function<bool(const std::string&)>& done) const
  {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMilliseconds);
    while (!done(DebugLog())) {
      if (std::chrono::steady_clock::now() > bound) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The PC restarted as a program asked it to and booted again (bounded).
  bool Restarted() const
  {
    return DebugLogUntil([](const std::string& log) {
      const size_t asked = log.find("simpc: restart asked by process");
      return asked != std::string::npos && log.find("simpc: boot", asked) != std::string::npos;
    });
  }
  // The PC's HKLM holds the key.
  static bool HasKey(const char* path)
  {
    HKEY key = nullptr;
    const bool opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (opened) {
      RegCloseKey(key);
    }
    return opened;
  }
  std::string SetupLog() const { return Read("C/Windows/Temp/kvCapi.log"); }

  // The PC's Windows (`simpc profile`), set before SetUp; empty: a new PC's.
  std::string m_Profile;
  std::string m_Root;
  std::string m_Machine;
  std::unique_ptr<CRunningPc> m_Pc;
};

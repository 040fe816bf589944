// A machine folder with the Windows folders the setup tools use, for tests that run their routines directly.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "SetupProgram.h"

// Gives each test a fresh machine folder and points KV_MACHINE at it, so that a path such as
// D:\setup leads to D/setup below m_Root. SetUp selects Install and English; a test of the Cleaner
// must select its program itself. Put, Read and Log reach the same files by host paths, past the
// routines under test. The folder is named by process id alone, so tests of one process reuse the
// name and rely on TearDown to empty it.
class SetupFixture : public ::testing::Test {
protected:
  void SetUp() override
  {
    m_Root = std::filesystem::temp_directory_path() / ("kvsetup." + std::to_string(getpid()));
    for (const char* folder :
         {"C/Windows/Temp", "C/Windows/System32/drivers", "C/Windows/SysWOW64", "C/Windows/inf", "D/setup"}) {
      std::filesystem::create_directories(m_Root / folder);
    }
    setenv("KV_MACHINE", m_Root.c_str(), 1);
    SelectSetupProgram(kInstallProgram);
    SetSetupLanguage(kLangEnglish);
  }
  void TearDown() override
  {
    // Leaves the machine folder while KV_MACHINE still maps C:, so that the process does not stand
    // in a folder about to be removed.
    SetCurrentDirectoryA("C:\\");
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    unsetenv("KV_MACHINE");
    std::filesystem::remove_all(m_Root);
  }
  std::string Read(const std::string& hostRelative) const
  {
    std::ifstream file(m_Root / hostRelative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  void Put(const std::string& hostRelative, const std::string& content) const
  {
    std::filesystem::create_directories((m_Root / hostRelative).parent_path());
    std::ofstream(m_Root / hostRelative, std::ios::binary) << content;
  }
  std::string Log() const { return Read("C/Windows/Temp/kvCapi.log"); }

  std::filesystem::path m_Root;
};

// One entry as the log writes it.
inline std::string Entry(const std::string& caption, const std::string& value, const std::string& text, int number,
                         bool quiet)
{
  return "Funktion:\t" + caption + "\r\nValue:\t\t" + value + "\r\nError:\t\t" + text + "Errornumber:\t" +
         std::to_string(number) + "\r\nQuietly:\t" + (quiet ? "Ja" : "Nein") + "\r\n\r\n";
}

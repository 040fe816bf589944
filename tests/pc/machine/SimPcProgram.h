// The simpc program as a user runs it from a shell, for the tests that drive a PC from outside.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

struct SIMPC_RESULT {
  int Exit;
  std::string Output;
};

// simpc with the arguments; its exit code and what it printed on both outputs.
inline SIMPC_RESULT Simpc(const std::string& Arguments)
{
  std::string Command = std::string(SIMPC_PATH) + " " + Arguments + " 2>&1";
  SIMPC_RESULT Result{-1, ""};
  FILE* Pipe = popen(Command.c_str(), "r");
  if (Pipe == NULL) {
    return Result;
  }
  char Buffer[256];
  while (fgets(Buffer, sizeof(Buffer), Pipe) != NULL) {
    Result.Output += Buffer;
  }
  int Status = pclose(Pipe);
  Result.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Result;
}

// Stops the PC and removes its folder also when the test ends early, so that no PC is left running.
struct MACHINE_GUARD {
  std::string Folder;
  std::string Machine;
  ~MACHINE_GUARD()
  {
    Simpc("stop " + Machine);
    std::filesystem::remove_all(Folder);
  }
};

// A PC started in the background on a machine folder of its own under /tmp, for programs that keep one PC for
// their whole run (benchmarks); stopped and its folder removed when the object goes.
class CDetachedPc {
public:
  CDetachedPc() = default;
  CDetachedPc(const CDetachedPc&) = delete;
  CDetachedPc& operator=(const CDetachedPc&) = delete;
  ~CDetachedPc()
  {
    if (!m_Machine.empty()) {
      Simpc("stop " + m_Machine);
      std::filesystem::remove_all(m_Folder);
    }
  }

  // Prefix names the folder ("/tmp/<Prefix>.XXXXXX"); false when the folder or the PC could not be made.
  bool Start(const std::string& Prefix)
  {
    std::string Template = "/tmp/" + Prefix + ".XXXXXX";
    if (mkdtemp(Template.data()) == nullptr) {
      return false;
    }
    m_Folder = Template;
    m_Machine = m_Folder + "/pc";
    const SIMPC_RESULT Started = Simpc("start " + m_Machine + " --detach");
    // "simpc: <machine> is running (pid <pid>)"
    const size_t Pid = Started.Output.rfind("(pid ");
    m_Pid = Pid == std::string::npos ? -1 : atoi(Started.Output.c_str() + Pid + 5);
    return Started.Exit == 0;
  }
  const std::string& Machine() const { return m_Machine; }
  // The PC's process; -1 when it is not known.
  pid_t Pid() const { return m_Pid; }

private:
  std::string m_Folder;
  std::string m_Machine;
  pid_t m_Pid = -1;
};

// The simpc program as a user runs it from a shell, for the tests that drive a PC from outside.
#pragma once

#include <stdio.h>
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

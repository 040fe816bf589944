// Programs a test starts as real processes: Win32 clients on a PC's machine folder (KV_MACHINE), or a PC itself.
// Each gets a signal from the kernel should the test process die, so that none outlives a test that crashed or
// was ended for taking too long; every wait is bounded.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Starts Arguments[0] with the rest as its arguments; Machine (when not empty) as KV_MACHINE; its standard output on
// a pipe when Output is given. DeathSignal is what it gets when the test process dies. -1 when it cannot start.
pid_t StartChild(const std::vector<std::string>& Arguments, const std::string& Machine, int* Output = nullptr,
                 int DeathSignal = SIGKILL);
// The child's exit code; -1 when it did not exit normally, or not within the bound (then it is killed and reaped).
int WaitChildExit(pid_t Pid, int Milliseconds);
// The next line of the child's output (without its end); false at its end or when the bound passed.
bool ReadChildLine(int Output, std::string* Line, int Milliseconds);
// Reads the child's output until a line equal to Line came; false at its end or when the bound passed.
bool WaitChildLine(int Output, const std::string& Line, int Milliseconds);

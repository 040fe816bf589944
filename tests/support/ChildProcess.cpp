/*
 * Runs programs for tests by fork and exec, with every wait based on poll. StartChild hands out a
 * pid and, on request, the read end of a pipe; the caller closes that end itself and passes the
 * pid to WaitChildExit once, since that call reaps the child. ReadChildLine and WaitChildLine turn
 * their bound into one deadline and give each poll what is left of it.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace {

// What is left of the bound, in milliseconds for poll (0 once it passed).
int Remaining(std::chrono::steady_clock::time_point Deadline)
{
  auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
  return Left.count() > 0 ? static_cast<int>(Left.count()) : 0;
}

int ExitCodeOf(int Status)
{
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

} // namespace

pid_t StartChild(const std::vector<std::string>& Arguments, const std::string& Machine, int* Output, int DeathSignal)
{
  int Pipe[2] = {-1, -1};
  // Both ends vanish at exec, so the child keeps only the copy dup2 makes as its standard output,
  // and children started later inherit neither.
  if (Output != nullptr && pipe2(Pipe, O_CLOEXEC) != 0) {
    return -1;
  }
  std::vector<char*> Argv;
  for (const std::string& Argument : Arguments) {
    Argv.push_back(const_cast<char*>(Argument.c_str()));
  }
  Argv.push_back(nullptr);
  // Taken before the fork: a parent that died before prctl took effect sends no signal, and only a
  // changed getppid shows it.
  const pid_t Parent = getpid();
  const pid_t Pid = fork();
  if (Pid == 0) {
    prctl(PR_SET_PDEATHSIG, DeathSignal);
    if (getppid() != Parent) {
      _exit(127); // the test is already gone
    }
    if (Output != nullptr) {
      dup2(Pipe[1], STDOUT_FILENO);
    }
    if (!Machine.empty()) {
      setenv("KV_MACHINE", Machine.c_str(), 1);
    }
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  if (Output != nullptr) {
    // While this process held a write end, a reader would never see the end of the output.
    close(Pipe[1]);
    if (Pid < 0) {
      close(Pipe[0]);
    } else {
      *Output = Pipe[0];
    }
  }
  return Pid;
}

int WaitChildExit(pid_t Pid, int Milliseconds)
{
  if (Pid <= 0) {
    return -1; // never started: waitpid would take any child
  }
  // A kernel without pidfd_open (before 5.3) leaves the wait to the test's own time limit.
  const int Process = static_cast<int>(syscall(SYS_pidfd_open, Pid, 0));
  // A pidfd turns readable at the exit without reaping, so the status is still there for waitpid
  // below.
  if (Process >= 0) {
    pollfd Exited = {Process, POLLIN, 0};
    const bool InTime = poll(&Exited, 1, Milliseconds) == 1;
    close(Process);
    if (!InTime) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
      return -1;
    }
  }
  int Status = 0;
  return waitpid(Pid, &Status, 0) == Pid ? ExitCodeOf(Status) : -1;
}

bool ReadChildLine(int Output, std::string* Line, int Milliseconds)
{
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
  Line->clear();
  for (;;) {
    pollfd Readable = {Output, POLLIN, 0};
    if (poll(&Readable, 1, Remaining(Deadline)) != 1) {
      return false;
    }
    // One byte at a time, so nothing behind the line end is consumed and the next call goes on
    // there.
    char Character = 0;
    if (read(Output, &Character, 1) != 1) {
      return false;
    }
    if (Character == '\n') {
      return true;
    }
    *Line += Character;
  }
}

bool WaitChildLine(int Output, const std::string& Line, int Milliseconds)
{
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
  std::string Current;
  while (ReadChildLine(Output, &Current, Remaining(Deadline))) {
    if (Current == Line) {
      return true;
    }
  }
  return false;
}

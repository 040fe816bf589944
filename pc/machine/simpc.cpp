// simpc: the simulated PC.
//   simpc start DIR [--detach]       boot the machine folder (made on first use) and run until stopped
//   simpc stop|status|wake|restart DIR
//   simpc sleep DIR [S1|S2|S3|S4]
//   simpc plug DIR [adapter] [--exchange SOCKET] [adapter options]
//   simpc unplug DIR PORT
//   simpc remove DIR INSTANCE        orderly removal of a devnode, as a safe removal asks it: vetoes are answered
//   simpc install DIR SERVICE IMAGE [START]
//   simpc load DIR SERVICE           start an installed kernel driver service (a legacy, non-PnP driver)
//   simpc service DIR NAME HOW [N]   how a Win32 service reacts to a start or stop: after N status queries, never,
//                                    refuse, fallback [N]; or stopped / running at once
//   simpc root DIR DEVICEID SERVICE {CLASS-GUID} [CLASSNAME]
//   simpc devices DIR                the devices the PC knows: instance ID, class, hardware IDs, present, service, INF
//   simpc preinstall DIR INF         preinstall a driver package through DIFx (INF a path on the PC's disk), as
//                                    another product's installer does
//   simpc profile DIR NAME           which Windows the PC is, from its next boot: 2000, xp, xp-x64, 2003, vista-x64,
//                                    7-x86, 7-x64 (a new PC's), 2008r2
//   simpc log DIR                    the PC's debug log (also when it is off)
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "SimPc.h"
#include "SimPcProfile.h"
#include "reg_store.h"

namespace {

int Usage()
{
  fprintf(stderr, "usage: simpc start DIR [--detach]\n"
                  "       simpc stop|status|wake|restart|devices|log DIR\n"
                  "       simpc sleep DIR [S1|S2|S3|S4]\n"
                  "       simpc plug DIR [adapter] [--exchange SOCKET] [adapter options]\n"
                  "       simpc unplug DIR PORT\n"
                  "       simpc remove DIR INSTANCE\n"
                  "       simpc install DIR SERVICE IMAGE [START]\n"
                  "       simpc load DIR SERVICE\n"
                  "       simpc service DIR NAME after N|never|refuse|fallback [N]|stopped|running\n"
                  "       simpc root DIR DEVICEID SERVICE {CLASS-GUID} [CLASSNAME]\n"
                  "       simpc bind DIR HARDWAREID SERVICE {CLASS-GUID} [CLASSNAME]\n"
                  "       simpc preinstall DIR INF\n"
                  "       simpc profile DIR NAME\n");
  return 2;
}

// SIGINT and SIGTERM stop the PC in order, as a stop request does.
void WatchSignals(const sigset_t& Signals)
{
  std::thread([Signals] {
    int Signal = 0;
    sigwait(&Signals, &Signal);
    SimPcStopControl();
  }).detach();
}

int Run(const std::string& Machine, int ReadyPipe)
{
  sigset_t Signals;
  sigemptyset(&Signals);
  sigaddset(&Signals, SIGINT);
  sigaddset(&Signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &Signals, NULL);
  CSimPc& Pc = CSimPc::Instance();
  NTSTATUS Status = Pc.Boot(Machine);
  if (!NT_SUCCESS(Status)) {
    fprintf(stderr, "simpc: cannot boot %s (%08X)\n", Machine.c_str(), (unsigned)Status);
    return 1;
  }
  if (!SimPcServeControl(Machine)) {
    fprintf(stderr, "simpc: cannot open %s\n", CSimPc::ControlSocket(Machine).c_str());
    Pc.Shutdown();
    return 1;
  }
  WatchSignals(Signals);
  if (ReadyPipe >= 0) {
    char Ready = 1;
    if (write(ReadyPipe, &Ready, 1) != 1) {
      perror("simpc");
    }
    close(ReadyPipe);
  } else {
    printf("simpc: %s is running\n", Machine.c_str());
    fflush(stdout);
  }
  while (SimPcWaitForStop()) {
    Status = Pc.Restart(Machine);
    if (!NT_SUCCESS(Status)) {
      fprintf(stderr, "simpc: cannot boot %s again (%08X)\n", Machine.c_str(), (unsigned)Status);
      SimPcStopControl();
      return 1;
    }
  }
  SimPcStopControl();
  Pc.Shutdown();
  unlink(CSimPc::ControlSocket(Machine).c_str());
  return 0;
}

// The PC in a process of its own; the caller returns once it answers.
int Detach(const std::string& Machine)
{
  int Pipe[2];
  if (pipe(Pipe) != 0) {
    perror("simpc");
    return 1;
  }
  pid_t Child = fork();
  if (Child < 0) {
    perror("simpc");
    return 1;
  }
  if (Child == 0) {
    close(Pipe[0]);
    setsid();
    int Null = open("/dev/null", O_RDWR);
    if (Null >= 0) {
      dup2(Null, STDIN_FILENO);
      dup2(Null, STDOUT_FILENO);
      // Whoever started it may be reading the other end until it closes; the PC's own log is debug.log.
      dup2(Null, STDERR_FILENO);
      close(Null);
    }
    _exit(Run(Machine, Pipe[1]));
  }
  close(Pipe[1]);
  char Ready = 0;
  ssize_t Read = read(Pipe[0], &Ready, 1);
  close(Pipe[0]);
  if (Read != 1) {
    int Status = 0;
    waitpid(Child, &Status, 0);
    fprintf(stderr, "simpc: %s did not boot\n", Machine.c_str());
    return 1;
  }
  printf("simpc: %s is running (pid %d)\n", Machine.c_str(), (int)Child);
  return 0;
}

int PrintLog(const std::string& Machine)
{
  std::ifstream Log(CSimPc::LogFile(Machine));
  if (!Log) {
    fprintf(stderr, "simpc: no log in %s\n", Machine.c_str());
    return 1;
  }
  std::cout << Log.rdbuf();
  return 0;
}

// A PC that is off gets the profile written into its hive (made on first use), to hold from its boot.
int WriteProfileOffline(const std::string& Machine, const std::string& Name)
{
  SIMPC_PROFILE Profile;
  if (!SimPcFindProfile(Name, &Profile)) {
    fprintf(stderr, "simpc: %s\n", SimPcProfileChoice().c_str());
    return 1;
  }
  std::error_code Error;
  std::filesystem::create_directories(Machine, Error);
  CmRegistryStore& Registry = CmRegistryStore::Instance();
  NTSTATUS Status = Registry.AttachHive(CSimPc::HiveFile(Machine));
  if (!NT_SUCCESS(Status)) {
    fprintf(stderr, "simpc: cannot open the registry of %s (%08X)\n", Machine.c_str(), (unsigned)Status);
    return 1;
  }
  SimPcWriteProfile(Name);
  Registry.DetachHive();
  printf("profile %s\nok\n", Name.c_str());
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc < 3) {
    return Usage();
  }
  std::string Command = argv[1];
  std::string Machine = argv[2];
  if (Command == "start") {
    bool Detached = argc == 4 && std::string(argv[3]) == "--detach";
    if (argc > 4 || (argc == 4 && !Detached)) {
      return Usage();
    }
    return Detached ? Detach(Machine) : Run(Machine, -1);
  }
  if (Command == "log") {
    return PrintLog(Machine);
  }
  if (Command == "profile" && argc != 4) {
    return Usage();
  }
  std::string Request = Command;
  for (int I = 3; I < argc; I++) {
    Request += " ";
    Request += argv[I];
  }
  std::vector<std::string> Reply;
  if (!SimPcRequest(Machine, Request, &Reply)) {
    if (Command == "profile") {
      return WriteProfileOffline(Machine, argv[3]);
    }
    fprintf(stderr, "simpc: no PC is running on %s\n", Machine.c_str());
    return 1;
  }
  for (const std::string& Line : Reply) {
    printf("%s\n", Line.c_str());
  }
  if (Command == "stop") {
    // Returns once the PC has shut down and let go of its control socket.
    for (int I = 0; I < 600 && access(CSimPc::ControlSocket(Machine).c_str(), F_OK) == 0; I++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return Reply.back() == "ok" ? 0 : 1;
}

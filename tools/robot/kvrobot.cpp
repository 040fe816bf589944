// kvrobot: the test robot for a human. It listens on a socket; programs started with KV_ROBOT naming that socket
// register there and wait. Commands on standard input, one a line, answers on standard output:
//   list                 the registered processes: pid, image, command line, current folder, ended or not
//   PID COMMAND ...      sends the command to the process and prints its answer: "attach TICK UNIX" and "run" to
//                        let it go, then idle, advance, settle, windows, dump, click (see win/kvrobot.h)
//   quit                 ends the robot (processes still held go on once their socket closes)
#include <stdio.h>
#include <stdlib.h>

#include <iostream>
#include <string>

#include "Robot.h"

namespace {

constexpr int kBoundMilliseconds = 60000;

} // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: kvrobot SOCKET   (start programs with KV_ROBOT=SOCKET; commands on standard input)\n");
    return 2;
  }
  CRobot robot(argv[1]);
  if (!robot.Listening()) {
    fprintf(stderr, "kvrobot: cannot listen on %s\n", argv[1]);
    return 1;
  }
  std::cout << "kvrobot: listening on " << argv[1] << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") {
      break;
    }
    if (line == "list") {
      for (const ROBOT_PROCESS& process : robot.Processes()) {
        std::cout << process.Pid << " " << process.Image << " | " << process.CommandLine << " | " << process.Folder
                  << (process.Ended ? " | ended" : "") << "\n";
      }
      std::cout << std::flush;
      continue;
    }
    char* rest = nullptr;
    const long pid = strtol(line.c_str(), &rest, 10);
    if (pid <= 0 || *rest != ' ') {
      std::cout << "commands: list | PID COMMAND ... | quit" << std::endl;
      continue;
    }
    std::cout << robot.Command(static_cast<pid_t>(pid), rest + 1, kBoundMilliseconds) << std::endl;
  }
  return 0;
}

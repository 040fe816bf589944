// simexchange --listen SOCKET [--control SOCKET] [--trace DIR] [--timer TNNN=MS ...] [--call-waiting] [--verbose]
// The standalone exchange that the lines of several simulated PCs share. Runs until SIGINT or SIGTERM. On the
// control socket each connection sends one command line and reads one answer line:
//   drop NUMBER CAUSE   drops the active calls of the line that owns NUMBER with the Q.850 cause (1..127):
//                       "dropped N"; anything else is answered "error ...".
#include "exchange/Exchange.h"
#include "line/LineSocket.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kvexchange;

static int Usage()
{
  fprintf(stderr, "usage: simexchange --listen SOCKET [--control SOCKET] [--trace DIR] [--timer T3xx=MS ...] "
                  "[--call-waiting] [--verbose]\n");
  return 2;
}

static bool SetTimer(CExchangeTimers& timers, const std::string& setting)
{
  size_t equals = setting.find('=');
  if (equals == std::string::npos) {
    return false;
  }
  std::string name = setting.substr(0, equals);
  char* end = nullptr;
  unsigned long long ms = strtoull(setting.c_str() + equals + 1, &end, 10);
  if (end == nullptr || *end != 0 || equals + 1 == setting.size() || ms == 0 || ms > 3600000) {
    return false;
  }
  uint32_t value = static_cast<uint32_t>(ms);
  if (name == "T301")
    timers.T301 = value;
  else if (name == "T302")
    timers.T302 = value;
  else if (name == "T303")
    timers.T303 = value;
  else if (name == "T305")
    timers.T305 = value;
  else if (name == "T308")
    timers.T308 = value;
  else if (name == "T310")
    timers.T310 = value;
  else if (name == "T313")
    timers.T313 = value;
  else
    return false;
  return true;
}

static std::string Command(CExchange& exchange, const std::string& line)
{
  std::istringstream words(line);
  std::string verb, number, extra;
  unsigned cause = 0;
  if (!(words >> verb >> number >> cause) || verb != "drop" || (words >> extra) || cause == 0 || cause > 127) {
    return "error: drop NUMBER CAUSE\n";
  }
  return "dropped " + std::to_string(exchange.DropActiveCalls(number, static_cast<uint8_t>(cause))) + "\n";
}

// The control socket: one command line per connection, answered before the next connection is taken.
class CControlServer {
public:
  bool Listen(const std::string& path, CExchange* exchange)
  {
    m_Socket = kvline::ListenOnSocketPath(path);
    if (m_Socket < 0) {
      return false;
    }
    m_Path = path;
    m_Thread = std::thread([this, exchange] { Serve(*exchange); });
    return true;
  }
  void Stop()
  {
    if (m_Socket < 0) {
      return;
    }
    shutdown(m_Socket, SHUT_RDWR);
    if (m_Thread.joinable()) {
      m_Thread.join();
    }
    close(m_Socket);
    unlink(m_Path.c_str());
    m_Socket = -1;
  }

private:
  void Serve(CExchange& exchange)
  {
    for (;;) {
      int client = accept4(m_Socket, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // A command is one short line; a client that sends more or stalls gets its answer to what came.
      timeval timeout = {5, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      std::string line;
      char octet = 0;
      while (line.size() < 256 && read(client, &octet, 1) == 1 && octet != '\n') {
        line += octet;
      }
      const std::string answer = Command(exchange, line);
      if (write(client, answer.data(), answer.size()) < 0) {
        fprintf(stderr, "simexchange: control answer not sent: %s\n", strerror(errno));
      }
      close(client);
    }
  }

  int m_Socket = -1;
  std::string m_Path;
  std::thread m_Thread;
};

int main(int argc, char** argv)
{
  CExchangeConfig config;
  std::string socketPath;
  std::string controlPath;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      socketPath = argv[++i];
    } else if (arg == "--control" && i + 1 < argc) {
      controlPath = argv[++i];
    } else if (arg == "--trace" && i + 1 < argc) {
      config.TraceDirectory = argv[++i];
    } else if (arg == "--timer" && i + 1 < argc) {
      if (!SetTimer(config.Timers, argv[++i])) {
        return Usage();
      }
    } else if (arg == "--call-waiting") {
      config.CallWaiting = true;
    } else if (arg == "--verbose") {
      config.Log = [](const std::string& line) { fprintf(stderr, "simexchange: %s\n", line.c_str()); };
    } else {
      return Usage();
    }
  }
  if (socketPath.empty()) {
    return Usage();
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  CExchange exchange(config);
  // The control socket comes first: whoever waits for the line socket finds the control socket there too.
  CControlServer control;
  if (!controlPath.empty() && !control.Listen(controlPath, &exchange)) {
    fprintf(stderr, "simexchange: cannot listen on %s: %s\n", controlPath.c_str(), strerror(errno));
    return 1;
  }
  kvline::CLineSocketServer server;
  if (!server.Listen(socketPath, &exchange)) {
    fprintf(stderr, "simexchange: cannot listen on %s: %s\n", socketPath.c_str(), strerror(errno));
    control.Stop();
    return 1;
  }
  exchange.StartTimerThread();
  fprintf(stderr, "simexchange: listening on %s\n", socketPath.c_str());

  int signal = 0;
  sigwait(&stopSignals, &signal);
  control.Stop();
  server.Stop();
  exchange.StopTimerThread();
  exchange.FlushTrace();
  exchange.Shutdown();
  return 0;
}

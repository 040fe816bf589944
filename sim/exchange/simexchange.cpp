// simexchange --listen SOCKET [--trace DIR] [--timer TNNN=MS ...] [--call-waiting] [--verbose]
// The standalone exchange that the lines of several simulated PCs share. Runs until SIGINT or SIGTERM.
#include "exchange/Exchange.h"
#include "line/LineSocket.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace kvexchange;

static int Usage()
{
  fprintf(stderr, "usage: simexchange --listen SOCKET [--trace DIR] [--timer T3xx=MS ...] [--call-waiting] "
                  "[--verbose]\n");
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

int main(int argc, char** argv)
{
  CExchangeConfig config;
  std::string socketPath;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      socketPath = argv[++i];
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
  kvline::CLineSocketServer server;
  if (!server.Listen(socketPath, &exchange)) {
    fprintf(stderr, "simexchange: cannot listen on %s: %s\n", socketPath.c_str(), strerror(errno));
    return 1;
  }
  exchange.StartTimerThread();
  fprintf(stderr, "simexchange: listening on %s\n", socketPath.c_str());

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  exchange.StopTimerThread();
  exchange.FlushTrace();
  exchange.Shutdown();
  return 0;
}

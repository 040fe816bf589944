// The tests' client of the robot: one set of calls over both of its forms, a process held through the robot's
// socket (CRobot) and the test's own process (KvRobotCommand). Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

class CRobotClient {
public:
  static constexpr int kBoundMilliseconds = 60000;
  using SEND = std::function<std::string(const std::string&)>;

  explicit CRobotClient(SEND send) : m_Send(std::move(send)) {}

  std::string Command(const std::string& command) { return m_Send(command); }
  // The process clock becomes virtual at the tick and the time of day given; boxes wait for the robot.
  std::string Attach(unsigned long long tick, long long unixSeconds)
  {
    return Command("attach " + std::to_string(tick) + " " + std::to_string(unixSeconds));
  }
  // Runs until the process waits for the user, at most limit ms of process time.
  std::string Settle(unsigned long long limit = 3600000)
  {
    return Command("settle " + std::to_string(kBoundMilliseconds) + " " + std::to_string(limit));
  }
  // The handle of the first top-level window whose line in the window list holds the text; empty for none.
  std::string WindowWith(const std::string& text)
  {
    const std::string windows = Command("windows");
    const size_t at = windows.find(text);
    if (at == std::string::npos) {
      return "";
    }
    const size_t line = windows.rfind('\n', at);
    const size_t start = line == std::string::npos ? 0 : line + 1;
    return windows.substr(start, windows.find(' ', start) - start);
  }
  std::string Dump(const std::string& window) { return Command("dump " + window); }
  // By control ID ("7") or by caption ("\"No\"").
  std::string Click(const std::string& window, const std::string& control)
  {
    return Command("click " + window + " " + control);
  }

private:
  SEND m_Send;
};

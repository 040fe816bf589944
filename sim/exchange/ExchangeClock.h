// Time as the exchange sees it: real for runs, manual for timer tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kvexchange {

class IExchangeClock {
public:
  virtual ~IExchangeClock() = default;
  virtual uint64_t NowMs() const = 0;
};

class CSystemClock : public IExchangeClock {
public:
  uint64_t NowMs() const override
  {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_Start).count());
  }

private:
  std::chrono::steady_clock::time_point m_Start = std::chrono::steady_clock::now();
};

// Moves only when a test says so; the test then lets the exchange run its due timers.
class CManualClock : public IExchangeClock {
public:
  uint64_t NowMs() const override { return m_Now.load(); }
  void Advance(uint64_t ms) { m_Now.fetch_add(ms); }

private:
  std::atomic<uint64_t> m_Now{0};
};

} // namespace kvexchange

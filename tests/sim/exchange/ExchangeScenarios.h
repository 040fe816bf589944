// Message sequences per call state, played by a scripted user side on two lines against the exchange.
// Line A ("pcA", MSNs 1001 and 1002) calls with call reference 5 unless a step says otherwise; line B ("pcB",
// MSN 2002) answers the call reference the network gave it.
#pragma once

#include "ScriptedLine.h"

#include <functional>

namespace kvexchange::test {

enum StepKind { UserSends, NetworkSends, NetworkQuiet, Wait, CallStateIs };

struct Step {
  StepKind Kind = NetworkQuiet;
  char Line = 'A';
  uint8_t Type = 0;
  std::vector<CQ931Element> Elements;
  int Cause = -1;
  int Channel = -1;
  int CallReference = -1;
  int State = -1;
  uint64_t Ms = 0;
  std::function<void(const CQ931Message&)> Check;
};

struct Scenario {
  Scenario(const char* name, std::vector<Step> steps, std::function<void(CExchangeConfig&)> configure = nullptr,
           std::function<void(CExchange&)> prepare = nullptr)
      : Name(name), Steps(std::move(steps)), Configure(std::move(configure)), Prepare(std::move(prepare))
  {
  }
  const char* Name;
  std::vector<Step> Steps;
  std::function<void(CExchangeConfig&)> Configure;
  std::function<void(CExchange&)> Prepare;
};

inline void PrintTo(const Scenario& scenario, std::ostream* out)
{
  *out << scenario.Name;
}

// What the line trace must show for one frame.
struct TraceEntry {
  bool ToUser;
  uint8_t Type;
  int Cause;
  bool Flag;
};

const std::vector<Scenario>& CallScenarios();

class CScenarioRunner {
public:
  explicit CScenarioRunner(const Scenario& scenario, std::string traceDirectory = std::string());
  void Run();

  CExchange& Exchange() { return *m_Exchange; }
  std::map<char, std::vector<TraceEntry>> Expected;
  std::vector<std::string> Log;

private:
  CScriptedLine& LineOf(char name) { return name == 'A' ? m_A : m_B; }
  void RunStep(const Step& step, size_t index);

  const Scenario& m_Scenario;
  CManualClock m_Clock;
  std::unique_ptr<CExchange> m_Exchange;
  CScriptedLine m_A;
  CScriptedLine m_B;
};

} // namespace kvexchange::test

// Collects the kernel's stops for the life of a test instead of letting them end the process.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kernel/ke_control.h>

class StopRecorder {
public:
  StopRecorder()
  {
    KiSetStopHook([this](const KI_STOP& Stop) {
      std::lock_guard<std::mutex> Guard(Lock_);
      Stops_.push_back(Stop);
    });
  }
  ~StopRecorder() { KiSetStopHook(nullptr); }

  std::vector<KI_STOP> Stops()
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    return Stops_;
  }
  size_t Count() { return Stops().size(); }
  // The only stop so far, or a blank one.
  KI_STOP Single()
  {
    std::vector<KI_STOP> All = Stops();
    return All.size() == 1 ? All[0] : KI_STOP{};
  }

private:
  std::mutex Lock_;
  std::vector<KI_STOP> Stops_;
};

// The module name the kernel gives this test program.
inline std::string ThisModule()
{
  return KiModuleNameOfAddress((const void*)&ThisModule);
}

// One rule broken on purpose: the stop it must raise.
struct STOP_CASE {
  const char* Name;
  ULONG Code;
  const char* Rule;
  std::function<void()> Violate;
};

class StopTable : public ::testing::TestWithParam<STOP_CASE> {};

// Each case fires exactly its stop, naming the rule and this program as the module, and leaves the thread at
// PASSIVE_LEVEL for the next.
inline void ExpectSingleStop(const STOP_CASE& Case)
{
  StopRecorder Recorder;
  Case.Violate();
  KI_STOP Stop = Recorder.Single();
  EXPECT_EQ(Recorder.Count(), 1u);
  EXPECT_EQ(Stop.Code, Case.Code);
  EXPECT_EQ(Stop.Rule, Case.Rule);
  EXPECT_EQ(Stop.Module, ThisModule());
  EXPECT_NE(Stop.Line.find(Case.Rule), std::string::npos) << Stop.Line;
  EXPECT_NE(Stop.Line.find("[module " + ThisModule() + "]"), std::string::npos) << Stop.Line;
  while (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    KeLowerIrql(PASSIVE_LEVEL);
  }
}

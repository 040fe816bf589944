// Collects the kernel's stops for the life of a test instead of letting them end the process.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <kernel/ke_control.h>

class StopRecorder {
 public:
  StopRecorder() {
    KiSetStopHook([this](const KI_STOP& Stop) {
      std::lock_guard<std::mutex> Guard(Lock_);
      Stops_.push_back(Stop);
    });
  }
  ~StopRecorder() { KiSetStopHook(nullptr); }

  std::vector<KI_STOP> Stops() {
    std::lock_guard<std::mutex> Guard(Lock_);
    return Stops_;
  }
  size_t Count() { return Stops().size(); }
  // The only stop so far, or a blank one.
  KI_STOP Single() {
    std::vector<KI_STOP> All = Stops();
    return All.size() == 1 ? All[0] : KI_STOP{};
  }

 private:
  std::mutex Lock_;
  std::vector<KI_STOP> Stops_;
};

// The module name the kernel gives this test program.
inline std::string ThisModule() {
  return KiModuleNameOfAddress((const void*)&ThisModule);
}

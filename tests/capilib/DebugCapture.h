// Collects the lines that the module's debug output hands to its sink, while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <debugOut.h>

class CDebugCapture {
public:
  CDebugCapture()
  {
    std::lock_guard<std::mutex> guard(Lock());
    Captured().clear();
    debugCaptureOutput(Sink);
  }
  ~CDebugCapture() { debugCaptureOutput(nullptr); }
  std::vector<std::string> Lines()
  {
    std::lock_guard<std::mutex> guard(Lock());
    return Captured();
  }

private:
  static std::mutex& Lock()
  {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Captured()
  {
    static std::vector<std::string> lines;
    return lines;
  }
  static VOID WINAPI Sink(LPCSTR line)
  {
    std::lock_guard<std::mutex> guard(Lock());
    Captured().push_back(line);
  }
};

// What the framework tests share: a trace named "fwtest" on a manual clock, the masks set, the image's DbgPrint
// lines read back without their stamp.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "KDebugTrace.h"
#include "dbg_capture.h"
#include "ke_control.h"

class FrameworkTest : public ::testing::Test {
protected:
  static constexpr const char* Image = "fwtest";

  void SetUp() override
  {
    KiUseManualClock(0);
    m_savedTrace = g_pDebugTrace;
    m_trace.emplace();
    m_trace->setName("fwtest");
    g_pDebugTrace = &*m_trace;
    commonMask = 0xFFFFFFFF;
    kvdbg::DbgClearCapture();
  }

  void TearDown() override
  {
    commonMask = 0;
    g_pDebugTrace = m_savedTrace;
    m_trace.reset();
    KiUseRealClock();
    kvdbg::DbgClearCapture();
  }

  // The texts of the image's trace lines: prefix and stamp (21 columns) and the line end taken off.
  static std::vector<std::string> traceTexts()
  {
    std::vector<std::string> texts;
    for (const std::string& line : kvdbg::DbgCapturedTexts(Image)) {
      texts.push_back(line.size() > 21 && line.compare(0, 9, "fwtest  :") == 0 ? line.substr(21) : line);
    }
    return texts;
  }

  static bool traced(const std::string& text)
  {
    for (const std::string& line : traceTexts()) {
      if (line == text) {
        return true;
      }
    }
    return false;
  }

  std::optional<KDebugTrace> m_trace;
  KDebugTrace* m_savedTrace = nullptr;
};

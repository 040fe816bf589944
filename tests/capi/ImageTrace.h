// The trace lines a test image of kvcapi printed, read back without prefix and stamp, and the texts tests expect.
#pragma once

#include <stdarg.h>

#include <string>
#include <vector>

#include "dbg_capture.h"
#include "wincrt.h"

namespace kvtest {

// The texts of the image's lines: its prefix (the name cut to 8 columns and ":") and the stamp (21 columns in all)
// taken off.
inline std::vector<std::string> imageTraceTexts(const std::string& image)
{
  std::string prefix = image.substr(0, 8);
  std::vector<std::string> texts;
  for (const std::string& line : kvdbg::DbgCapturedTexts(image.c_str())) {
    texts.push_back(line.size() > 21 && line.compare(0, prefix.size(), prefix) == 0 ? line.substr(21) : line);
  }
  return texts;
}

inline bool imageTraced(const std::string& image, const std::string& text)
{
  for (const std::string& line : imageTraceTexts(image)) {
    if (line == text) {
      return true;
    }
  }
  return false;
}

// A text formatted as the image formats its lines (%p, %X and the rest as on Windows).
inline std::string windowsFormat(const char* format, ...)
{
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  kv_vsprintf_bounded(text, sizeof(text), format, arguments);
  va_end(arguments);
  return text;
}

} // namespace kvtest

#include <mutex>
#include <optional>

#include "KDebugTrace.h"
#include "ke_control.h"

namespace kvtest {

// One test's hold on a kvcapi test image: its trace named after the image with every mask bit set, and every
// verifier stop recorded and reported as a failure at the end.
class ImageSession {
public:
  void begin(const char* image)
  {
    m_savedTrace = g_pDebugTrace;
    m_trace.emplace();
    m_trace->setName(image);
    g_pDebugTrace = &*m_trace;
    commonMask = 0xFFFFFFFF;
    driverMask = 0xFFFFFFFF;
    kvdbg::DbgClearCapture();
    KiSetStopHook([this](const KI_STOP& stop) {
      std::lock_guard<std::mutex> guard(m_stopLock);
      m_stops.push_back(stop.Line);
    });
  }

  // The stops seen, for the test to report; the trace and the masks are put back.
  std::vector<std::string> end()
  {
    KiSetStopHook(nullptr);
    commonMask = 0;
    driverMask = 0;
    g_pDebugTrace = m_savedTrace;
    m_trace.reset();
    kvdbg::DbgClearCapture();
    std::lock_guard<std::mutex> guard(m_stopLock);
    return m_stops;
  }

private:
  std::optional<KDebugTrace> m_trace;
  KDebugTrace* m_savedTrace = nullptr;
  std::mutex m_stopLock;
  std::vector<std::string> m_stops;
};

} // namespace kvtest

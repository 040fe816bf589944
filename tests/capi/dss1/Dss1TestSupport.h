// Shared by the DSS1 coder tests: hex notation for frames and a fixture that owns the trace masks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CapiTraceBits.h"
#include "TraceCapture.h"

namespace kvtest {

// "08 01 02 05" -> {0x08, 0x01, 0x02, 0x05}
std::vector<UCHAR> hex(const std::string& text);
std::string toHex(const UCHAR* data, size_t length);
inline std::string toHex(const std::vector<UCHAR>& data)
{
  return toHex(data.data(), data.size());
}

// A received block holding exactly the frame, so that a read past its end is caught by the sanitizers.
class ReceivedFrame {
public:
  explicit ReceivedFrame(const std::vector<UCHAR>& bytes);
  PUCHAR data() { return m_data.get(); }
  ULONG length() const { return m_length; }

private:
  std::unique_ptr<UCHAR[]> m_data;
  ULONG m_length;
};

bool traceContains(const std::string& text);

class Dss1Test : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  // Masks in force while the test runs; set before the coder is constructed where the element dump matters.
  static void setMasks(ULONG capi, ULONG common);
};

} // namespace kvtest

/*
 * Converts octets to and from hex text and puts the trace state in order around a test. SetUp
 * clears both masks and the captured lines, so traceContains cannot match output of an earlier
 * test, and TearDown clears the masks again. ReceivedFrame copies a frame into a block of its own.
 */
#include "Dss1TestSupport.h"

#include <stdio.h>
#include <string.h>

namespace kvtest {

std::vector<UCHAR> hex(const std::string& text)
{
  std::vector<UCHAR> bytes;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      i++;
      continue;
    }
    // Two digits make one octet; std::stoul throws if no hex digit stands here.
    bytes.push_back(static_cast<UCHAR>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

std::string toHex(const UCHAR* data, size_t length)
{
  std::string text;
  char octet[4];
  for (size_t i = 0; i < length; i++) {
    snprintf(octet, sizeof(octet), i == 0 ? "%02X" : " %02X", data[i]);
    text += octet;
  }
  return text;
}

ReceivedFrame::ReceivedFrame(const std::vector<UCHAR>& bytes)
    : m_data(new UCHAR[bytes.empty() ? 1 : bytes.size()]), m_length(static_cast<ULONG>(bytes.size()))
{
  if (!bytes.empty()) {
    memcpy(m_data.get(), bytes.data(), bytes.size());
  }
}

bool traceContains(const std::string& text)
{
  for (const std::string& line : traceTexts()) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void Dss1Test::SetUp()
{
  setMasks(0, 0);
  clearTraceLines();
}

void Dss1Test::TearDown()
{
  setMasks(0, 0);
}

void Dss1Test::setMasks(ULONG capi, ULONG common)
{
  driverMask = capi;
  commonMask = common;
}

} // namespace kvtest

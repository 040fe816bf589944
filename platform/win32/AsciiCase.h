// Case folding for the names Windows compares without regard to case (INF sections and keys, device and hardware
// IDs, module and file names), held as UTF-8: only A-Z and a-z change, so no byte of a multi-byte character does,
// whatever locale the program set.
#pragma once

#include <string>

namespace AsciiCase {

inline std::string Upper(std::string text)
{
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

inline std::string Lower(std::string text)
{
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

} // namespace AsciiCase

// Builds CAPI messages byte by byte for tests, the total length filled in last.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "wintypes.h"

namespace kvtest {

class MessageBuilder {
public:
  MessageBuilder(USHORT applId, USHORT commandWord, USHORT messageNumber);

  MessageBuilder& u8(UCHAR value);
  MessageBuilder& u16(USHORT value);
  MessageBuilder& u32(ULONG value);
  MessageBuilder& u64(ULONGLONG value);
  MessageBuilder& bytes(std::initializer_list<UCHAR> values);
  MessageBuilder& bytes(const std::vector<UCHAR>& values);
  // A structure: its length byte (or the 0xFF escape for 255 bytes and more), then the contents.
  MessageBuilder& structure(const std::vector<UCHAR>& contents);
  MessageBuilder& structure(std::initializer_list<UCHAR> contents);
  // A structure whose contents are the leading octets and then the characters of text.
  MessageBuilder& text(std::initializer_list<UCHAR> leading, const std::string& text);
  MessageBuilder& empty();
  // Overrides the total length that build() writes, for malformed messages.
  MessageBuilder& totalLength(USHORT length);

  std::vector<UCHAR> build() const;

private:
  std::vector<UCHAR> m_bytes;
  int m_totalLength = -1;
};

// A CONNECT_IND (PLCI 0x101, CIP 16) with every parameter: called 0301, calling 0815 (type 0x21), subaddresses
// 12 and 34, BC, LLC, HLC and an additional info with all four parts.
std::vector<UCHAR> connectIndWithEveryParameter(USHORT applId, USHORT messageNumber);

} // namespace kvtest

/*
 * Assembles a CAPI message as a little-endian byte vector through chained calls that append at the
 * end. The constructor reserves two bytes for the total length, and build() fills them in a copy,
 * so a builder can be extended and built again. Nothing is checked against the command, which lets
 * tests produce malformed messages.
 */
#include "MessageBuilder.h"

namespace kvtest {

MessageBuilder::MessageBuilder(USHORT applId, USHORT commandWord, USHORT messageNumber)
{
  u16(0).u16(applId).u16(commandWord).u16(messageNumber);
}

MessageBuilder& MessageBuilder::u8(UCHAR value)
{
  m_bytes.push_back(value);
  return *this;
}

MessageBuilder& MessageBuilder::u16(USHORT value)
{
  return u8((UCHAR)value).u8((UCHAR)(value >> 8));
}

MessageBuilder& MessageBuilder::u32(ULONG value)
{
  return u16((USHORT)value).u16((USHORT)(value >> 16));
}

MessageBuilder& MessageBuilder::u64(ULONGLONG value)
{
  return u32((ULONG)value).u32((ULONG)(value >> 32));
}

MessageBuilder& MessageBuilder::bytes(std::initializer_list<UCHAR> values)
{
  m_bytes.insert(m_bytes.end(), values);
  return *this;
}

MessageBuilder& MessageBuilder::bytes(const std::vector<UCHAR>& values)
{
  m_bytes.insert(m_bytes.end(), values.begin(), values.end());
  return *this;
}

MessageBuilder& MessageBuilder::structure(const std::vector<UCHAR>& contents)
{
  // A single length byte of 0xFF would read as the escape, so 254 is the longest short form; 272
  // goes out as FF 10 01.
  if (contents.size() >= 0xFF) {
    u8(0xFF).u16((USHORT)contents.size());
  } else {
    u8((UCHAR)contents.size());
  }
  return bytes(contents);
}

MessageBuilder& MessageBuilder::structure(std::initializer_list<UCHAR> contents)
{
  return structure(std::vector<UCHAR>(contents));
}

MessageBuilder& MessageBuilder::text(std::initializer_list<UCHAR> leading, const std::string& text)
{
  std::vector<UCHAR> contents(leading);
  contents.insert(contents.end(), text.begin(), text.end());
  return structure(contents);
}

MessageBuilder& MessageBuilder::empty()
{
  return u8(0);
}

MessageBuilder& MessageBuilder::totalLength(USHORT length)
{
  m_totalLength = length;
  return *this;
}

std::vector<UCHAR> MessageBuilder::build() const
{
  std::vector<UCHAR> message = m_bytes;
  // A negative value means no override, so an explicit 0 is honoured. Only the length bytes
  // change; the vector is never cut.
  ULONG length = m_totalLength >= 0 ? (ULONG)m_totalLength : (ULONG)message.size();
  message[0] = (UCHAR)length;
  message[1] = (UCHAR)(length >> 8);
  return message;
}

std::vector<UCHAR> connectIndWithEveryParameter(USHORT applId, USHORT messageNumber)
{
  // The additional info's 15 bytes are its four parts with their length bytes: 3 + 3 + 5 + 4.
  return MessageBuilder(applId, 0x8202, messageNumber)
      .u32(0x101)
      .u16(16)
      .text({0x81}, "0301")
      .text({0x21, 0x83}, "0815")
      .text({0x80}, "12")
      .text({0x80}, "34")
      .structure({0x80, 0x90, 0xA3})
      .structure({0x88, 0x90})
      .structure({0x91, 0x81})
      .bytes({15, 2, 0x01, 0x00, 2, '*', '1', 4, 0x04, 'u', 'u', 'i', 3, 0x91, 0xA1, 0x05})
      .build();
}

} // namespace kvtest

// Reader of the parameters of one CAPI 2.0 message.
//
// A message is the 8-byte header (u16 total length, u16 ApplID, u8 command, u8 subcommand, u16 message number),
// a fixed part and a sequence of structures: a length byte and that many bytes of contents, where a length byte
// 0xFF announces a little-endian u16 length in the next two bytes. The caller guarantees that the header and
// total-length bytes of the message are readable; the reader reads nothing beyond the total length.
//
// A structure result points so that its contents start at the next byte: at the length byte of an ordinary
// structure, at the last byte of the three-byte length field of an escaped one. A parameter that the message does
// not carry is answered with emptyStructure, never NULL; NULL means the message is malformed. getParameter gives
// the decoded length together with the position, which an escaped structure needs.
#pragma once

#include "CapiMessage.h"

typedef enum _CAPI_PARAMETER {
  CapiCalledPartyNumber,
  CapiCallingPartyNumber,
  CapiCalledPartySubaddress,
  CapiCallingPartySubaddress,
  CapiBProtocol,
  CapiBearerCapability,
  CapiLowLayerCompatibility,
  CapiHighLayerCompatibility,
  CapiAdditionalInfo,
  CapiConnectedNumber,
  CapiConnectedSubaddress,
  // The parts of the additional info, in their order inside it.
  CapiBChannelInfo,
  CapiKeypadFacility,
  CapiUserUserData,
  CapiFacilityDataArray,
  CapiParameterCount
} CAPI_PARAMETER;

// A structure found in a message: where it lies and how long its contents are.
struct CCapiStruct {
  const UCHAR* position; // as the structure getters answer it; NULL for a malformed message
  ULONG length;          // decoded length of the contents (the u16 of an escaped structure)

  bool isBad() const { return position == NULL; }
  bool isEmpty() const { return position == NULL || length == 0; }
  const UCHAR* contents() const { return position + 1; }
};

class CMessageCracker {
public:
  CMessageCracker();
  explicit CMessageCracker(const VOID* message);

  // The parameters of a message are found by one walk, at the first getter after this.
  void setMessage(const VOID* message)
  {
    m_message = static_cast<const UCHAR*>(message);
    m_indexed = false;
  }
  const UCHAR* message() const { return m_message; }

  // The numbers and subaddresses, in the slot order the consumers rely on.
  virtual const UCHAR* getCalledPartyNumber();
  virtual PCHAR getCalledPartyNumberString(PCHAR buffer, ULONG size);
  virtual const UCHAR* getCallingPartyNumber();
  virtual PCHAR getCallingPartyNumberString(PCHAR buffer, ULONG size);
  virtual const UCHAR* getCalledPartySubaddress();
  virtual PCHAR getCalledPartySubaddressString(PCHAR buffer, ULONG size);
  virtual const UCHAR* getCallingPartySubaddress();
  virtual PCHAR getCallingPartySubaddressString(PCHAR buffer, ULONG size);
  virtual PCHAR getConnectedNumberString(PCHAR buffer, ULONG size);
  virtual PCHAR getConnectedSubaddressString(PCHAR buffer, ULONG size);
  // The user-user data part of the additional info, its length byte first; the length byte tells what was copied.
  virtual PUCHAR getUserUserData(PUCHAR buffer, ULONG size);

  const UCHAR* getBProtocol() { return getParameter(CapiBProtocol).position; }
  const UCHAR* getBearerCapability() { return getParameter(CapiBearerCapability).position; }
  const UCHAR* getLLC() { return getParameter(CapiLowLayerCompatibility).position; }
  const UCHAR* getHLC() { return getParameter(CapiHighLayerCompatibility).position; }
  const UCHAR* getAdditionalInfo() { return getParameter(CapiAdditionalInfo).position; }
  const UCHAR* getBChannelInfo() { return getParameter(CapiBChannelInfo).position; }
  const UCHAR* getKeypadFacility() { return getParameter(CapiKeypadFacility).position; }
  const UCHAR* getUserUserDataStruct() { return getParameter(CapiUserUserData).position; }
  const UCHAR* getFacilityDataArray() { return getParameter(CapiFacilityDataArray).position; }
  const UCHAR* getConnectedNumber() { return getParameter(CapiConnectedNumber).position; }
  const UCHAR* getConnectedSubaddress() { return getParameter(CapiConnectedSubaddress).position; }
  // Part n (1 to 4) of the additional info; emptyStructure when the additional info is empty.
  const UCHAR* getAdditionalInfoPart(ULONG n);

  // Position and decoded length of a parameter of the current message.
  CCapiStruct getParameter(CAPI_PARAMETER parameter)
  {
    if (m_message == NULL || (ULONG)parameter >= CapiParameterCount) {
      return {emptyStructure, 0};
    }
    if (!m_indexed) {
      indexMessage();
    }
    const IndexedParameter& found = m_parameters[parameter];
    return found.bad ? badParameter(found) : found.place;
  }

  // The n-th structure (n >= 1) counted from start, which lies inside the message. Every structure on the way and
  // the one returned must lie wholly inside the message, else the result is bad.
  CCapiStruct getStructure(const UCHAR* start, ULONG n);
  // The n-th structure inside the contents of container; a structure reaching past the container is bad.
  CCapiStruct getInnerStructure(const CCapiStruct& container, ULONG n);

  // Copies n bytes and a NUL into buffer, cutting the copy to size - 1 bytes with an error line.
  static PCHAR copyString(PCHAR buffer, ULONG size, const UCHAR* source, ULONG n);

  // Total length of the current message (u16 at offset 0).
  ULONG messageLength() const;
  // The command word (u16 at offset 4).
  USHORT commandWord() const;

  // Length 0: the answer for a parameter the message does not carry. Never written.
  static const UCHAR emptyStructure[1];

private:
  // The most structures a parameter place counts from its start, and the parts of the additional info.
  static constexpr ULONG MaxPlaced = 9;
  static constexpr ULONG AdditionalInfoParts = 4;

  // Structures found by one walk: the first count lie wholly inside; the next one (if the walk went that far) did
  // not, with badLength the length it announced.
  struct WalkIndex {
    ULONG count;
    ULONG badLength;
    CCapiStruct last;
    CCapiStruct found[MaxPlaced];
  };

  // A parameter of the current message: where it lies, or the trace its walk gives when it does not lie inside.
  struct IndexedParameter {
    CCapiStruct place;
    bool bad;
    ULONG remaining;
    ULONG badLength;
  };

  CCapiStruct empty() const;
  CCapiStruct bad() const;
  CCapiStruct walk(ULONG offset, ULONG n, ULONG end);
  // Follows up to n structures from offset while they lie wholly before end.
  void follow(ULONG offset, ULONG n, ULONG end, WalkIndex* index) const;
  // The n-th structure of a walk, as a parameter.
  static void nth(const WalkIndex& index, ULONG n, IndexedParameter* parameter);
  void placed(const WalkIndex& walk, ULONG row, ULONG parameter);
  // Every parameter of the current message, found by one walk of its structures and one of the additional info.
  void indexMessage();
  // Traces the bad structure and dumps the message.
  CCapiStruct badStructure(ULONG remaining, ULONG length);
  CCapiStruct badParameter(const IndexedParameter& parameter)
  {
    return badStructure(parameter.remaining, parameter.badLength);
  }
  PCHAR numberString(CAPI_PARAMETER parameter, ULONG skip, ULONG minimumLength, PCHAR buffer, ULONG size);

  const UCHAR* m_message;
  bool m_indexed;
  IndexedParameter m_parameters[CapiParameterCount];
};

// One pool buffer of a CAPI interface library application, carrying one CAPI message to or from the driver.
#pragma once

#include <CDataNode.h>

class CMessage final : public CDataNode {
public:
  // Where a DATA_B3_REQ of this build's applications has its data: the 26-byte form's u64 Data in the 64-bit
  // build, the 22-byte form's u32 Data in the 32-bit one.
  struct B3_DATA {
    const UCHAR* Data;
    USHORT Length;
  };

  // A buffer over a slice of the device's pool; wow64 is 1 only for a 32-bit application on 64-bit Windows.
  CMessage(UCHAR* buffer, ULONG bufferSize, ULONG wow64);

  static USHORT commandWord(const UCHAR* message);
  // The shortest a message of this command can be: its header, and for DATA_B3_REQ the whole form of this build's
  // applications (22 bytes in the 32-bit build, 26 in the 64-bit one).
  static USHORT minimumLength(const UCHAR* message);
  static B3_DATA requestData(const UCHAR* message);

  // Packs an application's message into the buffer as the driver takes it: one whole message, or a DATA_B3_REQ
  // as the 26-byte header with its data behind it. FALSE when the buffer cannot hold it.
  BOOL setFromUser(const UCHAR* message);
  // Turns a message the driver delivered into the application's form: its ApplID, and for DATA_B3_IND the header
  // of the application's width with Data pointing at the data in this buffer.
  void prepareReceived(USHORT applicationId);

  OVERLAPPED overlapped;
  const ULONG wow64;

private:
  BOOL packDataB3Request(const UCHAR* message);
};

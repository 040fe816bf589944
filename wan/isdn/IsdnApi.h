// The isdn connection API between kvmpa's NDIS side and its CAPI side: an instance is one CAPI application (a
// port), a handle one connection on it. Results are NTSTATUS values, or the connection's CAPI info where the
// function returns ULONG.
#pragma once

#include <wdm.h>

#include "CCapiMessageHandler.h"

// Results of the API that no other part of the system gives.
#ifndef STATUS_INVALID_LEVEL
#define STATUS_INVALID_LEVEL ((NTSTATUS)0xC0000148L)
#endif
#ifndef STATUS_DATA_NOT_ACCEPTED
#define STATUS_DATA_NOT_ACCEPTED ((NTSTATUS)0xC000021BL)
#endif

// The X.25 call parameters of isdnConnect.
struct ISDN_X25_PARAMETERS {
  const char* calledDte;
  const char* callingDte;
  USHORT facilityLength;
  const UCHAR* facilities;
  USHORT userDataLength;
  const UCHAR* userData;
};

// The value of property 33.
struct ISDN_CALLBACK_RECORD {
  ISDN_CALLBACK callback;
  PVOID context;
};

enum IsdnProperty : ULONG {
  ipB1Protocol = 0,
  ipB2Protocol = 1,
  ipB3Protocol = 2,
  ipInfoMask = 3,
  ipCipValue = 4,
  ipMsn = 6,
  ipCipMask = 7,
  ipController = 8,
  ipTei = 9,
  ipLlc = 10,
  ipBitRate = 15,
  ipParity = 16,
  ipBitsPerCharacter = 17,
  ipStopBits = 18,
  ipProfileVoice = 23,
  ipProfileX75 = 24,
  ipProfilePpp = 25,
  ipProfileX25 = 26,
  ipProfileV120 = 28,
  ipProfileX31 = 29,
  ipBlockSize = 31,
  ipProfileTransparent = 32,
  ipCallback = 33,
  ipDeviceName = 36,
  ipAccepted = 37,
  ipDataSize = 40,
  ipRefused = 43,
};

NTSTATUS isdnInit(PVOID* instance, ULONG connections, ULONG bufferSize);
NTSTATUS isdnDone(PVOID instance);
NTSTATUS isdnOpen(PVOID instance, ULONG controller, ISDN_CALLBACK callback, PVOID context, PVOID* handle);
NTSTATUS isdnClose(PVOID handle);
ULONG isdnConnect(PVOID handle, const char* number, const char* subaddress, const ISDN_X25_PARAMETERS* x25);
ULONG isdnListen(PVOID handle, ULONG infoMask);
NTSTATUS isdnAcceptCall(PVOID handle, ULONG reject);
NTSTATUS isdnTransmit(PVOID handle, PVOID data, ULONG length, ULONG flags);
ULONG isdnConfirmReceive(PVOID handle);
ULONG isdnDisconnect(PVOID handle, ULONG unused);
ULONG isdnSetProperty(PVOID handle, ULONG property, ULONG_PTR value, ULONG size);

// The device the next isdnInit opens (property 36 changes it).
const char* isdnDeviceName();

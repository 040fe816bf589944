// The control device of the stand-in image, "\\.\NdisWanStandIn": the requests a Win32 program sends it to drive
// NDISWAN's and the TAPI proxy's side of kvmpa on a simulated PC, and the records they carry. Every request is
// METHOD_BUFFERED and answered at PASSIVE_LEVEL; one that waits for kvmpa waits a bounded time.
#pragma once

#include <wintypes.h>

// Device type 0x8A00, METHOD_BUFFERED, FILE_ANY_ACCESS: 0x8A000000 | function << 2.
// Out STANDIN_CAPS: the call manager's, the lines' and the adapter's capabilities as the proxy and NDISWAN read them.
constexpr ULONG IOCTL_STANDIN_CAPS = 0x8A002000;
// In ULONG lines (optional), out NDIS_STATUS: one SAP {line, all addresses, digital data} registered for each of the
// first lines (every line without an input), the first failure or success.
constexpr ULONG IOCTL_STANDIN_LISTEN = 0x8A002004;
// Out NDIS_STATUS: every SAP deregistered, the first failure or success.
constexpr ULONG IOCTL_STANDIN_UNLISTEN = 0x8A002020;
// In ULONG STANDIN_ANSWER: how ClIncomingCall is answered from now on.
constexpr ULONG IOCTL_STANDIN_ANSWER_MODE = 0x8A002008;
// In STANDIN_CALL, out STANDIN_CALL_RESULT: a call made on a new VC and, once it is up, its link set as NDISWAN does.
constexpr ULONG IOCTL_STANDIN_CALL = 0x8A00200C;
// In STANDIN_SEND, out STANDIN_SEND_RESULT: the pattern sent on the connected VC within the link's send window.
constexpr ULONG IOCTL_STANDIN_SEND = 0x8A002010;
// In ULONG index, out that received packet's bytes (Information is its length); STATUS_NO_MORE_ENTRIES past the last.
constexpr ULONG IOCTL_STANDIN_RECEIVED = 0x8A002014;
// Out STANDIN_CLOSE_RESULT: the connected call closed, then the client's own idle VCs deleted.
constexpr ULONG IOCTL_STANDIN_CLOSE = 0x8A002018;
// Out text: the callbacks recorded so far, one a line ("make call complete 0 @2").
constexpr ULONG IOCTL_STANDIN_LOG = 0x8A00201C;

enum STANDIN_ANSWER : ULONG {
  StandInAnswerAccept = 0, // PENDING, then accepted from a worker thread (NDISWAN's way)
  StandInAnswerReject = 1, // PENDING, then refused from a worker thread
  StandInAnswerAtOnce = 2, // SUCCESS returned from ClIncomingCall
};

constexpr ULONG STANDIN_MAX_DIGITS = 40;

struct STANDIN_CAPS {
  ULONG Bound; // 1 when the stand-in is bound to kvmpa with the TAPI address family open
  ULONG CmCapsStatus;
  ULONG CoTapiVersion;
  ULONG Lines;
  ULONG LineProbeNeeded; // ulNeededSize of the 16-byte probe of line 0
  ULONG PermanentLineIds[2];
  ULONG AddressCapsStatus;
  ULONG MaxFrameSize; // OID_WAN_CO_GET_INFO
  ULONG MaxSendWindow;
};

struct STANDIN_CALL {
  ULONG Line;
  char Number[STANDIN_MAX_DIGITS + 1]; // zero-terminated
};

struct STANDIN_CALL_RESULT {
  ULONG MakeCall;           // NdisClMakeCall's answer, PENDING when the completion followed
  ULONG Completion;         // ClMakeCallComplete's status
  ULONG LinkInfo;           // OID_WAN_CO_SET_LINK_INFO on the VC
  ULONG MediaConnectStatus; // OID_GEN_CO_MEDIA_CONNECT_STATUS on the VC
};

struct STANDIN_SEND {
  ULONG Seed;
  ULONG Count;
  ULONG MinSize; // the first packet's length; the lengths grow evenly up to MaxSize
  ULONG MaxSize;
};

struct STANDIN_SEND_RESULT {
  ULONG Sent;
  ULONG Succeeded;
  ULONG Failed;      // completed with another status
  ULONG Outstanding; // not completed within the bound
};

struct STANDIN_CLOSE_RESULT {
  ULONG Close;      // NdisClCloseCall's answer, NDIS_STATUS_NOT_ACCEPTED when no call was up
  ULONG Completion; // ClCloseCallComplete's status
  ULONG DeletedVcs;
};

inline ULONG StandInPacketLength(const STANDIN_SEND& Send, ULONG Index)
{
  return Send.Count <= 1 ? Send.MinSize : Send.MinSize + (Send.MaxSize - Send.MinSize) * Index / (Send.Count - 1);
}

// The known content: each byte depends on the sender's seed, the packet's place and the byte's offset, so that a
// lost, reordered, cut or corrupted packet shows.
inline UCHAR StandInPatternByte(ULONG Seed, ULONG Index, ULONG Offset)
{
  return (UCHAR)(Seed * 131 + Index * 17 + Offset + (Offset >> 8));
}

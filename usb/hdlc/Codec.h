// Base of the B-channel codecs: one direction of framing between a channel's requests and its raw bit pipe.
// The base does nothing, so a channel without framing can hold one and call it unconditionally.
#pragma once

#include "wintypes.h"
#include "ntstatus.h"

// Owner events of a codec. For the two buffer requests Buffer is a PUCHAR* and Length a PULONG (cast to
// ULONG_PTR) into which the owner stores the buffer and its size, or NULL to refuse.
enum HDLC_EVENT : ULONG {
  HdlcTxNeedBuffer = 1,  // the encoder needs an empty buffer
  HdlcTxBufferReady = 2, // Buffer, Length bytes: full or flushed, to be sent
  HdlcRxNeedBuffer = 3,  // the decoder needs a buffer for the next frame
  HdlcRxFrame = 4,       // Buffer, Length data bytes of a good frame (FCS removed)
  HdlcRxBadFrame = 7,    // FCS error or not byte-aligned; Length bytes of the frame are in Buffer
  HdlcRxAbort = 8,       // seven ones inside a frame; Buffer is the decoder input, Length 0
  HdlcRxTooLong = 9,     // more than the maximum frame length; Length bytes are in Buffer
};

typedef VOID (*PCODEC_CALLBACK)(PVOID UserData, ULONG Event, PVOID Buffer, ULONG_PTR Length);

class CCodec {
public:
  CCodec() = default;
  virtual ~CCodec() = default;

  CCodec(const CCodec&) = delete;
  CCodec& operator=(const CCodec&) = delete;

  virtual VOID init(PCODEC_CALLBACK Callback, PVOID UserData, ULONG MaxFrameLength)
  {
    m_callback = Callback;
    m_userData = UserData;
    m_maxFrameLength = MaxFrameLength;
  }
  virtual NTSTATUS encode(const UCHAR* Data, ULONG Length)
  {
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Length);
    return STATUS_SUCCESS;
  }
  virtual VOID decode(const UCHAR* Data, ULONG Length)
  {
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Length);
  }
  virtual BOOLEAN getTxBuffer() { return FALSE; }
  virtual BOOLEAN getRxBuffer() { return FALSE; }
  virtual VOID rxReset(BOOLEAN Trace) { UNREFERENCED_PARAMETER(Trace); }
  virtual VOID txReset() {}

  ULONG maxFrameLength() const { return m_maxFrameLength; }

protected:
  VOID signal(ULONG Event, PVOID Buffer, ULONG_PTR Length)
  {
    if (m_callback != NULL) {
      m_callback(m_userData, Event, Buffer, Length);
    }
  }

  PCODEC_CALLBACK m_callback = NULL;
  PVOID m_userData = NULL;
  ULONG m_maxFrameLength = 0;
};

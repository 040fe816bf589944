// Software HDLC for the B-channels (ISO/IEC 13239 framing, FCS-16 as in RFC 1662, bits of each byte least
// significant first). One instance serves one direction; the owner supplies every buffer through its callback.
#pragma once

#include "Codec.h"

// The adapter carries the B-channel bit stream with every byte bit-reversed; the pump maps each byte through this.
UCHAR HdlcReverseBits(UCHAR Value);
VOID HdlcReverseBuffer(PUCHAR Destination, const UCHAR* Source, ULONG Length);

// FCS-16 over a block, starting from Fcs (0xFFFF for a new frame). Good frames end with the residue below.
USHORT HdlcFcs16(USHORT Fcs, const UCHAR* Data, ULONG Length);
constexpr USHORT HdlcFcsInitial = 0xFFFF;
constexpr USHORT HdlcFcsGood = 0xF0B8;
constexpr UCHAR HdlcFlag = 0x7E;

class CHdlcCodec : public CCodec {
public:
  CHdlcCodec();
  ~CHdlcCodec() override = default;

  VOID init(PCODEC_CALLBACK Callback, PVOID UserData, ULONG MaxFrameLength) override;
  // Encodes one frame: flag, stuffed data and FCS, two flags. Fails with STATUS_INSUFFICIENT_RESOURCES when the
  // owner has no buffer for the start or for the rest of the frame (whatever was already handed over stays sent).
  NTSTATUS encode(const UCHAR* Data, ULONG Length) override;
  VOID decode(const UCHAR* Data, ULONG Length) override;
  BOOLEAN getTxBuffer() override;
  BOOLEAN getRxBuffer() override;
  VOID rxReset(BOOLEAN Trace) override;
  VOID txReset() override;

  // Hands the partly filled transmit buffer to the owner; bits short of a byte lead the next buffer.
  VOID flush();

  // Worst-case encoded size of a frame of Length data bytes, with up to 7 bits left over from earlier frames.
  static ULONG maxEncodedLength(ULONG Length);

  ULONG rxErrorCount() const { return m_rxErrors; }
  ULONG rxLastLength() const { return m_rxLastLength; }
  ULONG rxLostBuffers() const { return m_rxLost; }
  BOOLEAN rxHunting() const { return m_rxHunting; }
  ULONG txPendingBits() const { return m_txBits; }

private:
  VOID txPutBits(ULONG Bits, ULONG Count);
  VOID txPutByte(UCHAR Value);
  VOID txHandOver();
  VOID txStuffed(const UCHAR* Data, ULONG Length);

  ULONG rxFastRun(const UCHAR* Data, ULONG Length);
  VOID rxSlowBits(UCHAR Value, ULONG Count, const UCHAR* Input);
  VOID rxEventByte(UCHAR Value, const UCHAR* Input);
  VOID rxResetState();
  VOID rxStoreByte(UCHAR Value);
  VOID rxEndOfFrame();
  VOID rxAbort(UCHAR Value, const UCHAR* Input);
  VOID rxStartFrame();
  ULONG rxStoredLength() const { return m_rxStored + m_rxFcsCount; }

  PUCHAR m_txBuffer;
  ULONG m_txSize;
  ULONG m_txPosition;
  PUCHAR m_rxBuffer;
  ULONG m_rxSize;
  ULONG m_rxLastLength;
  ULONG m_rxLost;

  USHORT m_txFcs;
  ULONG m_txShift; // pending output bits, first bit on the line in bit 0
  ULONG m_txBits;
  ULONG m_txOnes;

  // The decoder keeps the run of ones instead of the last eight bits: a zero after exactly six ones is the flag.
  ULONG m_rxOnes;
  UCHAR m_rxByte;
  ULONG m_rxBitPos;
  ULONG m_rxStored; // data bytes in the owner's buffer
  ULONG m_rxErrors;
  BOOLEAN m_rxHunting;
  // The last two bytes of a frame are its FCS. They are held back here, so a frame of the maximum length needs
  // no room for its FCS in the owner's buffer.
  UCHAR m_rxFcsBytes[2];
  ULONG m_rxFcsCount;
  BOOLEAN m_txOverflow; // the owner had no buffer for the rest of the frame being encoded
};

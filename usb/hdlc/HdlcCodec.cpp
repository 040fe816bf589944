#include "HdlcCodec.h"

#include "KDebugTrace.h"

// All tables are built by the compiler: they are shared by every codec without a first-use race and cost nothing
// at init. Each has one row of 256 entries per state the byte is looked up in.
namespace {

template <typename Entry, ULONG Rows>
struct ByteTable {
  Entry Row[Rows][256];
};

template <typename Entry, ULONG Rows, typename EntryOf>
constexpr ByteTable<Entry, Rows> makeByteTable(EntryOf entryOf)
{
  ByteTable<Entry, Rows> table{};
  for (ULONG state = 0; state < Rows; state++) {
    for (ULONG value = 0; value < 256; value++) {
      table.Row[state][value] = entryOf(state, value);
    }
  }
  return table;
}

constexpr USHORT fcsEntry(ULONG, ULONG value)
{
  for (int bit = 0; bit < 8; bit++) {
    value = (value & 1) ? (value >> 1) ^ 0x8408 : value >> 1;
  }
  return static_cast<USHORT>(value);
}

constexpr auto g_fcsTable = makeByteTable<USHORT, 1>(fcsEntry);

inline USHORT fcsUpdate(USHORT Fcs, UCHAR Value)
{
  return static_cast<USHORT>(g_fcsTable.Row[0][(Fcs ^ Value) & 0xFF] ^ (Fcs >> 8));
}

constexpr UCHAR reverseEntry(ULONG, ULONG value)
{
  ULONG reversed = 0;
  for (int bit = 0; bit < 8; bit++) {
    if (value & (1u << bit)) {
      reversed |= 0x80u >> bit;
    }
  }
  return static_cast<UCHAR>(reversed);
}

constexpr auto g_reverseTable = makeByteTable<UCHAR, 1>(reverseEntry);

// One data byte through the stuffing transmitter, for each count of ones (0 to 4) left by the bytes before it.
struct TxStuffEntry {
  USHORT Bits; // line bits, first in bit 0
  UCHAR Count; // 8 to 10
  UCHAR Ones;  // ones at the end, 0 to 4
};

constexpr TxStuffEntry txStuffEntry(ULONG ones, ULONG value)
{
  ULONG bits = 0;
  ULONG count = 0;
  for (int bit = 0; bit < 8; bit++) {
    if (value & (1u << bit)) {
      bits |= 1u << count++;
      if (++ones == 5) {
        count++; // the stuffed zero
        ones = 0;
      }
    } else {
      count++;
      ones = 0;
    }
  }
  return {static_cast<USHORT>(bits), static_cast<UCHAR>(count), static_cast<UCHAR>(ones)};
}

constexpr auto g_txStuffTable = makeByteTable<TxStuffEntry, 5>(txStuffEntry);

// One received byte without flag or abort in it, for each run of ones (0 to 6) before it: the data bits left
// after removing stuffed zeros. Bytes that hold a flag or a seventh one take the bit-by-bit path.
struct RxEntry {
  UCHAR Bits;
  UCHAR Count;   // 6 to 8
  UCHAR Ones;    // run of ones at the end
  UCHAR Special; // a flag or an abort happens inside this byte
};

constexpr RxEntry rxEntry(ULONG ones, ULONG value)
{
  ULONG bits = 0;
  ULONG count = 0;
  for (int bit = 0; bit < 8; bit++) {
    if (ones == 6) {
      return {0, 0, 0, 1}; // a seventh one, or the zero that ends a flag
    }
    if (value & (1u << bit)) {
      ones++;
      bits |= 1u << count++;
    } else {
      if (ones != 5) {
        count++;
      }
      ones = 0;
    }
  }
  return {static_cast<UCHAR>(bits), static_cast<UCHAR>(count), static_cast<UCHAR>(ones), 0};
}

constexpr auto g_rxTable = makeByteTable<RxEntry, 7>(rxEntry);

// While hunting only the run of ones matters (held at 7 for longer runs) and whether a flag ends in the byte.
struct HuntEntry {
  UCHAR Ones;
  UCHAR Flag;
};

constexpr HuntEntry huntEntry(ULONG ones, ULONG value)
{
  for (int bit = 0; bit < 8; bit++) {
    if (value & (1u << bit)) {
      ones = ones < 7 ? ones + 1 : 7;
    } else if (ones == 6) {
      return {0, 1};
    } else {
      ones = 0;
    }
  }
  return {static_cast<UCHAR>(ones), 0};
}

constexpr auto g_huntTable = makeByteTable<HuntEntry, 8>(huntEntry);

} // namespace

UCHAR HdlcReverseBits(UCHAR Value)
{
  return g_reverseTable.Row[0][Value];
}

VOID HdlcReverseBuffer(PUCHAR Destination, const UCHAR* Source, ULONG Length)
{
  for (ULONG i = 0; i < Length; i++) {
    Destination[i] = g_reverseTable.Row[0][Source[i]];
  }
}

USHORT HdlcFcs16(USHORT Fcs, const UCHAR* Data, ULONG Length)
{
  for (ULONG i = 0; i < Length; i++) {
    Fcs = fcsUpdate(Fcs, Data[i]);
  }
  return Fcs;
}

CHdlcCodec::CHdlcCodec()
    : m_txBuffer(NULL), m_txSize(0), m_txPosition(0), m_rxBuffer(NULL), m_rxSize(0), m_rxLastLength(0), m_rxLost(0),
m_txFcs(HdlcFcsInitial), m_txShift(0), m_txBits(0), m_txOnes(0),
      m_rxOnes(0), m_rxByte(0), m_rxBitPos(0), m_rxStored(0), m_rxErrors(0), m_rxFcs(HdlcFcsInitial),
      m_rxHunting(TRUE), m_rxFcsBytes{0, 0}, m_rxFcsCount(0), m_txOverflow(FALSE)
{
}

VOID CHdlcCodec::init(PCODEC_CALLBACK Callback, PVOID UserData, ULONG MaxFrameLength)
{
  CCodec::init(Callback, UserData, MaxFrameLength);
  m_txBuffer = NULL;
  m_txSize = 0;
  m_rxBuffer = NULL;
  m_rxSize = 0;
  rxReset(FALSE);
  txReset();
}

ULONG CHdlcCodec::maxEncodedLength(ULONG Length)
{
  // Leftover bits, opening flag, data and FCS with a stuffed zero per five bits, two closing flags.
  ULONGLONG frameBits = (static_cast<ULONGLONG>(Length) + 2) * 8;
  ULONGLONG bits = 7 + 8 + frameBits + frameBits / 5 + 16;
  ULONGLONG bytes = (bits + 7) / 8;
  return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(bytes);
}

//
// Transmit
//

BOOLEAN CHdlcCodec::getTxBuffer()
{
  if (m_txBuffer != NULL) {
    return TRUE;
  }
  PUCHAR buffer = NULL;
  ULONG size = 0;
  signal(HdlcTxNeedBuffer, &buffer, reinterpret_cast<ULONG_PTR>(&size));
  if (buffer == NULL || size == 0) {
    if (commonMask & DBG_ERROR) {
      dbPrint(dbError, "! HDLC tx overflow, no buffer");
    }
    return FALSE;
  }
  m_txBuffer = buffer;
  m_txSize = size;
  m_txPosition = 0;
  return TRUE;
}

inline VOID CHdlcCodec::txPutByte(UCHAR Value)
{
  if (m_txOverflow) {
    return;
  }
  m_txBuffer[m_txPosition++] = Value;
  if (m_txPosition == m_txSize) {
    PUCHAR full = m_txBuffer;
    m_txBuffer = NULL;
    m_txPosition = 0;
    signal(HdlcTxBufferReady, full, m_txSize);
    if (!getTxBuffer()) {
      m_txOverflow = TRUE;
    }
  }
}

VOID CHdlcCodec::txPutBits(ULONG Bits, ULONG Count)
{
  m_txShift |= Bits << m_txBits;
  m_txBits += Count;
  while (m_txBits >= 8) {
    txPutByte(static_cast<UCHAR>(m_txShift));
    m_txShift >>= 8;
    m_txBits -= 8;
  }
}

VOID CHdlcCodec::txStuffed(const UCHAR* Data, ULONG Length)
{
  USHORT fcs = m_txFcs;
  ULONG ones = m_txOnes;
  ULONG shift = m_txShift;
  ULONG bits = m_txBits;
  for (ULONG i = 0; i < Length; i++) {
    const TxStuffEntry& entry = g_txStuffTable.Row[ones][Data[i]];
    fcs = fcsUpdate(fcs, Data[i]);
    ones = entry.Ones;
    shift |= static_cast<ULONG>(entry.Bits) << bits;
    bits += entry.Count;
    while (bits >= 8) {
      txPutByte(static_cast<UCHAR>(shift));
      shift >>= 8;
      bits -= 8;
    }
  }
  m_txFcs = fcs;
  m_txOnes = ones;
  m_txShift = shift;
  m_txBits = bits;
}

NTSTATUS CHdlcCodec::encode(const UCHAR* Data, ULONG Length)
{
  if (!getTxBuffer()) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_txOverflow = FALSE;

  // A zero due after five data ones is already out (stuffing is done at once), so a flag follows directly.
  txPutBits(HdlcFlag, 8);
  m_txOnes = 0;
  m_txFcs = HdlcFcsInitial;
  txStuffed(Data, Length);

  USHORT fcs = static_cast<USHORT>(~m_txFcs);
  UCHAR trailer[2] = {static_cast<UCHAR>(fcs), static_cast<UCHAR>(fcs >> 8)};
  txStuffed(trailer, sizeof(trailer));

  txPutBits(HdlcFlag, 8);
  txPutBits(HdlcFlag, 8);
  m_txOnes = 0;

  if (m_txOverflow) {
    // The tail of the frame is gone; bits of it must not lead the next frame.
    m_txOverflow = FALSE;
    m_txShift = 0;
    m_txBits = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

VOID CHdlcCodec::flush()
{
  if (m_txBuffer == NULL || m_txPosition == 0) {
    return;
  }
  PUCHAR buffer = m_txBuffer;
  ULONG length = m_txPosition;
  m_txBuffer = NULL;
  m_txPosition = 0;
  signal(HdlcTxBufferReady, buffer, length);
}

VOID CHdlcCodec::txReset()
{
  m_txPosition = 0;
  m_txShift = 0;
  m_txBits = 0;
  m_txOnes = 0;
  m_txFcs = HdlcFcsInitial;
  m_txOverflow = FALSE;
}

//
// Receive
//

BOOLEAN CHdlcCodec::getRxBuffer()
{
  PUCHAR buffer = NULL;
  ULONG size = 0;
  signal(HdlcRxNeedBuffer, &buffer, reinterpret_cast<ULONG_PTR>(&size));
  if (buffer == NULL) {
    rxResetState();
    m_rxLost++;
    return FALSE;
  }
  m_rxBuffer = buffer;
  m_rxSize = size;
  return TRUE;
}

VOID CHdlcCodec::rxResetState()
{
  m_rxBuffer = NULL;
  m_rxSize = 0;
  m_rxOnes = 0;
  m_rxByte = 0;
  m_rxBitPos = 0;
  m_rxStored = 0;
  m_rxFcsCount = 0;
  m_rxErrors = 0;
  m_rxFcs = HdlcFcsInitial;
  m_rxHunting = TRUE;
}

VOID CHdlcCodec::rxReset(BOOLEAN Trace)
{
  if (Trace && (commonMask & DBG_ERROR)) {
    dbPrint(dbError, "! hdlc reset at error count %d", m_rxErrors);
  }
  rxResetState();
  m_rxLost = 0;
}

VOID CHdlcCodec::rxStartFrame()
{
  m_rxStored = 0;
  m_rxFcsCount = 0;
  m_rxBitPos = 0;
  m_rxByte = 0;
  m_rxFcs = HdlcFcsInitial;
}

VOID CHdlcCodec::rxStoreByte(UCHAR Value)
{
  m_rxFcs = fcsUpdate(m_rxFcs, Value);
  m_rxBitPos = 0;
  m_rxByte = 0;
  if (m_rxFcsCount < 2) {
    m_rxFcsBytes[m_rxFcsCount++] = Value;
    return;
  }
  ULONG limit = m_maxFrameLength < m_rxSize ? m_maxFrameLength : m_rxSize;
  if (m_rxStored < limit) {
    m_rxBuffer[m_rxStored++] = m_rxFcsBytes[0];
    m_rxFcsBytes[0] = m_rxFcsBytes[1];
    m_rxFcsBytes[1] = Value;
    return;
  }
  dbPrint(dbError, "! hdlc: frame too long %d", rxStoredLength());
  signal(HdlcRxTooLong, m_rxBuffer, m_rxStored);
  rxStartFrame();
  m_rxHunting = TRUE;
}

VOID CHdlcCodec::rxEndOfFrame()
{
  m_rxOnes = 0;
  m_rxHunting = FALSE;
  ULONG length = rxStoredLength();
  if (length != 0) {
    if (length < 3 || m_rxBitPos != 7 || m_rxFcs != HdlcFcsGood) {
      m_rxErrors++;
      if (length >= 3) {
        if (commonMask & DBG_ERROR) {
          dbPrint(dbError, "! rx hdlc error:(outbitpos=%d)(len=%d)(crc=%04x) rxBuffer=%X", m_rxBitPos, length,
                  m_rxFcs, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(m_rxBuffer)));
        }
        signal(HdlcRxBadFrame, m_rxBuffer, m_rxStored);
      }
    } else {
      m_rxLastLength = m_rxStored;
      signal(HdlcRxFrame, m_rxBuffer, m_rxStored);
    }
    // The owner may have completed the read that owns this buffer; the next byte asks for a new one.
    m_rxBuffer = NULL;
    m_rxSize = 0;
  }
  rxStartFrame();
}

VOID CHdlcCodec::rxAbort(UCHAR Value, const UCHAR* Input)
{
  ULONG length = rxStoredLength();
  if (length > 1) {
    if (commonMask & DBG_ERROR) {
      dbPrint(dbError, "! rx hdlc error: frame abort (len %d)(pos %d)(ch %02x)", length, m_rxBitPos, Value);
    }
    m_rxErrors++;
    signal(HdlcRxAbort, const_cast<UCHAR*>(Input), 0);
  }
  rxStartFrame();
  m_rxHunting = TRUE;
}

// Bit by bit, for bytes that hold a flag or an abort, or a flag while hunting.
VOID CHdlcCodec::rxSlowByte(UCHAR Value, const UCHAR* Input)
{
  for (ULONG bit = 0; bit < 8; bit++) {
    if (Value & (1u << bit)) {
      m_rxOnes = m_rxOnes < 7 ? m_rxOnes + 1 : 7;
      if (m_rxHunting) {
        continue;
      }
      if (m_rxOnes > 6) {
        rxAbort(Value, Input);
        continue;
      }
      m_rxByte = static_cast<UCHAR>(m_rxByte | (1u << m_rxBitPos));
      m_rxBitPos++;
    } else {
      ULONG ones = m_rxOnes;
      m_rxOnes = 0;
      if (ones == 6) {
        rxEndOfFrame();
        continue;
      }
      if (m_rxHunting || ones == 5) {
        continue;
      }
      m_rxBitPos++;
    }
    if (m_rxBitPos == 8) {
      rxStoreByte(m_rxByte);
    }
  }
}

// Runs of plain data bytes take a loop on local copies of the state; everything else goes byte by byte.
ULONG CHdlcCodec::rxFastRun(const UCHAR* Data, ULONG Length)
{
  ULONG ones = m_rxOnes;
  ULONG pos = m_rxBitPos;
  ULONG bits = m_rxByte;
  ULONG stored = m_rxStored;
  USHORT fcs = m_rxFcs;
  UCHAR fcs0 = m_rxFcsBytes[0];
  UCHAR fcs1 = m_rxFcsBytes[1];
  PUCHAR buffer = m_rxBuffer;
  ULONG limit = m_maxFrameLength < m_rxSize ? m_maxFrameLength : m_rxSize;
  ULONG i = 0;
  for (; i < Length; i++) {
    const RxEntry& entry = g_rxTable.Row[ones][Data[i]];
    if (entry.Special || (pos + entry.Count >= 8 && stored >= limit)) {
      break;
    }
    bits |= static_cast<ULONG>(entry.Bits) << pos;
    pos += entry.Count;
    ones = entry.Ones;
    if (pos >= 8) {
      UCHAR value = static_cast<UCHAR>(bits);
      fcs = fcsUpdate(fcs, value);
      buffer[stored++] = fcs0;
      fcs0 = fcs1;
      fcs1 = value;
      bits >>= 8;
      pos -= 8;
    }
  }
  m_rxOnes = ones;
  m_rxBitPos = pos;
  m_rxByte = static_cast<UCHAR>(bits);
  m_rxStored = stored;
  m_rxFcs = fcs;
  m_rxFcsBytes[0] = fcs0;
  m_rxFcsBytes[1] = fcs1;
  return i;
}

VOID CHdlcCodec::decode(const UCHAR* Data, ULONG Length)
{
  ULONG i = 0;
  while (i < Length) {
    if (m_rxBuffer == NULL && !getRxBuffer()) {
      break;
    }
    if (!m_rxHunting && m_rxFcsCount == 2) {
      i += rxFastRun(Data + i, Length - i);
      if (i == Length) {
        break;
      }
    }
    UCHAR value = Data[i];
    if (m_rxHunting) {
      const HuntEntry& hunt = g_huntTable.Row[m_rxOnes][value];
      if (!hunt.Flag) {
        m_rxOnes = hunt.Ones;
        i++;
        continue;
      }
    } else {
      const RxEntry& entry = g_rxTable.Row[m_rxOnes][value];
      if (!entry.Special) {
        ULONG bits = m_rxByte | (static_cast<ULONG>(entry.Bits) << m_rxBitPos);
        ULONG count = m_rxBitPos + entry.Count;
        m_rxOnes = entry.Ones;
        if (count >= 8) {
          rxStoreByte(static_cast<UCHAR>(bits));
          if (!m_rxHunting) {
            m_rxByte = static_cast<UCHAR>(bits >> 8);
            m_rxBitPos = count - 8;
          }
        } else {
          m_rxByte = static_cast<UCHAR>(bits);
          m_rxBitPos = count;
        }
        i++;
        continue;
      }
    }
    rxSlowByte(value, Data + i);
    i++;
  }
}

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

constexpr ULONG fcsByte(ULONG value)
{
  for (int bit = 0; bit < 8; bit++) {
    value = (value & 1) ? (value >> 1) ^ 0x8408 : value >> 1;
  }
  return value;
}

// Row k: the FCS change of a byte followed by k more bytes of zeros, so that eight bytes take one step.
constexpr USHORT fcsEntry(ULONG zeros, ULONG value)
{
  ULONG fcs = fcsByte(value);
  for (ULONG k = 0; k < zeros; k++) {
    fcs = (fcs >> 8) ^ fcsByte(fcs & 0xFF);
  }
  return static_cast<USHORT>(fcs);
}

constexpr auto g_fcsTable = makeByteTable<USHORT, 8>(fcsEntry);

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

// The run of ones a byte ends with. Behind a byte without flag or abort it is the decoder's run of ones whatever
// came before (such a byte has a zero), so the next byte's row is known without waiting for this byte's entry.
constexpr UCHAR topOnesEntry(ULONG, ULONG value)
{
  UCHAR ones = 0;
  for (ULONG bit = 0x80; bit != 0 && (value & bit) != 0; bit >>= 1) {
    ones++;
  }
  return ones;
}

constexpr auto g_topOnesTable = makeByteTable<UCHAR, 1>(topOnesEntry);

// The transmitter's run of ones behind a byte other than 0xFF: that of its top bits, less a stuffed zero's five,
// whatever came before (the byte has a zero). The next byte's row is then known without this byte's entry.
constexpr UCHAR txOnesEntry(ULONG, ULONG value)
{
  return static_cast<UCHAR>(topOnesEntry(0, value) % 5);
}

constexpr auto g_txOnesTable = makeByteTable<UCHAR, 1>(txOnesEntry);

constexpr bool txOnesFollowTheByte()
{
  for (ULONG ones = 0; ones < 5; ones++) {
    for (ULONG value = 0; value < 0xFF; value++) {
      if (g_txStuffTable.Row[ones][value].Ones != g_txOnesTable.Row[0][value]) {
        return false;
      }
    }
  }
  return true;
}

static_assert(txOnesFollowTheByte(), "the transmitter takes the next row from the byte alone");

// Received bits without flag or abort in them, for each run of ones (0 to 6) before them.
struct RxEntry {
  UCHAR Bits;
  UCHAR Count;   // data bits
  UCHAR Ones;    // run of ones at the end
  UCHAR Special; // a flag or an abort happens inside these bits
};

// Received bits as the decoder walks them: the data bits left after removing stuffed zeros, the run of ones at the
// end, and the bit where a flag or an abort happens (the zero that ends a flag, or a seventh one), if one does.
struct RxWalk {
  ULONG Bits;
  ULONG Count;
  ULONG Ones;
  ULONG EventBit; // Width: none
  ULONG Abort;
};

constexpr RxWalk rxWalk(ULONG ones, ULONG value, ULONG width)
{
  ULONG bits = 0;
  ULONG count = 0;
  for (ULONG bit = 0; bit < width; bit++) {
    if (ones == 6) {
      return {bits, count, ones, bit, (value >> bit) & 1};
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
  return {bits, count, ones, width, 0};
}

constexpr RxEntry rxBitsEntry(ULONG ones, ULONG value, ULONG width)
{
  const RxWalk walk = rxWalk(ones, value, width);
  if (walk.EventBit < width) {
    return {0, 0, 0, 1};
  }
  return {static_cast<UCHAR>(walk.Bits), static_cast<UCHAR>(walk.Count), static_cast<UCHAR>(walk.Ones), 0};
}

constexpr RxEntry rxEntry(ULONG ones, ULONG value)
{
  return rxBitsEntry(ones, value, 8);
}

constexpr auto g_rxTable = makeByteTable<RxEntry, 7>(rxEntry);

constexpr bool topOnesAreTheRunOfOnes()
{
  for (ULONG ones = 0; ones < 7; ones++) {
    for (ULONG value = 0; value < 256; value++) {
      const RxEntry& entry = g_rxTable.Row[ones][value];
      if (!entry.Special && entry.Ones != g_topOnesTable.Row[0][value]) {
        return false;
      }
    }
  }
  return true;
}

static_assert(topOnesAreTheRunOfOnes(), "the fast receive path takes the next row from the byte alone");

// A byte with a flag or an abort in it, for each run of ones before it: the data bits ahead of the event and the
// bit of the event (the zero that ends a flag, or the seventh one).
struct RxEventEntry {
  UCHAR Bits;
  UCHAR Count;
  UCHAR EventBit; // 8: no event in the byte
  UCHAR Abort;
};

constexpr RxEventEntry rxEventEntry(ULONG ones, ULONG value)
{
  const RxWalk walk = rxWalk(ones, value, 8);
  return {static_cast<UCHAR>(walk.Bits), static_cast<UCHAR>(walk.Count), static_cast<UCHAR>(walk.EventBit),
          static_cast<UCHAR>(walk.Abort)};
}

constexpr auto g_rxEventTable = makeByteTable<RxEventEntry, 7>(rxEventEntry);

// The bits of a byte behind a flag, which start a frame with no ones before them: Width bits of Value at
// (1 << Width) | Value, Width 0 to 7.
constexpr ByteTable<RxEntry, 1> makeRxTailTable()
{
  ByteTable<RxEntry, 1> table{};
  for (ULONG width = 0; width < 8; width++) {
    for (ULONG value = 0; value < (1u << width); value++) {
      table.Row[0][(1u << width) | value] = rxBitsEntry(0, value, width);
    }
  }
  return table;
}

constexpr auto g_rxTailTable = makeRxTailTable();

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
  ULONG i = 0;
  for (; i + 8 <= Length; i += 8) {
    const UCHAR* block = Data + i;
    ULONG head = Fcs ^ (block[0] | (static_cast<ULONG>(block[1]) << 8));
    Fcs = static_cast<USHORT>(g_fcsTable.Row[7][head & 0xFF] ^ g_fcsTable.Row[6][head >> 8] ^
                              g_fcsTable.Row[5][block[2]] ^ g_fcsTable.Row[4][block[3]] ^ g_fcsTable.Row[3][block[4]] ^
                              g_fcsTable.Row[2][block[5]] ^ g_fcsTable.Row[1][block[6]] ^ g_fcsTable.Row[0][block[7]]);
  }
  for (; i < Length; i++) {
    Fcs = fcsUpdate(Fcs, Data[i]);
  }
  return Fcs;
}

CHdlcCodec::CHdlcCodec()
    : m_txBuffer(NULL), m_txSize(0), m_txPosition(0), m_rxBuffer(NULL), m_rxSize(0), m_rxLastLength(0), m_rxLost(0),
      m_txFcs(HdlcFcsInitial), m_txShift(0), m_txBits(0), m_txOnes(0), m_rxOnes(0), m_rxByte(0), m_rxBitPos(0),
      m_rxStored(0), m_rxErrors(0), m_rxHunting(TRUE), m_rxFcsBytes{0, 0}, m_rxFcsCount(0), m_txOverflow(FALSE)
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
    txHandOver();
  }
}

// The full buffer goes to the owner, who gives the next.
VOID CHdlcCodec::txHandOver()
{
  PUCHAR full = m_txBuffer;
  m_txBuffer = NULL;
  m_txPosition = 0;
  signal(HdlcTxBufferReady, full, m_txSize);
  if (!getTxBuffer()) {
    m_txOverflow = TRUE;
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
  m_txFcs = HdlcFcs16(m_txFcs, Data, Length);
  ULONG ones = m_txOnes;
  ULONG shift = m_txShift;
  ULONG bits = m_txBits;
  ULONG i = 0;
  while (i < Length) {
    // Up to 17 bits wait after a byte: while the buffer has room for two more, both are written and kept as far
    // as they are complete, without a branch on how many. The state stays local: the buffer's bytes may alias it.
    PUCHAR buffer = m_txBuffer;
    ULONG position = m_txPosition;
    const bool fast = !m_txOverflow && m_txSize >= 2;
    const ULONG room = fast ? m_txSize - 2 : 0;
    for (; fast && i < Length && position <= room; i++) {
      const UCHAR value = Data[i];
      const TxStuffEntry& entry = g_txStuffTable.Row[ones][value];
      ones = value != 0xFF ? g_txOnesTable.Row[0][value] : entry.Ones;
      shift |= static_cast<ULONG>(entry.Bits) << bits;
      bits += entry.Count;
      buffer[position] = static_cast<UCHAR>(shift);
      buffer[position + 1] = static_cast<UCHAR>(shift >> 8);
      const ULONG complete = bits >> 3;
      position += complete;
      shift >>= complete << 3;
      bits &= 7;
    }
    m_txPosition = position;
    if (fast && position == m_txSize) {
      txHandOver();
    }
    if (i == Length) {
      break;
    }
    // Near the buffer's end (or past an overflow): byte by byte, handing over the full buffer.
    const TxStuffEntry& entry = g_txStuffTable.Row[ones][Data[i]];
    ones = entry.Ones;
    shift |= static_cast<ULONG>(entry.Bits) << bits;
    bits += entry.Count;
    while (bits >= 8) {
      txPutByte(static_cast<UCHAR>(shift));
      shift >>= 8;
      bits -= 8;
    }
    i++;
  }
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
}

VOID CHdlcCodec::rxStoreByte(UCHAR Value)
{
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
    // The FCS over the whole frame at once: the frame's data are in the buffer, its FCS held back here.
    USHORT fcs = HdlcFcsInitial;
    if (length >= 3) {
      fcs = HdlcFcs16(HdlcFcs16(fcs, m_rxBuffer, m_rxStored), m_rxFcsBytes, sizeof(m_rxFcsBytes));
    }
    if (length < 3 || m_rxBitPos != 7 || fcs != HdlcFcsGood) {
      m_rxErrors++;
      if (length >= 3) {
        if (commonMask & DBG_ERROR) {
          dbPrint(dbError, "! rx hdlc error:(outbitpos=%d)(len=%d)(crc=%04x) rxBuffer=%X", m_rxBitPos, length, fcs,
                  static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(m_rxBuffer)));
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

// Bit by bit, for the first Count bits of Value: bytes that hold a flag while hunting, and what follows an abort
// or a second flag in one byte.
VOID CHdlcCodec::rxSlowBits(UCHAR Value, ULONG Count, const UCHAR* Input)
{
  for (ULONG bit = 0; bit < Count; bit++) {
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

// A byte of a frame with a flag or an abort in it: the data bits ahead of the event, the event, and the bits
// behind it, each by table but for a second event in the byte.
VOID CHdlcCodec::rxEventByte(UCHAR Value, const UCHAR* Input)
{
  const RxEventEntry& event = g_rxEventTable.Row[m_rxOnes][Value];
  ULONG bits = m_rxByte | (static_cast<ULONG>(event.Bits) << m_rxBitPos);
  ULONG count = m_rxBitPos + event.Count;
  if (count >= 8) {
    rxStoreByte(static_cast<UCHAR>(bits));
    bits >>= 8;
    count -= 8;
  }
  m_rxByte = static_cast<UCHAR>(bits);
  m_rxBitPos = count;
  const ULONG restWidth = 7 - event.EventBit;
  const UCHAR rest = static_cast<UCHAR>(Value >> (event.EventBit + 1));
  if (event.Abort) {
    m_rxOnes = 7;
    if (!m_rxHunting) {
      rxAbort(Value, Input);
    }
    rxSlowBits(rest, restWidth, Input);
    return;
  }
  // The stored byte may have made the frame too long, and the decoder hunting: the flag ends that all the same.
  rxEndOfFrame();
  const RxEntry& tail = g_rxTailTable.Row[0][(1u << restWidth) | rest];
  if (tail.Special) {
    rxSlowBits(rest, restWidth, Input);
    return;
  }
  m_rxByte = tail.Bits;
  m_rxBitPos = tail.Count;
  m_rxOnes = tail.Ones;
}

// Runs of plain data bytes take a loop on local copies of the state; everything else goes byte by byte.
ULONG CHdlcCodec::rxFastRun(const UCHAR* Data, ULONG Length)
{
  ULONG ones = m_rxOnes;
  ULONG pos = m_rxBitPos;
  ULONG bits = m_rxByte;
  ULONG stored = m_rxStored;
  UCHAR fcs0 = m_rxFcsBytes[0];
  UCHAR fcs1 = m_rxFcsBytes[1];
  PUCHAR buffer = m_rxBuffer;
  // A full buffer leaves the next byte to the byte path, which ends the frame as too long if that byte stores.
  ULONG limit = m_maxFrameLength < m_rxSize ? m_maxFrameLength : m_rxSize;
  ULONG i = 0;
  for (; i < Length && stored < limit; i++) {
    const UCHAR value = Data[i];
    const RxEntry& entry = g_rxTable.Row[ones][value];
    if (entry.Special) {
      break;
    }
    bits |= static_cast<ULONG>(entry.Bits) << pos;
    pos += entry.Count;
    ones = g_topOnesTable.Row[0][value];
    // Without a branch: whether a byte is complete follows the stuffed zeros, which no predictor knows. The slot
    // is written either way (it is inside the buffer), and taken only when the byte is complete.
    const ULONG complete = pos >> 3;
    buffer[stored] = fcs0;
    stored += complete;
    const UCHAR next = static_cast<UCHAR>(bits);
    fcs0 = complete ? fcs1 : fcs0;
    fcs1 = complete ? next : fcs1;
    bits >>= complete << 3;
    pos &= 7;
  }
  m_rxOnes = ones;
  m_rxBitPos = pos;
  m_rxByte = static_cast<UCHAR>(bits);
  m_rxStored = stored;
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
    if (m_rxHunting) {
      rxSlowBits(value, 8, Data + i);
    } else {
      rxEventByte(value, Data + i);
    }
    i++;
  }
}

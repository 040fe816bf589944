// One B-channel of the adapter: the transmit FIFO that the PC fills over USB and the line drains, the receive
// side that the line fills, and the firmware's half of the D6 handshake.
//
// The line is synchronous: every interval of FragmentOctets line octets the FIFO sends that many octets to the
// line (idle fill when it runs dry) and the octets received in the same interval go to the PC as one IN fragment,
// so the PC's rule "each IN fragment of d data bytes drained d bytes" holds exactly.
//
// D6 (the PC's rule is fixed; the firmware's is this model's choice): fragments from the PC with bit 6 set open a
// sync phase; the first fragment without it closes the phase (it is the one the PC accounts "with sync" and then
// waits for). The next IN fragment answers: bit 6 set, and the sync byte is the number of octets of the sync
// phase that the FIFO has sent to the line so far, at most the fragment's data length d. The PC then sets its
// estimate to the sync phase's octets minus the sync byte, which is exact when the phase's data started on the
// line in the answering interval and high (never low) otherwise: the PC may send less than it could, never more.
//
// Receive delay: a real network is synchronous, so the far end's octets arrive exactly as fast as the line sends
// them to the PC. Two simulated adapters run on clocks of their own, and the far end's octets arrive in bursts.
// Octets from the line therefore wait until the receive delay is filled before they go to the PC; the line idles
// in ones meanwhile. Should the queue still run dry, the delay is filled again (an underrun, counted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace kvsim {

class CBChannelModel {
public:
  enum class SyncPhase {
    None,      // no sync requested
    Flagged,   // fragments with bit 6 arriving
    AnswerDue, // the phase is closed; the next IN fragment carries D6
  };
  static const char* SyncPhaseName(SyncPhase phase);

  struct Interval {
    std::vector<uint8_t> Fragment;   // the IN fragment for the PC, header included
    std::vector<uint8_t> LineOctets; // what went to the line, in line order
    uint8_t FifoErrors = 0;
  };

  CBChannelModel(uint8_t channel, uint16_t fifoSize);

  // A firmware that gets D6 wrong: it never answers, or answers with this sync byte (-1: the rule above).
  void SetSyncFaults(bool answer, int syncByte);
  // Octets the line queue holds back before they go to the PC (0: each interval takes what has arrived), and
  // at most how many it holds.
  void SetReceiveDelay(size_t delayOctets, size_t limitOctets);

  void Open(uint8_t mode);
  void Close();
  bool IsOpen() const { return m_open; }
  bool IsTransparent() const;
  uint8_t Channel() const { return m_channel; }

  // A fragment from the PC: [channel | 0x40 when a sync is requested][octets, bit-reversed]. Returns the FIFO
  // error bits it raised.
  uint8_t OnOutFragment(const uint8_t* data, size_t length);
  // Octets from the far end, in line order. Returns the FIFO error bits it raised.
  uint8_t OnLineOctets(const uint8_t* octets, size_t length);
  // One line interval.
  Interval OnInterval();

  size_t FifoLevel() const { return m_txFifo.size(); }
  // HDLC: the FIFO holds less than an interval sends (nothing, too), and the PC's octets in it end inside a frame
  // rather than in or after its flags.
  bool FrameRunsDry() const;
  uint16_t FifoSize() const { return m_fifoSize; }
  SyncPhase Phase() const { return m_phase; }

  // What a test checks: the PC never overran the FIFO, the line never ran dry inside transparent data or inside an
  // HDLC frame.
  uint64_t TxOverruns() const { return m_txOverruns; }
  uint64_t TxUnderruns() const { return m_txUnderruns; }
  uint64_t RxOverruns() const { return m_rxOverruns; }
  // The far end's octets ran out inside a delivery that had begun: the PC got idle ones in their place.
  uint64_t RxUnderruns() const { return m_rxUnderruns; }
  uint64_t SyncAnswers() const { return m_syncAnswers; }
  uint64_t OctetsFromPc() const { return m_octetsFromPc; }

  // Octets from the line waiting for the PC beyond the receive delay, at most this many at 8000 octets/s.
  static constexpr size_t RxQueueLimit = 2048;

private:
  uint8_t txUnderrunBit() const;
  uint8_t txOverrunBit() const;
  uint8_t rxOverrunBit() const;
  void drain(Interval& interval);
  // The PC's octets as they enter the FIFO, bit by bit in line order, as a receiver on the line sees them.
  void trackTail(uint8_t lineOctet);
  // What the line sends after the FIFO's last octet: a flag, or flags and idle.
  void tailBetweenFrames();
  bool tailInFrame() const;

  uint8_t m_channel;
  uint16_t m_fifoSize;
  bool m_open = false;
  uint8_t m_mode = 0;
  bool m_primed = false;        // transparent data have arrived since the open
  std::deque<uint8_t> m_txFifo; // USB order
  std::deque<uint8_t> m_rxLine; // line order
  size_t m_rxDelay = 0;
  size_t m_rxLimit = RxQueueLimit;
  bool m_rxPlaying = false; // the delay was filled: the queue's octets go to the PC

  // Where the FIFO's octets end: bits since the last flag, the run of ones at the end, whether a zero came since
  // the flag, and no frame open since an abort (or the open).
  uint32_t m_tailBits = 0;
  uint32_t m_tailOnes = 0;
  bool m_tailZero = false;
  bool m_tailHunting = true;

  bool m_answerSync = true;
  int m_syncByteOverride = -1;
  SyncPhase m_phase = SyncPhase::None;
  size_t m_preSyncOctets = 0; // octets in the FIFO ahead of the sync phase's data
  size_t m_syncDrained = 0;   // octets of the sync phase already sent to the line

  uint64_t m_txOverruns = 0;
  uint64_t m_txUnderruns = 0;
  uint64_t m_rxOverruns = 0;
  uint64_t m_rxUnderruns = 0;
  uint64_t m_syncAnswers = 0;
  uint64_t m_octetsFromPc = 0;
};

// Bit order between the line and USB: every byte is mirrored.
uint8_t ReverseBits(uint8_t value);

} // namespace kvsim

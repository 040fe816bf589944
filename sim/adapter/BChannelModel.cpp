#include "adapter/BChannelModel.h"

#include <algorithm>

#include "adapter/AdapterSettings.h"

namespace kvsim {

uint8_t ReverseBits(uint8_t value)
{
  uint8_t reversed = 0;
  for (int bit = 0; bit < 8; bit++) {
    if (value & (1u << bit)) {
      reversed = static_cast<uint8_t>(reversed | (0x80u >> bit));
    }
  }
  return reversed;
}

const char* CBChannelModel::SyncPhaseName(SyncPhase phase)
{
  switch (phase) {
  case SyncPhase::None:
    return "None";
  case SyncPhase::Flagged:
    return "Flagged";
  case SyncPhase::AnswerDue:
    return "AnswerDue";
  }
  return "?";
}

CBChannelModel::CBChannelModel(uint8_t channel, uint16_t fifoSize) : m_channel(channel), m_fifoSize(fifoSize) {}

bool CBChannelModel::IsTransparent() const
{
  return m_mode == AdapterModeTransparent;
}

uint8_t CBChannelModel::txUnderrunBit() const
{
  return m_channel == 1 ? FifoB1TxUnderrun : FifoB2TxUnderrun;
}

uint8_t CBChannelModel::txOverrunBit() const
{
  return m_channel == 1 ? FifoB1TxOverrun : FifoB2TxOverrun;
}

uint8_t CBChannelModel::rxOverrunBit() const
{
  return m_channel == 1 ? FifoB1RxOverrun : FifoB2RxOverrun;
}

void CBChannelModel::SetSyncFaults(bool answer, int syncByte)
{
  m_answerSync = answer;
  m_syncByteOverride = syncByte;
}

bool CBChannelModel::FrameRunsDry() const
{
  return m_open && !IsTransparent() && m_txFifo.size() < FragmentOctets && tailInFrame();
}

// A flag is a zero, six ones and a zero; seven ones abort the frame. Bits after the last flag that may still turn
// out to be the next flag (a zero and ones, or ones only: flags may share their zeros) belong to no frame yet;
// any bit before them does. (A PC's fragment that ended within the first bits after a frame's opening flag would
// not be seen as a frame yet; a pump's fragments of at least 8 octets never do.)
void CBChannelModel::trackTail(uint8_t lineOctet)
{
  constexpr uint32_t FlagOnes = 6;
  constexpr uint32_t BitsKept = 64;
  for (int bit = 0; bit < 8; bit++) {
    if ((lineOctet >> bit) & 1u) {
      if (++m_tailOnes > FlagOnes) {
        m_tailHunting = true;
        m_tailOnes = FlagOnes + 1;
      }
    } else if (m_tailOnes == FlagOnes) {
      tailBetweenFrames();
      continue;
    } else {
      m_tailOnes = 0;
      m_tailZero = true;
    }
    m_tailBits = std::min(m_tailBits + 1, BitsKept);
  }
}

void CBChannelModel::tailBetweenFrames()
{
  m_tailHunting = false;
  m_tailBits = 0;
  m_tailOnes = 0;
  m_tailZero = false;
}

bool CBChannelModel::tailInFrame() const
{
  const uint32_t maybeFlag = m_tailOnes + (m_tailZero ? 1 : 0);
  return !m_tailHunting && m_tailBits > maybeFlag;
}

void CBChannelModel::SetReceiveDelay(size_t delayOctets, size_t limitOctets)
{
  m_rxDelay = delayOctets;
  m_rxLimit = std::max(limitOctets, delayOctets);
}

void CBChannelModel::Open(uint8_t mode)
{
  // A re-open starts the channel afresh, as the PC's pump does at its open.
  m_open = true;
  m_mode = mode;
  m_primed = false;
  m_txFifo.clear();
  m_rxLine.clear();
  m_rxPlaying = false;
  m_phase = SyncPhase::None;
  m_preSyncOctets = 0;
  m_syncDrained = 0;
  tailBetweenFrames();
  m_tailHunting = true;
}

void CBChannelModel::Close()
{
  m_open = false;
  m_txFifo.clear();
  m_rxLine.clear();
  m_phase = SyncPhase::None;
}

uint8_t CBChannelModel::OnOutFragment(const uint8_t* data, size_t length)
{
  if (!m_open || length == 0) {
    return 0;
  }
  const bool flagged = (data[0] & 0x40) != 0;
  if (flagged && m_phase != SyncPhase::Flagged) {
    m_phase = SyncPhase::Flagged;
    m_preSyncOctets = m_txFifo.size();
    m_syncDrained = 0;
  } else if (!flagged && m_phase == SyncPhase::Flagged) {
    m_phase = SyncPhase::AnswerDue;
  }

  uint8_t errors = 0;
  size_t octets = length - 1;
  m_octetsFromPc += octets;
  size_t room = m_fifoSize > m_txFifo.size() ? m_fifoSize - m_txFifo.size() : 0;
  if (octets > room) {
    // What does not fit is lost, as in a hardware FIFO.
    m_txOverruns++;
    errors |= txOverrunBit();
    octets = room;
  }
  m_txFifo.insert(m_txFifo.end(), data + 1, data + 1 + octets);
  for (size_t i = 0; i < octets; i++) {
    trackTail(ReverseBits(data[1 + i]));
  }
  if (octets > 0 && IsTransparent()) {
    m_primed = true;
  }
  return errors;
}

uint8_t CBChannelModel::OnLineOctets(const uint8_t* octets, size_t length)
{
  if (!m_open) {
    return 0;
  }
  uint8_t errors = 0;
  m_rxLine.insert(m_rxLine.end(), octets, octets + length);
  if (m_rxLine.size() > m_rxLimit) {
    const auto excess = static_cast<std::ptrdiff_t>(m_rxLine.size() - m_rxLimit);
    m_rxLine.erase(m_rxLine.begin(), m_rxLine.begin() + excess);
    m_rxOverruns++;
    errors |= rxOverrunBit();
  }
  return errors;
}

void CBChannelModel::drain(Interval& interval)
{
  size_t taken = std::min<size_t>(FragmentOctets, m_txFifo.size());
  for (size_t i = 0; i < taken; i++) {
    interval.LineOctets.push_back(ReverseBits(m_txFifo.front()));
    m_txFifo.pop_front();
  }
  size_t pre = std::min(m_preSyncOctets, taken);
  m_preSyncOctets -= pre;
  if (m_phase != SyncPhase::None) {
    m_syncDrained += taken - pre;
  }
  if (taken < FragmentOctets) {
    // HDLC idle is flags; transparent idle is ones, and running dry inside data is an underrun.
    if (IsTransparent() && m_primed) {
      m_txUnderruns++;
      interval.FifoErrors |= txUnderrunBit();
    }
    // The flags of the fill break the HDLC frame under way: the far end sees it aborted.
    if (!IsTransparent() && tailInFrame()) {
      m_txUnderruns++;
    }
    uint8_t fill = IsTransparent() ? 0xFF : 0x7E;
    interval.LineOctets.insert(interval.LineOctets.end(), FragmentOctets - taken, fill);
    // Whatever the PC sends next follows the flags of the fill on the line.
    tailBetweenFrames();
  }
}

CBChannelModel::Interval CBChannelModel::OnInterval()
{
  Interval interval;
  if (!m_open) {
    return interval;
  }
  drain(interval);

  const bool answer = m_phase == SyncPhase::AnswerDue && m_answerSync;
  if (m_phase == SyncPhase::AnswerDue && !m_answerSync) {
    m_phase = SyncPhase::None;
  }
  uint8_t header = m_channel;
  if (answer) {
    header |= 0x40;
  }
  interval.Fragment.push_back(header);
  interval.Fragment.push_back(static_cast<uint8_t>(std::min<size_t>(m_txFifo.size(), 255)));
  if (answer) {
    uint8_t syncByte = static_cast<uint8_t>(std::min<size_t>(m_syncDrained, FragmentOctets));
    if (m_syncByteOverride >= 0) {
      syncByte = static_cast<uint8_t>(m_syncByteOverride);
    }
    interval.Fragment.push_back(syncByte);
    m_phase = SyncPhase::None;
    m_syncAnswers++;
  }
  if (!m_rxPlaying && !m_rxLine.empty() && m_rxLine.size() >= m_rxDelay) {
    m_rxPlaying = true;
  }
  for (uint32_t i = 0; i < FragmentOctets; i++) {
    uint8_t octet = 0xFF; // the far end sent nothing (or the delay is filling): the line idles in ones
    if (m_rxPlaying && !m_rxLine.empty()) {
      octet = m_rxLine.front();
      m_rxLine.pop_front();
    } else if (m_rxPlaying) {
      m_rxUnderruns++;
      m_rxPlaying = false;
    }
    interval.Fragment.push_back(ReverseBits(octet));
  }
  return interval;
}

} // namespace kvsim

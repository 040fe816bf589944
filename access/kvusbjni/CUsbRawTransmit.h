// The bridge's side of one Java channel object: the kvapi channel, the counts of writes sent and handed back, and
// the ring of received blocks that the Java side polls.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <kvapi.h>

class CUsbRawTransmit {
public:
  static constexpr ULONG kRingFactor = 3;
  static constexpr ULONG kNameSize = 128;

  // 0 when the ring cannot be had for queueSize (not positive, or too large).
  static ULONG ringSizeFor(int queueSize);

  explicit CUsbRawTransmit(ULONG ringSize);
  ~CUsbRawTransmit();
  CUsbRawTransmit(const CUsbRawTransmit&) = delete;
  CUsbRawTransmit& operator=(const CUsbRawTransmit&) = delete;

  // kvapi's channel callback, with the record as its user data; on kvapi's I/O thread.
  static void channelCallback(void* userData, int event, int channelId, void* data, SIZE_T length);

  // Stores a copy of the block; dropped when the ring is full, empty or the copy cannot be had.
  void storeBlock(const UCHAR* data, ULONG length);
  // The next block's payload (behind the header); false when the ring is empty.
  bool takeBlock(std::vector<UCHAR>* payload);
  bool blockAvailable();
  // A write kvapi took, and one it handed back (its buffer freed here).
  void writeSent() { m_Sent.fetch_add(1); }
  void writeDone(void* buffer);
  ULONG outstandingWrites() const { return m_Sent.load() - m_Completed.load(); }

  HANDLE channel = nullptr;
  ULONG headerSize = 0;
  ULONG maxTransferSize = 0;
  char deviceName[kNameSize] = {};

private:
  std::atomic<ULONG> m_Sent{0};
  std::atomic<ULONG> m_Completed{0};
  ULONG m_ReadIndex = 0;
  ULONG m_WriteIndex = 0;
  const ULONG m_RingSize;
  std::vector<int> m_Sizes;
  std::vector<UCHAR*> m_Blocks;
  CRITICAL_SECTION m_Lock;
};

/*
 * Holds received blocks between kvapi's I/O thread, which stores them through channelCallback, and
 * the polling side, which takes them. The ring is empty when both indexes are equal, so one slot
 * always stays free; each filled slot owns its heap copy. Finished writes come through the same
 * callback, which counts them and frees their buffers.
 */
#include "CUsbRawTransmit.h"

#include <string.h>

#include <new>

namespace {

// The largest queue whose ring (3 slots a block) is still allocated.
constexpr int kMaxQueueSize = 1 << 20;

} // namespace

ULONG CUsbRawTransmit::ringSizeFor(int queueSize)
{
  if (queueSize <= 0 || queueSize > kMaxQueueSize) {
    return 0;
  }
  // A queue of 4 gives 12 slots, room for 11 blocks.
  return kRingFactor * static_cast<ULONG>(queueSize);
}

CUsbRawTransmit::CUsbRawTransmit(ULONG ringSize)
    : m_RingSize(ringSize), m_Sizes(ringSize, 0), m_Blocks(ringSize, nullptr)
{
  InitializeCriticalSection(&m_Lock);
}

CUsbRawTransmit::~CUsbRawTransmit()
{
  for (UCHAR* block : m_Blocks) {
    delete[] block;
  }
  DeleteCriticalSection(&m_Lock);
}

void CUsbRawTransmit::channelCallback(void* userData, int event, int, void* data, SIZE_T length)
{
  auto* record = static_cast<CUsbRawTransmit*>(userData);
  if (event == KV_EVENT_DATA) {
    record->storeBlock(static_cast<const UCHAR*>(data), static_cast<ULONG>(length));
  } else if (event == KV_EVENT_WRITE_DONE) {
    record->writeDone(data);
  }
}

void CUsbRawTransmit::storeBlock(const UCHAR* data, ULONG length)
{
  if (m_RingSize == 0 || length == 0) {
    return;
  }
  // Allocated and copied before the lock is taken, so takeBlock waits only for the index update.
  auto* copy = new (std::nothrow) UCHAR[length];
  if (copy == nullptr) {
    return;
  }
  memcpy(copy, data, length);
  EnterCriticalSection(&m_Lock);
  const ULONG next = m_WriteIndex + 1 == m_RingSize ? 0 : m_WriteIndex + 1;
  // Advancing onto the read index would make a full ring look empty, so the new block is dropped
  // and the older ones stay.
  if (next == m_ReadIndex) {
    LeaveCriticalSection(&m_Lock);
    delete[] copy;
    return;
  }
  m_Sizes[m_WriteIndex] = static_cast<int>(length);
  m_Blocks[m_WriteIndex] = copy;
  m_WriteIndex = next;
  LeaveCriticalSection(&m_Lock);
}

bool CUsbRawTransmit::takeBlock(std::vector<UCHAR>* payload)
{
  EnterCriticalSection(&m_Lock);
  if (m_ReadIndex == m_WriteIndex) {
    LeaveCriticalSection(&m_Lock);
    return false;
  }
  UCHAR* block = m_Blocks[m_ReadIndex];
  const ULONG size = static_cast<ULONG>(m_Sizes[m_ReadIndex]);
  // The slot gives up ownership, or the destructor would free the block a second time.
  m_Blocks[m_ReadIndex] = nullptr;
  m_Sizes[m_ReadIndex] = 0;
  m_ReadIndex = m_ReadIndex + 1 == m_RingSize ? 0 : m_ReadIndex + 1;
  LeaveCriticalSection(&m_Lock);
  // A block shorter than the header has no payload.
  if (size > headerSize) {
    // With a header of 8, a 72-byte block yields 64 bytes.
    payload->assign(block + headerSize, block + size);
  } else {
    payload->clear();
  }
  delete[] block;
  return true;
}

bool CUsbRawTransmit::blockAvailable()
{
  EnterCriticalSection(&m_Lock);
  const bool available = m_ReadIndex != m_WriteIndex;
  LeaveCriticalSection(&m_Lock);
  return available;
}

void CUsbRawTransmit::writeDone(void* buffer)
{
  m_Completed.fetch_add(1);
  delete[] static_cast<UCHAR*>(buffer);
}

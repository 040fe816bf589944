#include "CNdisRequestNode.h"

#include <new>

#include "KvmpaTrace.h"

CNdisRequestNode::CNdisRequestNode()
    : m_packet(nullptr), m_buffer(nullptr), m_bufferSize(0), m_data(nullptr), m_dataLength(0), m_headroom(0),
      m_bufferPool(nullptr), m_packetPool(nullptr)
{
}

CNdisRequestNode::~CNdisRequestNode()
{
  cleanup();
}

void CNdisRequestNode::cleanup()
{
  delete[] m_data;
  m_data = nullptr;
  if (m_buffer != nullptr) {
    IoFreeMdl(m_buffer);
    m_buffer = nullptr;
  }
}

NDIS_STATUS CNdisRequestNode::allocData(ULONG size, ULONG headroom)
{
  m_bufferSize = size;
  m_headroom = headroom;
  if (size == 0) {
    return NDIS_STATUS_SUCCESS;
  }
  m_data = new (std::nothrow) UCHAR[size];
  return m_data != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

NDIS_STATUS CNdisRequestNode::initPacket(ULONG size, NDIS_HANDLE packetPool, NDIS_HANDLE bufferPool, ULONG headroom)
{
  m_packetPool = packetPool;
  m_bufferPool = bufferPool;
  NDIS_STATUS status = allocData(size, headroom);
  if (status != NDIS_STATUS_SUCCESS) {
    return status;
  }
  NdisAllocatePacket(&status, &m_packet, packetPool);
  if (status != NDIS_STATUS_SUCCESS) {
    MPTRACE(MP_ERROR, dbError, "! NdisAllocatePacket() for pool %p failed %X (ndis packet %p)", packetPool, status,
            m_packet);
    m_packet = nullptr;
    return status;
  }
  NdisAllocateBuffer(&status, &m_buffer, bufferPool, m_data, size);
  if (status != NDIS_STATUS_SUCCESS) {
    dbPrint(dbError, "! NdisAllocateBuffer failed %X", status);
    m_buffer = nullptr;
  }
  return status;
}

bool CNdisRequestNode::copyFromPacket(PNDIS_PACKET packet)
{
  m_packet = packet;
  m_dataLength = 0;
  UINT bufferCount = 0;
  UINT totalLength = 0;
  PNDIS_BUFFER buffer = nullptr;
  NdisQueryPacket(packet, nullptr, &bufferCount, &buffer, &totalLength);
  if (bufferCount == 0 || totalLength == 0) {
    return true;
  }
  if (totalLength > m_bufferSize - m_headroom) {
    return false;
  }
  ULONG copied = 0;
  for (; buffer != nullptr; NdisGetNextBuffer(buffer, &buffer)) {
    PVOID address = nullptr;
    UINT length = 0;
    NdisQueryBufferSafe(buffer, &address, &length, NormalPagePriority);
    if (length == 0) {
      continue;
    }
    if (address == nullptr || copied + length > m_bufferSize - m_headroom) {
      return false;
    }
    RtlCopyMemory(m_data + m_headroom + copied, address, length);
    copied += length;
  }
  m_dataLength = copied;
  return true;
}

NDIS_STATUS CNdisRequestNode::registerPacket(const void* data, ULONG length, CNdisMiniPortVC* vc)
{
  if (length > m_bufferSize) {
    MPTRACE(MP_ERROR, dbError, "! registerPacket(), data size too large (%d:%d)", length, m_bufferSize);
    return NDIS_STATUS_FAILURE;
  }
  NdisReinitializePacket(m_packet);
  RtlCopyMemory(m_data + m_headroom, data, length);
  m_dataLength = length;
  NdisAdjustBufferLength(m_buffer, length);
  NDIS_SET_PACKET_HEADER_SIZE(m_packet, 14);
  NdisChainBufferAtFront(m_packet, m_buffer);
  *reinterpret_cast<CNdisMiniPortVC**>(m_packet->MiniportReserved) = vc;
  // NDIS copies the data during the indication and gives the packet back at once.
  NDIS_SET_PACKET_STATUS(m_packet, NDIS_STATUS_RESOURCES);
  return NDIS_STATUS_SUCCESS;
}

void CNdisRequestNode::releaseBuffer()
{
  if (m_buffer != nullptr && m_bufferPool != nullptr) {
    NdisFreeBuffer(m_buffer);
    m_buffer = nullptr;
  }
}

void CNdisRequestNode::freePacket()
{
  if (m_packet != nullptr && m_packetPool != nullptr) {
    NdisFreePacket(m_packet);
  }
  m_packet = nullptr;
}

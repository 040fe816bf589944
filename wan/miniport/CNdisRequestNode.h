// One block of B-channel data between NDIS and the line: a transmit node holds a flat copy of a sent packet, a
// receive node owns a packet and a buffer describing its data so that received data can be indicated.
#pragma once

#include <ndis.h>

#include "CDoubleList.h"

class CNdisMiniPortVC;

class CNdisRequestNode final : public CDoubleListNode {
public:
  CNdisRequestNode();
  ~CNdisRequestNode();

  CNdisRequestNode(const CNdisRequestNode&) = delete;
  CNdisRequestNode& operator=(const CNdisRequestNode&) = delete;

  // Frees the data buffer and the NDIS buffer; the packet goes back with the VC's packet pool.
  void cleanup() override;

  NDIS_STATUS allocData(ULONG size, ULONG headroom);
  NDIS_STATUS initPacket(ULONG size, NDIS_HANDLE packetPool, NDIS_HANDLE bufferPool, ULONG headroom);
  // Copies the packet's buffer chain flat into the node; false, with nothing copied, when it does not fit.
  bool copyFromPacket(PNDIS_PACKET packet);
  NDIS_STATUS registerPacket(const void* data, ULONG length, CNdisMiniPortVC* vc);
  void releaseBuffer();
  // Gives the receive node's packet back to its pool.
  void freePacket();

  ULONG getLength() const { return m_dataLength + m_headroom; }
  PUCHAR getData() const { return m_data; }
  PNDIS_PACKET packet() const { return m_packet; }
  // The one-entry packet array that NdisMCoIndicateReceivePacket takes.
  PPNDIS_PACKET packetArray() { return &m_packet; }

private:
  PNDIS_PACKET m_packet;
  PNDIS_BUFFER m_buffer;
  ULONG m_bufferSize;
  PUCHAR m_data;
  ULONG m_dataLength;
  ULONG m_headroom;
  NDIS_HANDLE m_bufferPool;
  NDIS_HANDLE m_packetPool;
};

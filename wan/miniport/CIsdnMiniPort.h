// The ISDN adapter: a CoWAN adapter of one 64 kbit/s B-channel frame size.
#pragma once

#include "CNdisMiniPort.h"

class CIsdnMiniPort : public CNdisMiniPort {
public:
  ULONG maxFrameSize() override { return 2034; }
  ULONG maxTotalSize() override { return 2048; }
  ULONG maxLookahead() override { return 2048; }
  ULONG maxSendPackets() override { return 6; }
  NDIS_MEDIUM mediumSupported() override { return NdisMediumCoWan; }
  NDIS_MEDIUM mediumInUse() override { return NdisMediumCoWan; }
  // In units of 100 bit/s.
  ULONG linkSpeed() override { return 640; }
  ULONG transmitBufferSpace() override { return 12288; }
  ULONG receiveBufferSpace() override { return 12288; }
  ULONG maxDataSize() override { return 2048; }
  ULONG packetFilter() override { return 0; }
};

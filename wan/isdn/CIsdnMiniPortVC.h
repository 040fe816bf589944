// The ISDN virtual circuit: the NDIS VC whose line is one connection of the isdn connection API. Each VC owns one
// isdn instance (its own CAPI application) with one handle on it, opened at its first call or listen.
#pragma once

#include "CCapiTracer.h"
#include "CNdisMiniPortVC.h"
#include "IsdnApi.h"

class CIsdnMiniPortVC final : public CNdisMiniPortVC {
public:
  CIsdnMiniPortVC();
  ~CIsdnMiniPortVC() override;

  void release() override;
  void setAdapterHandle(NDIS_HANDLE) override {}
  NDIS_STATUS netTransmitData(PUCHAR data, ULONG length) override;
  NDIS_STATUS netConnect(const char* dialString, const char* subaddress, const void* x25) override;
  NDIS_STATUS netListen() override;
  NDIS_STATUS netStopListen() override;
  NDIS_STATUS netDisconnect() override;
  NDIS_STATUS netAcceptCall() override;
  NDIS_STATUS netRejectCall() override;
  // No path of the system chooses another media mode; the line keeps its PPP profile.
  NDIS_STATUS netSetMediaMode(ULONG) override { return NDIS_STATUS_NOT_SUPPORTED; }
  ULONG netDataSize() override { return DataSize; }
  ULONG netPacketCount() override { return PacketCount; }
  NDIS_STATUS netConfirmReceive() override;
  void netWaitIdle() override;
  PVOID netEnterExclusive() override;
  void netLeaveExclusive(PVOID entered) override;

  static constexpr ULONG DataSize = 2048;
  static constexpr ULONG PacketCount = 8;
  static constexpr ULONG IncomingNumberSize = 41;

private:
  NDIS_STATUS openConnection();
  void closeConnection();
  static VOID NTAPI releaseWork(PNDIS_WORK_ITEM workItem, PVOID context);
  static ULONG_PTR isdnEvent(PVOID context, ULONG event, CCapiMessageHandler* handle, ULONG_PTR a, ULONG_PTR b,
                             ULONG_PTR c, ULONG_PTR d);
  ULONG_PTR onIsdnEvent(ULONG event, ULONG_PTR a, ULONG_PTR b);
  void traceCapiMessage(const UCHAR* message);
  static void copyNumber(char* destination, const char* source);

  PVOID m_isdnInstance;
  PVOID m_isdnHandle;
  ULONG m_controller;
  ULONG m_bufferSize;
  ULONG m_reopen;
  ULONG m_infoMask;
  ULONG m_cipValue;
  ULONG m_cipMask;
  USHORT m_b1Protocol;
  USHORT m_b2Protocol;
  USHORT m_b3Protocol;
  CCapiTracer m_tracer;
  char m_incomingCalled[IncomingNumberSize];
  char m_incomingCalling[IncomingNumberSize];
  // Line events running on this VC; a release inside one is deferred.
  volatile LONG m_eventDepth;
  NDIS_WORK_ITEM m_releaseWork;
};

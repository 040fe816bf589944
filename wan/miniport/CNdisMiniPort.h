// The adapter of kvmpa's NDIS miniport: initialisation and halt, request dispatch and the adapter's OIDs. The
// ISDN adapter (CIsdnMiniPort) supplies the sizes, medium and speed.
#pragma once

#include <ndis.h>
#include <ndiswan.h>

class CNdisConfiguration;
class CNdisControlDevice;
class CNdisMiniPortVC;

class CNdisMiniPort {
public:
  CNdisMiniPort();
  virtual ~CNdisMiniPort();

  CNdisMiniPort(const CNdisMiniPort&) = delete;
  CNdisMiniPort& operator=(const CNdisMiniPort&) = delete;

  virtual NDIS_STATUS startHardware() { return NDIS_STATUS_SUCCESS; }
  virtual NDIS_STATUS init(PUINT selectedMediumIndex, PNDIS_MEDIUM mediumArray, UINT mediumArraySize,
                           NDIS_HANDLE adapterHandle, CNdisConfiguration& configuration, NDIS_HANDLE wrapperHandle);
  virtual void shutDown() { stopHardware(); }
  virtual void stopHardware() {}
  virtual void returnPacket(PNDIS_PACKET packet);
  virtual void halt();
  virtual NDIS_STATUS reset() { return NDIS_STATUS_SUCCESS; }
  virtual NDIS_STATUS coRequest(CNdisMiniPortVC* vc, PNDIS_REQUEST request);
  virtual void cancelSendPackets(PVOID cancelId);
  virtual void hookAfterCancel() {}
  virtual void pnpEventNotify(NDIS_DEVICE_PNP_EVENT event);
  virtual NDIS_STATUS queryStatistics(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesWritten,
                                      PULONG bytesNeeded);
  virtual NDIS_STATUS setInformation(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesRead, PULONG bytesNeeded);
  virtual NDIS_STATUS queryInformation(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesWritten,
                                       PULONG bytesNeeded);
  virtual void hookBeforeMedium() {}
  virtual NDIS_STATUS selectMedium(PUINT selectedMediumIndex, PNDIS_MEDIUM mediumArray, UINT mediumArraySize);
  virtual const NDIS_OID* supportedList(PULONG count);
  virtual NDIS_STATUS supportedGuids(PVOID buffer, ULONG length, PULONG bytesWritten);
  virtual ULONG maxFrameSize() = 0;
  virtual ULONG maxTotalSize() = 0;
  virtual ULONG maxLookahead() = 0;
  virtual ULONG maxSendPackets() = 0;
  virtual NDIS_MEDIUM mediumSupported() = 0;
  virtual NDIS_MEDIUM mediumInUse() = 0;
  virtual ULONG linkSpeed() = 0;
  virtual ULONG transmitBufferSpace() = 0;
  virtual ULONG receiveBufferSpace() = 0;
  virtual ULONG maxDataSize() = 0;
  virtual ULONG packetFilter() = 0;
  virtual ULONG protocolOptions() { return 0; }
  virtual NDIS_STATUS setLookahead(ULONG value);
  virtual NDIS_STATUS setPacketFilter(ULONG value);
  virtual NDIS_STATUS registerControlDevice(NDIS_HANDLE wrapperHandle);
  virtual void setPower(ULONG state) { (void)state; }
  virtual NDIS_STATUS queryPower() { return NDIS_STATUS_SUCCESS; }
  virtual void onTimer() {}
  virtual NDIS_INTERFACE_TYPE adapterType() { return NdisInterfaceInternal; }
  virtual ULONG attributeFlags() { return NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT | NDIS_ATTRIBUTE_DESERIALIZE; }
  virtual NDIS_STATUS readParameters(CNdisConfiguration& configuration);

  NDIS_HANDLE adapterHandle() const { return m_adapterHandle; }
  NDIS_HARDWARE_STATUS hardwareStatus() const { return m_hardwareStatus; }

  static constexpr UINT CheckForHangSeconds = 60;

private:
  NDIS_STATUS registerAddressFamily();

  NDIS_HANDLE m_adapterHandle;
  // Nothing sets it: the 802.3 address OIDs answer six zero bytes.
  UCHAR m_address[6];
  NDIS_HARDWARE_STATUS m_hardwareStatus;
  NDIS_MEDIA_STATE m_mediaConnectStatus;
  ULONG m_currentLookahead;
  ULONG m_currentPacketFilter;
  CNdisControlDevice* m_controlDevice;
  NDIS_PNP_CAPABILITIES m_pnpCapabilities;
  NDIS_CO_LINK_SPEED m_linkSpeed;
};

// The adapter factory of the ISDN binding; NULL when memory is short.
CNdisMiniPort* newIsdnMiniPort();

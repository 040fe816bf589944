#include "CNdisMiniPort.h"

#include "CCallManager.h"
#include "CNdisConfiguration.h"
#include "CNdisControlDevice.h"
#include "CNdisMiniPortVC.h"
#include "CVcWork.h"
#include "KvmpaGlobals.h"
#include "KvmpaTrace.h"
#include "OidAnswer.h"

namespace {

// Answered in this order, duplicates included; OID_WAN_CURRENT_ADDRESS is listed and answered by nobody.
const NDIS_OID SupportedOids[] = {OID_GEN_LINK_SPEED,
                                  OID_GEN_MEDIA_CONNECT_STATUS,
                                  OID_GEN_CO_MINIMUM_LINK_SPEED,
                                  OID_GEN_SUPPORTED_GUIDS,
                                  OID_GEN_CO_XMIT_PDUS_OK,
                                  OID_GEN_CO_RCV_PDUS_OK,
                                  OID_GEN_CO_XMIT_PDUS_ERROR,
                                  OID_GEN_CO_RCV_PDUS_ERROR,
                                  OID_GEN_CO_RCV_PDUS_NO_BUFFER,
                                  OID_GEN_CO_RCV_CRC_ERROR,
                                  OID_GEN_CO_BYTES_XMIT,
                                  OID_GEN_CO_BYTES_RCV,
                                  OID_WAN_CO_SET_LINK_INFO,
                                  OID_WAN_CO_GET_LINK_INFO,
                                  OID_WAN_CO_GET_STATS_INFO,
                                  OID_WAN_CO_GET_COMP_INFO,
                                  OID_WAN_CO_GET_INFO,
                                  OID_WAN_CO_SET_COMP_INFO,
                                  OID_GEN_SUPPORTED_LIST,
                                  OID_GEN_MEDIA_SUPPORTED,
                                  OID_GEN_HARDWARE_STATUS,
                                  OID_GEN_MEDIA_IN_USE,
                                  OID_GEN_MAXIMUM_LOOKAHEAD,
                                  OID_GEN_MAXIMUM_FRAME_SIZE,
                                  OID_GEN_LINK_SPEED,
                                  OID_GEN_TRANSMIT_BUFFER_SPACE,
                                  OID_GEN_RECEIVE_BUFFER_SPACE,
                                  OID_GEN_TRANSMIT_BLOCK_SIZE,
                                  OID_GEN_RECEIVE_BLOCK_SIZE,
                                  OID_GEN_VENDOR_ID,
                                  OID_GEN_VENDOR_DESCRIPTION,
                                  OID_GEN_CURRENT_PACKET_FILTER,
                                  OID_GEN_CURRENT_LOOKAHEAD,
                                  OID_GEN_DRIVER_VERSION,
                                  OID_GEN_MAXIMUM_TOTAL_SIZE,
                                  OID_GEN_PROTOCOL_OPTIONS,
                                  OID_GEN_MAC_OPTIONS,
                                  OID_GEN_MEDIA_CONNECT_STATUS,
                                  OID_GEN_MAXIMUM_SEND_PACKETS,
                                  OID_GEN_VENDOR_DRIVER_VERSION,
                                  OID_GEN_SUPPORTED_GUIDS,
                                  OID_GEN_XMIT_OK,
                                  OID_GEN_RCV_OK,
                                  OID_GEN_XMIT_ERROR,
                                  OID_GEN_RCV_ERROR,
                                  OID_GEN_RCV_NO_BUFFER,
                                  OID_PNP_CAPABILITIES,
                                  OID_PNP_SET_POWER,
                                  OID_PNP_QUERY_POWER,
                                  OID_WAN_CURRENT_ADDRESS,
                                  OID_WAN_MEDIUM_SUBTYPE,
                                  OID_WAN_GET_INFO};
static_assert(sizeof(SupportedOids) == 208, "52 OIDs");

constexpr UCHAR VendorId[4] = {'N', 'P', 'L', 'T'};
constexpr char VendorDescription[] = "Nplt's NDIS Driver";
constexpr USHORT DriverVersion = 0x0100;
constexpr ULONG MacOptions =
    NDIS_MAC_OPTION_RECEIVE_SERIALIZED | NDIS_MAC_OPTION_TRANSFERS_NOT_PEND | NDIS_MAC_OPTION_NO_LOOPBACK;
constexpr ULONG WanMaxFrameSize = 2048;
constexpr ULONG WanMaxTransmit = 8;
constexpr ULONG WanEndpoints = 2;
constexpr ULONG WanCoMaxSendWindow = 6;

} // namespace

CNdisMiniPort::CNdisMiniPort()
    : m_adapterHandle(nullptr), m_address{}, m_hardwareStatus(NdisHardwareStatusReady),
      m_mediaConnectStatus(NdisMediaStateConnected), m_currentLookahead(0), m_currentPacketFilter(0),
      m_controlDevice(nullptr), m_pnpCapabilities{}, m_linkSpeed{}
{
}

CNdisMiniPort::~CNdisMiniPort()
{
  delete m_controlDevice;
}

NDIS_STATUS CNdisMiniPort::init(PUINT selectedMediumIndex, PNDIS_MEDIUM mediumArray, UINT mediumArraySize,
                                NDIS_HANDLE adapterHandle, CNdisConfiguration& configuration, NDIS_HANDLE wrapperHandle)
{
  MPTRACE(MP_INIT, dbInfo, "CNdisMiniPort::init(), ndis handle %p", adapterHandle);
  m_adapterHandle = adapterHandle;
  m_mediaConnectStatus = NdisMediaStateDisconnected;
  m_hardwareStatus = NdisHardwareStatusInitializing;
  NDIS_STATUS status = selectMedium(selectedMediumIndex, mediumArray, mediumArraySize);
  if (status != NDIS_STATUS_SUCCESS) {
    return status;
  }
  status = readParameters(configuration);
  if (status != NDIS_STATUS_SUCCESS) {
    MPTRACE(MP_ERROR, dbError, "! cannot read all needed param from registry");
  } else {
    status = startHardware();
  }
  // A failed parameter read or start fails the init: the adapter never runs half set up.
  if (status != NDIS_STATUS_SUCCESS) {
    m_hardwareStatus = NdisHardwareStatusNotReady;
    MPTRACE(MP_INIT, dbInfo, "CNdisMiniPort::init() exit %X", status);
    return status;
  }
  MPTRACE(MP_INIT, dbInfo, "call NdisMSetAttributes with options %X", attributeFlags());
  NdisMSetAttributesEx(adapterHandle, this, CheckForHangSeconds, attributeFlags(), adapterType());
  registerControlDevice(wrapperHandle);
  m_hardwareStatus = NdisHardwareStatusReady;
  status = registerAddressFamily();
  MPTRACE(MP_INIT, dbInfo, "CNdisMiniPort::init() exit %X", status);
  return status;
}

NDIS_STATUS CNdisMiniPort::registerAddressFamily()
{
  CO_ADDRESS_FAMILY family = {CO_ADDRESS_FAMILY_TAPI_PROXY, 5, 1};
  NDIS_CALL_MANAGER_CHARACTERISTICS characteristics = CCallManager::characteristics();
  NDIS_STATUS status =
      NdisMCmRegisterAddressFamily(m_adapterHandle, &family, &characteristics, sizeof(characteristics));
  MPTRACE(MP_INIT, dbInfo, "NdisMCmRegisterAddressFamily() returns %X", status);
  return status;
}

NDIS_STATUS CNdisMiniPort::selectMedium(PUINT selectedMediumIndex, PNDIS_MEDIUM mediumArray, UINT mediumArraySize)
{
  MPTRACE(MP_INIT, dbInfo, " - check for medium %d, array size = %d", mediumSupported(), mediumArraySize);
  for (UINT index = 0; index < mediumArraySize; index++) {
    if (mediumArray[index] == mediumSupported()) {
      MPTRACE(MP_INIT, dbInfo, "found supported media at index %d", index);
      *selectedMediumIndex = index;
      return NDIS_STATUS_SUCCESS;
    }
  }
  MPTRACE(MP_INIT, dbInfo, " ! unsupported medium type");
  return NDIS_STATUS_UNSUPPORTED_MEDIA;
}

NDIS_STATUS CNdisMiniPort::readParameters(CNdisConfiguration&)
{
  return NDIS_STATUS_SUCCESS;
}

void CNdisMiniPort::returnPacket(PNDIS_PACKET packet)
{
  auto* vc = *reinterpret_cast<CNdisMiniPortVC**>(packet->MiniportReserved);
  if (vc != nullptr) {
    vc->onReturnPacket(packet, m_adapterHandle);
  }
}

void CNdisMiniPort::halt()
{
  MPTRACE(MP_HALT, dbInfo, "CNdisMiniPort::halt()");
  delete m_controlDevice;
  m_controlDevice = nullptr;
  g_vcWork.waitIdle();
  if (CCallManager* callManager = openCallManager()) {
    MPTRACE(MP_HALT, dbInfo, "delete address family");
    setOpenCallManager(nullptr);
    delete callManager;
  }
  MPTRACE(MP_HALT, dbInfo, "CNdisMiniPort::halt(), exit");
  delete this;
}

NDIS_STATUS CNdisMiniPort::coRequest(CNdisMiniPortVC* vc, PNDIS_REQUEST request)
{
  if (vc != nullptr) {
    return vc->coRequest(request);
  }
  return dispatchRequest(*this, request);
}

void CNdisMiniPort::cancelSendPackets(PVOID cancelId)
{
  MPTRACE(MP_LIFETIME, dbInfo, "Cancel Send Packet %X", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(cancelId)));
}

void CNdisMiniPort::pnpEventNotify(NDIS_DEVICE_PNP_EVENT event)
{
  MPTRACE(MP_LIFETIME, dbInfo, "PNP Notify event %X", event);
}

const NDIS_OID* CNdisMiniPort::supportedList(PULONG count)
{
  *count = ARRAYSIZE(SupportedOids);
  return SupportedOids;
}

NDIS_STATUS CNdisMiniPort::supportedGuids(PVOID, ULONG, PULONG bytesWritten)
{
  *bytesWritten = 0;
  return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS CNdisMiniPort::setLookahead(ULONG value)
{
  m_currentLookahead = value;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS CNdisMiniPort::setPacketFilter(ULONG value)
{
  m_currentPacketFilter = value;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS CNdisMiniPort::registerControlDevice(NDIS_HANDLE wrapperHandle)
{
  m_controlDevice = new CNdisControlDevice();
  if (m_controlDevice == nullptr) {
    return NDIS_STATUS_RESOURCES;
  }
  return m_controlDevice->registerDevice(wrapperHandle, u"\\Device\\NdisControlInterface",
                                         u"\\DosDevices\\NdisControlInterface");
}

NDIS_STATUS CNdisMiniPort::queryInformation(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesWritten,
                                            PULONG bytesNeeded)
{
  switch (oid) {
  case OID_GEN_SUPPORTED_LIST: {
    MPTRACE(MP_OID, dbInfo, "OID_GEN_SUPPORTED_LIST");
    ULONG count = 0;
    const NDIS_OID* list = supportedList(&count);
    ULONG size = count * sizeof(NDIS_OID);
    if (length < size) {
      *bytesNeeded = size;
      MPTRACE(MP_OID, dbInfo, " buffer too small %d , needed %d", length, size);
      return NDIS_STATUS_INVALID_LENGTH;
    }
    RtlCopyMemory(buffer, list, size);
    *bytesWritten = size;
    return NDIS_STATUS_SUCCESS;
  }
  case OID_GEN_HARDWARE_STATUS:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_HARDWARE_STATUS");
    return answerOid(m_hardwareStatus, buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_MEDIA_SUPPORTED:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_MEDIA_SUPPORTED (get %u)", mediumSupported());
    return answerOid(mediumSupported(), buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_MEDIA_IN_USE:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_MEDIA_IN_USE (get %u)", mediumInUse());
    return answerOid(mediumInUse(), buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_MAXIMUM_LOOKAHEAD:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_MAXIMUM_LOOKAHEAD (get %u)", maxLookahead());
    return answerOid(maxLookahead(), buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_MAXIMUM_FRAME_SIZE:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_MAXIMUM_FRAME_SIZE (get %u)", maxFrameSize());
    return answerOid(maxFrameSize(), buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_CO_LINK_SPEED:
  case OID_GEN_CO_MINIMUM_LINK_SPEED:
    m_linkSpeed.Outbound = m_linkSpeed.Inbound = linkSpeed();
    MPTRACE(MP_OID, dbInfo,
            oid == OID_GEN_CO_LINK_SPEED ? "OID_GEN_CO_LINK_SPEED (%d)" : "OID_GEN_CO_MINIMUM_LINK_SPEED (%d)",
            linkSpeed());
    return answerOid(&m_linkSpeed, sizeof(m_linkSpeed), buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_TRANSMIT_BUFFER_SPACE:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_TRANSMIT_BUFFER_SPACE (get %u)", transmitBufferSpace());
    return answerOid(transmitBufferSpace(), buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_RECEIVE_BUFFER_SPACE:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_RECEIVE_BUFFER_SPACE (get %u)", receiveBufferSpace());
    return answerOid(receiveBufferSpace(), buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_VENDOR_ID:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_VENDOR_ID");
    return answerOid(VendorId, sizeof(VendorId), buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_VENDOR_DESCRIPTION:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_VENDOR_DESCRIPTION");
    return answerOid(VendorDescription, sizeof(VendorDescription), buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_CURRENT_PACKET_FILTER:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_CURRENT_PACKET_FILTER (get %u)", packetFilter());
    return answerOid(packetFilter(), buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_DRIVER_VERSION:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_DRIVER_VERSION (1.0)");
    return answerOid(&DriverVersion, sizeof(DriverVersion), buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_VENDOR_DRIVER_VERSION:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_VENDOR_DRIVER_VERSION (1.0)");
    return answerOid(&DriverVersion, sizeof(DriverVersion), buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_MAXIMUM_TOTAL_SIZE:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_MAXIMUM_TOTAL_SIZE (get %u)", maxTotalSize());
    return answerOid(maxTotalSize(), buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_PROTOCOL_OPTIONS:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_PROTOCOL_OPTIONS (get %X)", protocolOptions());
    return answerOid(protocolOptions(), buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_MAC_OPTIONS:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_MAC_OPTIONS (get %.2X)", MacOptions);
    return answerOid(MacOptions, buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_MEDIA_CONNECT_STATUS:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_MEDIA_CONNECT_STATUS (get %u)", m_mediaConnectStatus);
    return answerOid(m_mediaConnectStatus, buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_MAXIMUM_SEND_PACKETS:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_MAXIMUM_SEND_PACKET S (get %u)", maxSendPackets());
    return answerOid(maxSendPackets(), buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_SUPPORTED_GUIDS:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_SUPPORTED_GUIDS");
    return supportedGuids(buffer, length, bytesWritten);
  case OID_GEN_MEDIA_CAPABILITIES:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_MEDIA_CAPABILITIES) (not supported)");
    return answerOid(0, buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_PHYSICAL_MEDIUM:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_PHYSICAL_MEDIUM (NdisPhysicalMediumPhoneLine)");
    return answerOid(NdisPhysicalMediumPhoneLine, buffer, length, bytesWritten, bytesNeeded);
  case OID_GEN_XMIT_OK:
  case OID_GEN_RCV_OK:
  case OID_GEN_XMIT_ERROR:
  case OID_GEN_RCV_ERROR:
  case OID_GEN_RCV_NO_BUFFER:
    return answerOid(0, buffer, length, bytesWritten, bytesNeeded);
  case OID_802_3_PERMANENT_ADDRESS:
    MPTRACE(MP_ERROR, dbError, "OID_802_3_PERMANENT_ADDRESS");
    return answerOid(m_address, sizeof(m_address), buffer, length, bytesWritten, bytesNeeded);
  case OID_802_3_CURRENT_ADDRESS:
    MPTRACE(MP_OID, dbInfo, "OID_802_3_CURRENT_ADDRESS");
    return answerOid(m_address, sizeof(m_address), buffer, length, bytesWritten, bytesNeeded);
  case OID_WAN_MEDIUM_SUBTYPE:
    MPTRACE(MP_OID, dbInfo, "OID_WAN_MEDIUM_SUBTYPE %X", NdisWanMediumIsdn);
    return answerOid(NdisWanMediumIsdn, buffer, length, bytesWritten, bytesNeeded);
  case OID_WAN_GET_INFO: {
    MPTRACE(MP_OID, dbInfo, "OID_WAN_GET_INFO");
    NDIS_WAN_INFO info = {};
    info.MaxFrameSize = WanMaxFrameSize;
    info.MaxTransmit = WanMaxTransmit;
    info.Endpoints = WanEndpoints;
    info.HighestAcceptableAddress.QuadPart = -1;
    info.FramingBits = TAPI_PROVIDER | PPP_FRAMING | PPP_MULTILINK_FRAMING;
    return answerOid(&info, sizeof(info), buffer, length, bytesWritten, bytesNeeded);
  }
  case OID_WAN_CO_GET_INFO: {
    NDIS_WAN_CO_INFO info = {WanMaxFrameSize, WanCoMaxSendWindow, PPP_FRAMING, 0};
    MPTRACE(MP_OID, dbInfo, "OID_WAN_CO_GET_INFO");
    MPTRACE(MP_OID, dbInfo, " max frame size  %d", info.MaxFrameSize);
    MPTRACE(MP_OID, dbInfo, " max send window %d", info.MaxSendWindow);
    MPTRACE(MP_OID, dbInfo, " framing bits    %X", info.FramingBits);
    MPTRACE(MP_OID, dbInfo, " desired accm    %d", info.DesiredACCM);
    return answerOid(&info, sizeof(info), buffer, length, bytesWritten, bytesNeeded);
  }
  case OID_PNP_CAPABILITIES:
    MPTRACE(MP_OID, dbInfo, "OID_PNP_CAPABILITIES (no pnp wakeup support)");
    return answerOid(&m_pnpCapabilities, sizeof(m_pnpCapabilities), buffer, length, bytesWritten, bytesNeeded);
  case OID_PNP_QUERY_POWER: {
    MPTRACE(MP_OID, dbInfo, "OID_PNP_QUERY_POWER ");
    NDIS_STATUS status = answerOid(0, buffer, length, bytesWritten, bytesNeeded);
    return status == NDIS_STATUS_SUCCESS ? queryPower() : status;
  }
  default:
    MPTRACE(MP_ERROR, dbError, "! queryInformation: invalid OID %X", oid);
    return NDIS_STATUS_NOT_SUPPORTED;
  }
}

NDIS_STATUS CNdisMiniPort::setInformation(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesRead,
                                          PULONG bytesNeeded)
{
  *bytesRead = 0;
  *bytesNeeded = 0;
  if (oid != OID_GEN_CURRENT_PACKET_FILTER && oid != OID_GEN_CURRENT_LOOKAHEAD && oid != OID_PNP_SET_POWER) {
    dbPrint(dbError, "! setInformation(): invalid OID %X", oid);
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  // The value is read only from a buffer that holds it.
  if (length < sizeof(ULONG)) {
    return refuseShortBuffer(sizeof(ULONG), bytesRead, bytesNeeded);
  }
  ULONG value;
  RtlCopyMemory(&value, buffer, sizeof(value));
  switch (oid) {
  case OID_GEN_CURRENT_PACKET_FILTER:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_CURRENT_PACKET_FILTER (set to %X)", value);
    *bytesRead = length;
    return setPacketFilter(value);
  case OID_GEN_CURRENT_LOOKAHEAD:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_CURRENT_LOOKAHEAD (set to %X)", value);
    *bytesRead = sizeof(ULONG);
    return setLookahead(value);
  default:
    MPTRACE(MP_OID, dbInfo, "OID_PNP_SET_POWER to state %X", value);
    setPower(value);
    *bytesRead = sizeof(ULONG);
    return NDIS_STATUS_SUCCESS;
  }
}

NDIS_STATUS CNdisMiniPort::queryStatistics(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesWritten,
                                           PULONG bytesNeeded)
{
  const char* text = coStatisticsName(oid);
  if (text == nullptr) {
    *bytesWritten = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  MPTRACE(MP_OID, dbInfo, "%s", text);
  return answerOid(0, buffer, length, bytesWritten, bytesNeeded);
}

#include "CNdisDriver.h"

#include "CNdisConfiguration.h"
#include "CNdisMiniPort.h"
#include "CNdisMiniPortVC.h"
#include "KvmpaGlobals.h"
#include "KvmpaTrace.h"

CNdisDriver g_ndisDriver;

namespace {

CNdisMiniPort* adapterOf(NDIS_HANDLE context)
{
  return static_cast<CNdisMiniPort*>(context);
}

CNdisMiniPortVC* vcOf(NDIS_HANDLE context)
{
  return static_cast<CNdisMiniPortVC*>(context);
}

BOOLEAN NTAPI checkForHang(NDIS_HANDLE)
{
  return FALSE;
}

VOID NTAPI interruptHook(NDIS_HANDLE) {}

VOID NTAPI isr(PBOOLEAN interruptRecognized, PBOOLEAN queueMiniportHandleInterrupt, NDIS_HANDLE)
{
  *interruptRecognized = FALSE;
  *queueMiniportHandleInterrupt = FALSE;
}

VOID NTAPI allocateComplete(NDIS_HANDLE, PVOID, PNDIS_PHYSICAL_ADDRESS, ULONG, PVOID) {}

NDIS_STATUS NTAPI initialize(PNDIS_STATUS openErrorStatus, PUINT selectedMediumIndex, PNDIS_MEDIUM mediumArray,
                             UINT mediumArraySize, NDIS_HANDLE adapterHandle, NDIS_HANDLE wrapperConfigurationContext)
{
  MPTRACE(MP_INIT, dbInfo, "miniPortInitialize() handle %p", adapterHandle);
  NDIS_STATUS status = g_ndisDriver.createAdapter(openErrorStatus, selectedMediumIndex, mediumArray, mediumArraySize,
                                                  adapterHandle, wrapperConfigurationContext);
  g_adapterHandle = adapterHandle;
  MPTRACE(MP_INIT, dbInfo, "miniPortInitialize() exit %X", status);
  return status;
}

VOID NTAPI halt(NDIS_HANDLE context)
{
  MPTRACE(MP_HANDLER, dbInfo, "miniPortHalt(), enter");
  adapterOf(context)->halt();
  MPTRACE(MP_HANDLER, dbInfo, "miniPortHalt(), exit");
}

NDIS_STATUS NTAPI reset(PBOOLEAN, NDIS_HANDLE context)
{
  MPTRACE(MP_HANDLER, dbInfo, "miniPortReset(), enter");
  NDIS_STATUS status = adapterOf(context)->reset();
  MPTRACE(MP_HANDLER, dbInfo, "miniPortReset(), exit %X", status);
  return status;
}

NDIS_STATUS NTAPI queryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                                   PULONG needed)
{
  return adapterOf(context)->queryInformation(oid, buffer, length, written, needed);
}

NDIS_STATUS NTAPI setInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read,
                                 PULONG needed)
{
  return adapterOf(context)->setInformation(oid, buffer, length, read, needed);
}

VOID NTAPI returnPacket(NDIS_HANDLE context, PNDIS_PACKET packet)
{
  adapterOf(context)->returnPacket(packet);
}

NDIS_STATUS NTAPI activateVc(NDIS_HANDLE vcContext, PCO_CALL_PARAMETERS callParameters)
{
  MPTRACE(MP_HANDLER, dbInfo, "miniPortCoActivateVC()");
  return vcOf(vcContext)->activateVc(callParameters);
}

NDIS_STATUS NTAPI deactivateVc(NDIS_HANDLE vcContext)
{
  MPTRACE(MP_HANDLER, dbInfo, "miniPortCoDeactivateVC()");
  return vcOf(vcContext)->deactivateVc();
}

VOID NTAPI sendPackets(NDIS_HANDLE vcContext, PPNDIS_PACKET packets, UINT count)
{
  vcOf(vcContext)->sendPackets(packets, count);
}

NDIS_STATUS NTAPI coRequest(NDIS_HANDLE context, NDIS_HANDLE vcContext, PNDIS_REQUEST request)
{
  return adapterOf(context)->coRequest(vcOf(vcContext), request);
}

VOID NTAPI pnpEventNotify(NDIS_HANDLE context, NDIS_DEVICE_PNP_EVENT event, PVOID, ULONG)
{
  adapterOf(context)->pnpEventNotify(event);
}

VOID NTAPI adapterShutdown(NDIS_HANDLE context)
{
  MPTRACE(MP_HALT, dbInfo, "miniPortShutDownHandler()");
  adapterOf(context)->shutDown();
}

// NDIS unloads the miniport when its last adapter goes: the trace object goes with it.
VOID NTAPI unload(PDRIVER_OBJECT)
{
  MPTRACE(MP_HALT, dbInfo, "CNdisDriver unload");
  KDebugTrace* trace = g_pDebugTrace;
  g_pDebugTrace = nullptr;
  delete trace;
}

} // namespace

CNdisDriver::CNdisDriver() : m_wrapperHandle(nullptr), m_driverObject(nullptr), m_registryPath(nullptr) {}

CNdisDriver::~CNdisDriver() = default;

void CNdisDriver::shutDown()
{
  if (m_wrapperHandle != nullptr) {
    MPTRACE(MP_HALT, dbInfo, "CNdisDriver::shutDown()");
    NdisTerminateWrapper(m_wrapperHandle, nullptr);
    m_wrapperHandle = nullptr;
  }
}

NTSTATUS CNdisDriver::init(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
  m_driverObject = driverObject;
  m_registryPath = registryPath;
  NdisInitializeWrapper(&m_wrapperHandle, driverObject, registryPath, nullptr);
  MPTRACE(MP_INIT, dbInfo, "new ndis wrapper handle %p", m_wrapperHandle);
  NDIS_STATUS status = registerMiniport();
  if (status != NDIS_STATUS_SUCCESS) {
    shutDown();
  }
  return status;
}

NDIS_STATUS CNdisDriver::registerMiniport()
{
  MPTRACE(MP_INIT, dbInfo, "CNdisDriver::registerMiniport()");
  MPTRACE(MP_INIT, dbInfo, " register NDIS 5.1 CoWan miniport");
  NDIS51_MINIPORT_CHARACTERISTICS table = {};
  table.MajorNdisVersion = 5;
  table.MinorNdisVersion = 1;
  table.CheckForHangHandler = checkForHang;
  table.DisableInterruptHandler = interruptHook;
  table.EnableInterruptHandler = interruptHook;
  table.HaltHandler = halt;
  table.HandleInterruptHandler = interruptHook;
  table.InitializeHandler = initialize;
  table.ISRHandler = isr;
  table.QueryInformationHandler = queryInformation;
  table.ResetHandler = reset;
  table.SetInformationHandler = setInformation;
  table.ReturnPacketHandler = returnPacket;
  table.AllocateCompleteHandler = allocateComplete;
  table.CoActivateVcHandler = activateVc;
  table.CoDeactivateVcHandler = deactivateVc;
  table.CoSendPacketsHandler = sendPackets;
  table.CoRequestHandler = coRequest;
  table.PnPEventNotifyHandler = pnpEventNotify;
  table.AdapterShutdownHandler = adapterShutdown;
  NDIS_STATUS status = NdisMRegisterMiniport(m_wrapperHandle, &table, sizeof(table));
  if (status != NDIS_STATUS_SUCCESS) {
    MPTRACE(MP_ERROR, dbError, "NdisMRegisterMiniPort() failed %X", status);
    status = NDIS_STATUS_BAD_CHARACTERISTICS;
  } else {
    NdisMRegisterUnloadHandler(m_wrapperHandle, unload);
  }
  MPTRACE(MP_INIT, dbInfo, "CNdisDriver::registerMiniport(), exit %lX", status);
  return status;
}

NDIS_STATUS CNdisDriver::createAdapter(PNDIS_STATUS openErrorStatus, PUINT selectedMediumIndex,
                                       PNDIS_MEDIUM mediumArray, UINT mediumArraySize, NDIS_HANDLE adapterHandle,
                                       NDIS_HANDLE wrapperConfigurationContext)
{
  CNdisConfiguration configuration;
  CNdisMiniPort* adapter = newIsdnMiniPort();
  if (adapter == nullptr) {
    dbPrint(dbError, "! cannot create adapter, no memory");
    *openErrorStatus = NDIS_STATUS_RESOURCES;
    return NDIS_STATUS_RESOURCES;
  }
  configuration.open(wrapperConfigurationContext);
  NDIS_STATUS status =
      adapter->init(selectedMediumIndex, mediumArray, mediumArraySize, adapterHandle, configuration, m_wrapperHandle);
  configuration.close();
  // NDIS never halts an adapter whose init failed: it goes here.
  if (status != NDIS_STATUS_SUCCESS) {
    delete adapter;
  }
  return status;
}

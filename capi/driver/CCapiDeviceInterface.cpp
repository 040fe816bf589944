#include "CCapiDeviceInterface.h"

#include "CCapiDeviceInstance.h"
#include "CapiTraceBits.h"
#include "KDriverBase.h"
#include "KMemory.h"

CCapiDeviceInterface::CCapiDeviceInterface() = default;

CCapiDeviceInterface::~CCapiDeviceInterface()
{
  if (commonTraceOn(DBG_LIFETIME)) {
    dbPrint(dbInfo, "~CCapiDeviceInterface");
  }
}

NTSTATUS CCapiDeviceInterface::OnStartDevice(PIRP)
{
  if (commonTraceOn(DBG_INIT)) {
    dbPrint(dbInfo, "CCapiDeviceInterface::OnStartDevice(), enter");
  }
  NTSTATUS status = m_manager.start(&m_l1);
  if (NT_SUCCESS(status)) {
    status = m_l1.start(KDriverBase::driverObject(), &m_manager);
  }
  if (commonTraceOn(DBG_INIT)) {
    dbPrint(dbInfo, "CCapiDeviceInterface::OnStartDevice(), exit %X", status);
  }
  return status;
}

// Stop, removal, surprise removal and shutdown alike; each may come after another.
NTSTATUS CCapiDeviceInterface::OnStopDevice(ULONG code)
{
  m_l1.stop();
  m_manager.stop();
  // This object goes with the device, so what kvusb holds of kvcapi's must come back first.
  if (code == PNP_CODE_REMOVE || code == PNP_CODE_SURPRISE_REMOVAL) {
    m_l1.waitForRequestsBack();
  }
  return STATUS_SUCCESS;
}

NTSTATUS CCapiDeviceInterface::OnDevicePowerUp()
{
  m_l1.dchOpenChannel();
  return STATUS_SUCCESS;
}

NTSTATUS CCapiDeviceInterface::OnDeviceSleep()
{
  return STATUS_SUCCESS;
}

CDeviceInstance* CCapiDeviceInterface::createDeviceInstance(NTSTATUS* status)
{
  auto* instance = new (NonPagedPool) CCapiDeviceInstance(&m_manager, &m_l1);
  if (instance == nullptr) {
    if (commonTraceOn(DBG_ERROR)) {
      dbPrint(dbError, "! cannot create CCapiDeviceInstance object");
    }
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  *status = STATUS_SUCCESS;
  return instance;
}

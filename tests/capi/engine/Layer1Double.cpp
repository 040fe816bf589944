// The stand-in layer-1 interface (toward the test's lower device), shared by the test images of the CAPI engine; the
// tests read and set it through engineDoubles().
#include "EngineDoubles.h"

#include "CCApplication.h"
#include "CCapiL1Interface.h"
#include "CCapiManager.h"
#include "CNcci.h"
#include "CTransferControlBlock.h"
#include "KMemory.h"

namespace {

NTSTATUS NTAPI queueToManager(PDEVICE_OBJECT, PIRP, PVOID context)
{
  CCapiManager::global()->queueTcb(static_cast<CTransferControlBlock*>(context));
  return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// ---- the layer-1 interface --------------------------------------------------------------------------------------

CCapiL1Interface::CCapiL1Interface() : m_readSink(this, nullptr), m_openSink(this, nullptr) {}

CCapiL1Interface::~CCapiL1Interface() {}

NTSTATUS CCapiL1Interface::start(PDRIVER_OBJECT, CCapiManager*)
{
  ++engineDoubles().starts;
  return engineDoubles().startStatus;
}

NTSTATUS CCapiL1Interface::stop()
{
  ++engineDoubles().stops;
  return STATUS_SUCCESS;
}

NTSTATUS CCapiL1Interface::dchOpenChannel()
{
  ++engineDoubles().channelOpens;
  return STATUS_SUCCESS;
}

NTSTATUS CCapiL1Interface::sendRequest(CTransferControlBlock* block, ULONG ioControlCode,
                                       PIO_COMPLETION_ROUTINE routine)
{
  if (!engineDoubles().connected || engineDoubles().lowerDevice == nullptr) {
    return STATUS_NO_SUCH_DEVICE;
  }
  return block->sendIrp(engineDoubles().lowerDevice, nullptr, ioControlCode, routine);
}

NTSTATUS CCapiL1Interface::sendToManager(CTransferControlBlock* block, ULONG ioControlCode)
{
  return sendRequest(block, ioControlCode, queueToManager);
}

void CCapiL1Interface::onRequestSent() {}

void CCapiL1Interface::onRequestReturned() {}

void CCapiL1Interface::waitForRequestsBack() {}

CTransferControlBlock* CCapiL1Interface::allocMessage()
{
  return nullptr;
}

CNcci* CCapiL1Interface::newNcci()
{
  return new (NonPagedPool) CNcci;
}

void CCapiL1Interface::deleteNcci(CNcci* ncci)
{
  delete ncci;
}

bool CCapiL1Interface::isConnected() const
{
  return engineDoubles().connected;
}

bool CCapiL1Interface::frameReceived() const
{
  return engineDoubles().frameReceived;
}

ULONG CCapiL1Interface::payloadOffset() const
{
  return engineDoubles().payloadOffset;
}

void CCapiL1Interface::onDeviceRemoved(PCWSTR) {}

void CCapiL1Interface::onDeviceArrived(PCWSTR) {}

void CCapiL1Interface::onRemoveCancelled() {}

void CCapiL1Interface::CBlockSink::notifyGone(PVOID) {}

void CCapiL1Interface::CBlockSink::notifyReady(PVOID) {}

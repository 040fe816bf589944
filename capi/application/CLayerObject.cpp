#include "CLayerObject.h"

#include "CTransferControlBlock.h"

namespace {

constexpr USHORT SubcommandIndication = 0x0200;
constexpr USHORT SubcommandConfirmation = 0x0100;
constexpr USHORT SubcommandResponse = SubcommandIndication | SubcommandConfirmation;

KSpinLockedList g_plciList;

} // namespace

KSpinLockedList& globalPlciList()
{
  return g_plciList;
}

CLayerObject::CLayerObject() : m_link{}, m_application(nullptr), m_value(0), m_l1(nullptr), m_releaseFlag(0) {}

void CLayerObject::init(CCApplication* application, CCapiL1Interface* l1)
{
  m_application = application;
  m_l1 = l1;
}

void CLayerObject::putMessage(CTransferControlBlock* block)
{
  USHORT subcommand = block->commandWord() & SubcommandResponse;
  if (subcommand == SubcommandResponse) {
    dispatchResponse(block);
  } else if (subcommand == SubcommandIndication) {
    dispatchIndication(block);
  } else if (subcommand == SubcommandConfirmation) {
    dispatchConfirmation(block);
  } else {
    dispatchRequest(block);
  }
}

void CLayerObject::setId(ULONG value)
{
  m_value = value;
}

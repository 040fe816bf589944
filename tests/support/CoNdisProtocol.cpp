/*
 * Wraps three NDIS calls for connection-oriented test clients: register a protocol, open a CoWAN
 * adapter, deregister. The handle that registration stores through Protocol is what the open takes
 * and what deregistration gives back and then clears.
 */
#include "CoNdisProtocol.h"

NTSTATUS KvRegisterCoProtocol(const CO_PROTOCOL_HANDLERS& Handlers, PNDIS_HANDLE Protocol)
{
  // Zeroed first, so that each handler not set below stays null.
  NDIS_PROTOCOL_CHARACTERISTICS Table = {};
  Table.MajorNdisVersion = 5;
  Table.BindAdapterHandler = Handlers.Bind;
  Table.UnbindAdapterHandler = Handlers.Unbind;
  Table.CoAfRegisterNotifyHandler = Handlers.AfNotify;
  Table.CoSendCompleteHandler = Handlers.SendComplete;
  Table.CoReceivePacketHandler = Handlers.ReceivePacket;
  Table.ReceiveCompleteHandler = Handlers.ReceiveComplete;
  Table.CoStatusHandler = Handlers.Status;
  NDIS_STATUS Status;
  NdisRegisterProtocol(&Status, Protocol, &Table, sizeof(Table));
  return Status == NDIS_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void KvDeregisterCoProtocol(PNDIS_HANDLE Protocol)
{
  NDIS_STATUS Status;
  NdisDeregisterProtocol(&Status, *Protocol);
  *Protocol = NULL;
}

void KvOpenCoWanAdapter(PNDIS_STATUS Status, PNDIS_HANDLE Binding, NDIS_HANDLE Protocol, NDIS_HANDLE Context,
                        PNDIS_STRING DeviceName)
{
  // Selected is an index into this list; with one entry, a successful open can only choose 0.
  NDIS_MEDIUM Media[] = {NdisMediumCoWan};
  UINT Selected = 0;
  NDIS_STATUS OpenError;
  NdisOpenAdapter(Status, &OpenError, Binding, &Selected, Media, 1, Protocol, Context, DeviceName, 0, NULL);
}

// What the small connection-oriented NDIS clients of the tests and benchmarks share: the registration of an NDIS
// 5 protocol with its CoNDIS handlers, and the open of the CoWAN adapter it is bound to.
#pragma once

#include <ndis.h>

struct CO_PROTOCOL_HANDLERS {
  BIND_HANDLER* Bind;
  UNBIND_HANDLER* Unbind;
  CO_AF_REGISTER_NOTIFY_HANDLER* AfNotify;
  CO_SEND_COMPLETE_HANDLER* SendComplete;
  CO_RECEIVE_PACKET_HANDLER* ReceivePacket;
  RECEIVE_COMPLETE_HANDLER* ReceiveComplete;
  CO_STATUS_HANDLER* Status;
};

// A driver entry's registration: STATUS_SUCCESS or STATUS_UNSUCCESSFUL.
NTSTATUS KvRegisterCoProtocol(const CO_PROTOCOL_HANDLERS& Handlers, PNDIS_HANDLE Protocol);
void KvDeregisterCoProtocol(PNDIS_HANDLE Protocol);
// A bind handler's open of the adapter, with NdisMediumCoWan as the one medium.
void KvOpenCoWanAdapter(PNDIS_STATUS Status, PNDIS_HANDLE Binding, NDIS_HANDLE Protocol, NDIS_HANDLE Context,
                        PNDIS_STRING DeviceName);

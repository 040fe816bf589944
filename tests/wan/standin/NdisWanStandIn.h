// A stand-in of NDISWAN and the TAPI proxy: a connection-oriented protocol driver of the test process that binds
// to kvmpa, opens the TAPI proxy address family when it is announced and does with it what the two do. Every
// callback is recorded with its IRQL ("make call complete 0 @2"), and NDIS's rules are checked from the
// client's side: one completion per request, each packet completed once, ClDeleteVc only for VCs NDIS made.
#pragma once

#include <ndis.h>
#include <ndistapi.h>
#include <ndiswan.h>

#include "pnp_manager.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct STANDIN_VC {
  NDIS_HANDLE NdisVc = NULL;
  bool MadeByNdis = false;
  std::atomic<bool> CallUp{false}; // written by the client and by NDIS callbacks on other threads
};

// What a careless client tears down inside NDIS's callbacks: its own VC in ClCloseCallComplete, its own VC in a
// ClMakeCallComplete with a failure, or its SAPs in ClCloseCallComplete.
enum class CARELESS { None, DeleteVcAtClose, DeleteVcAtFailedCall, DeregisterSapsAtClose };

struct STANDIN_REQUEST {
  NDIS_STATUS Status;
  ULONG BytesDone;
  ULONG BytesNeeded;
};

class NdisWanStandIn {
public:
  // Registers the protocol (a driver made with KvCreateDriver); it binds when kvmpa's adapter starts.
  NTSTATUS Register();
  void Unregister();
  // The protocol's registration alone, for a driver image whose DriverEntry and unload make it.
  NTSTATUS RegisterProtocol();
  void DeregisterProtocol();

  bool Bound() const { return Binding != NULL && Af != NULL; }

  // A request as NDISWAN (no AF) or the TAPI proxy (through the AF) makes it, on the VC when one is given.
  STANDIN_REQUEST Query(NDIS_OID Oid, PVOID Buffer, ULONG Length, bool ThroughAf, STANDIN_VC* Vc = nullptr,
                        NDIS_REQUEST_TYPE Type = NdisRequestQueryInformation);
  STANDIN_REQUEST Set(NDIS_OID Oid, PVOID Buffer, ULONG Length, bool ThroughAf, STANDIN_VC* Vc = nullptr);

  NDIS_STATUS RegisterSap(ULONG Line, ULONG Address, ULONG MediaModes, NDIS_HANDLE* Sap);
  NDIS_STATUS RegisterRawSap(const void* Sap, ULONG Length, NDIS_HANDLE* Handle);
  NDIS_STATUS DeregisterSap(NDIS_HANDLE Sap);

  STANDIN_VC* CreateVc();
  NDIS_STATUS DeleteVc(STANDIN_VC* Vc);
  // NdisClMakeCall with a CO_AF_TAPI_MAKE_CALL_PARAMETERS whose DestAddress is UTF-16.
  NDIS_STATUS MakeCall(STANDIN_VC* Vc, const std::u16string& Destination, ULONG Line = 0, ULONG ExtraMediaBytes = 0);
  NDIS_STATUS CloseCall(STANDIN_VC* Vc);
  // The rest of an unbind: the client's VCs, the SAPs, the address family and the binding; false while VCs are
  // left (a call still closing, or a VC NDIS made and has not deleted yet).
  bool ReleaseBinding();
  // An unbind that must wait for calls and VCs to go pends: a system thread finishes it and completes it.
  NDIS_STATUS FinishUnbindLater(NDIS_HANDLE UnbindContext);
  void ForgetUnbinder();
  // The answer to a pended ClIncomingCall; Flags go in the call parameters (CALL_PARAMETERS_CHANGED).
  void IncomingCallComplete(STANDIN_VC* Vc, NDIS_STATUS Status, ULONG Flags = 0);
  // NdisCoSendPackets at DISPATCH_LEVEL, as NDISWAN sends.
  void Send(STANDIN_VC* Vc, PNDIS_PACKET Packet);
  // Waits (real time, bounded) for an event to be recorded.
  bool WaitFor(const std::string& Event);

  std::vector<std::string> Events();
  // The data of every packet received, copied in CoReceivePacket, taken.
  std::vector<std::vector<UCHAR>> TakeReceived();
  // The LINE_CALL_INFO of the last ClIncomingCall with the numbers behind it, as the TAPI proxy would read it.
  std::vector<UCHAR> LastIncomingCallInfo();
  void ClearEvents();
  std::vector<STANDIN_VC*> Vcs();
  // Picked under the lock, so that a VC NDIS deletes meanwhile is not read: the client's own VCs, which only the
  // client deletes, and the VCs whose call is up, which NDIS keeps until the client closed it.
  std::vector<STANDIN_VC*> OwnVcs();
  std::vector<STANDIN_VC*> VcsWithCallUp();
  // The VC NDIS made last (NULL when the newest is the client's or there is none); a VC NDIS deletes on its own,
  // as after a refused offer, is not read after it went.
  STANDIN_VC* NewestNdisVc();
  // Rule breaks the client saw ("second completion of a make call").
  std::vector<std::string> Violations();

  // How the stand-in answers ClIncomingCall; PENDING leaves the answer to IncomingCallComplete.
  NDIS_STATUS IncomingAnswer = NDIS_STATUS_PENDING;
  // ClIncomingCloseCall is answered with NdisClCloseCall inside the callback, unless the close is held.
  bool HoldClose = false;
  CARELESS Careless = CARELESS::None;
  // Send completions and receives are neither recorded nor copied (a benchmark's steady stream).
  bool Quiet = false;
  // Called with each send completion, on the completing thread.
  std::function<void(NDIS_STATUS, PNDIS_PACKET)> OnSendComplete;
  // Called in ClIncomingCall when the answer is left pending, so that someone answers later.
  std::function<void(STANDIN_VC*)> OnIncomingCall;
  // Called in CoReceivePacket on the indicating thread, while the miniport's packet is held.
  std::function<void()> OnReceive;

  // Handlers of the protocol; public so that the C entry points reach them.
  void Log(const std::string& Event);
  void Violation(const std::string& Rule);

  NDIS_HANDLE Protocol = NULL;
  NDIS_HANDLE Binding = NULL;
  NDIS_HANDLE Af = NULL;
  PKTHREAD Unbinder = nullptr; // the thread of a pended unbind, referenced until the protocol goes
  CO_ADDRESS_FAMILY Announced = {};
  std::mutex Lock;
  std::vector<std::string> EventList;
  std::vector<std::string> ViolationList;
  std::vector<STANDIN_VC*> VcList;
  std::vector<NDIS_HANDLE> Saps;
  std::vector<std::vector<UCHAR>> Received;
  std::vector<UCHAR> IncomingCallInfo;
};

// A packet of the stand-in's pool over the given buffers.
class PacketPool {
public:
  explicit PacketPool(UINT Descriptors = 32);
  ~PacketPool();
  PNDIS_PACKET Make(const std::vector<std::vector<UCHAR>*>& Buffers);

private:
  NDIS_HANDLE Pool = NULL;
  std::vector<PNDIS_PACKET> Made;
};

extern NdisWanStandIn StandIn;

// kvmpa's root devnode ROOT\kvmpa\0000 (service kvmpa, class Net), started by the PnP manager.
PKV_DEVNODE CreateKvmpaDevnode(NTSTATUS* Status);

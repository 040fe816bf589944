/*
 * Plays the client side of connection-oriented NDIS against kvmpa and keeps a log of what happens.
 * NDIS enters through the static handlers, which log with the current IRQL and act on the single
 * global StandIn; the class methods wrap the NdisCl and NdisCo calls and keep VcList and Saps in
 * step with them. Registration comes first, then Bind and AfNotify fill Binding and Af, which
 * SAPs, VCs and requests need. Unbind runs the same path backwards and hands over to a system
 * thread while something is still closing. Lock covers the event, VC and receive lists, which
 * callbacks on other threads also change.
 */
#include "NdisWanStandIn.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "CoNdisProtocol.h"
#include "ldr_loader.h"

NdisWanStandIn StandIn;

namespace {

// Uppercase digits with no prefix or leading zeros: 0 becomes "0" and 0xC0000001 becomes
// "C0000001". Code that waits for or parses log lines depends on this form.
std::string Hex(ULONG Value)
{
  char Text[16];
  snprintf(Text, sizeof(Text), "%X", Value);
  return Text;
}

// The IRQL is read on the calling thread before Log takes its mutex, so the suffix is the level
// the callback ran at: at DISPATCH_LEVEL "call connected" is logged as "call connected @2".
void Record(const std::string& Event)
{
  StandIn.Log(Event + " @" + std::to_string(KeGetCurrentIrql()));
}

// The context is the STANDIN_VC pointer itself: CreateVc gave it to NdisCoCreateVc, or ClCreateVc
// returned it through its Context argument.
STANDIN_VC* VcOf(NDIS_HANDLE Context)
{
  return static_cast<STANDIN_VC*>(Context);
}

NDIS_STATUS NTAPI ClCreateVc(NDIS_HANDLE, NDIS_HANDLE NdisVcHandle, PNDIS_HANDLE Context)
{
  Record("create vc");
  // The initializers are NdisVc, MadeByNdis and CallUp in that order. MadeByNdis settles
  // ownership: this VC is freed in ClDeleteVc, while OwnVcs leaves it out.
  auto* Vc = new STANDIN_VC{NdisVcHandle, true, false};
  std::lock_guard<std::mutex> Guard(StandIn.Lock);
  StandIn.VcList.push_back(Vc);
  *Context = Vc;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI ClDeleteVc(NDIS_HANDLE Context)
{
  STANDIN_VC* Vc = VcOf(Context);
  Record("delete vc");
  // A VC from CreateVc may be freed only by DeleteVc, so it stays allocated and listed here, and
  // the broken rule is noted.
  if (!Vc->MadeByNdis) {
    StandIn.Violation("ClDeleteVc for a VC the client made");
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  // Taken after Record and Violation, which lock the same mutex; it is not recursive, so calling
  // them under this guard would deadlock.
  std::lock_guard<std::mutex> Guard(StandIn.Lock);
  std::erase(StandIn.VcList, Vc);
  delete Vc;
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI ClMakeCallComplete(NDIS_STATUS Status, NDIS_HANDLE Context, NDIS_HANDLE, PCO_CALL_PARAMETERS)
{
  Record("make call complete " + Hex(Status));
  STANDIN_VC* Vc = VcOf(Context);
  Vc->CallUp = Status == NDIS_STATUS_SUCCESS;
  // DeleteVc frees Vc when NDIS accepts the delete, so this has to remain the last use of Vc in
  // the callback.
  if (Status != NDIS_STATUS_SUCCESS && StandIn.Careless == CARELESS::DeleteVcAtFailedCall && !Vc->MadeByNdis) {
    Record("delete own vc " + Hex(StandIn.DeleteVc(Vc)));
  }
}

VOID NTAPI ClCloseCallComplete(NDIS_STATUS Status, NDIS_HANDLE Context, NDIS_HANDLE)
{
  Record("close call complete " + Hex(Status));
  STANDIN_VC* Vc = VcOf(Context);
  Vc->CallUp = false;
  if (StandIn.Careless == CARELESS::DeleteVcAtClose && !Vc->MadeByNdis) {
    Record("delete own vc " + Hex(StandIn.DeleteVc(Vc)));
  }
  if (StandIn.Careless == CARELESS::DeregisterSapsAtClose) {
    // Walks a copy, because DeregisterSap erases the handle from Saps and would invalidate the
    // iterators of a loop over Saps itself.
    for (NDIS_HANDLE Sap : std::vector<NDIS_HANDLE>(StandIn.Saps)) {
      Record("deregister sap " + Hex(StandIn.DeregisterSap(Sap)));
    }
  }
}

NDIS_STATUS NTAPI ClIncomingCall(NDIS_HANDLE, NDIS_HANDLE Context, PCO_CALL_PARAMETERS Parameters)
{
  Record("incoming call");
  if (Parameters != NULL && Parameters->MediaParameters != NULL) {
    const auto* Tapi = reinterpret_cast<const CO_AF_TAPI_INCOMING_CALL_PARAMETERS*>(
        Parameters->MediaParameters->MediaSpecific.Parameters);
    // Offset counts from the LineCallInfo descriptor, not from the start of the parameter record:
    // an Offset of 16 means 16 bytes past the address of LineCallInfo. The bytes are copied so
    // that they can be read after the callback has returned.
    const UCHAR* Info = reinterpret_cast<const UCHAR*>(&Tapi->LineCallInfo) + Tapi->LineCallInfo.Offset;
    std::lock_guard<std::mutex> Guard(StandIn.Lock);
    StandIn.IncomingCallInfo.assign(Info, Info + Tapi->LineCallInfo.Length);
  }
  // Only a pended call reaches the hook, which must see to it that IncomingCallComplete follows.
  // Any other answer is final with the return below. CallUp is not set in either case; that waits
  // for ClCallConnected.
  if (StandIn.IncomingAnswer == NDIS_STATUS_PENDING && StandIn.OnIncomingCall) {
    StandIn.OnIncomingCall(VcOf(Context));
  }
  return StandIn.IncomingAnswer;
}

VOID NTAPI ClIncomingCloseCall(NDIS_STATUS Status, NDIS_HANDLE Context, PVOID, UINT)
{
  Record("incoming close call " + Hex(Status));
  if (!StandIn.HoldClose) {
    // CloseCall runs before Record, so a "close call complete" that arrives inside it stands ahead
    // of this line in the log.
    Record("close call " + Hex(StandIn.CloseCall(VcOf(Context))));
  }
}

VOID NTAPI ClCallConnected(NDIS_HANDLE Context)
{
  Record("call connected");
  // For incoming calls this is what a successful ClMakeCallComplete is for outgoing ones: from
  // here on VcsWithCallUp returns the VC and Unbind closes its call.
  VcOf(Context)->CallUp = true;
}

NDIS_CLIENT_CHARACTERISTICS ClientTable()
{
  // Handlers not named below stay null through the value initialization.
  NDIS_CLIENT_CHARACTERISTICS Table = {};
  Table.MajorVersion = 5;
  Table.ClCreateVcHandler = ClCreateVc;
  Table.ClDeleteVcHandler = ClDeleteVc;
  Table.ClMakeCallCompleteHandler = ClMakeCallComplete;
  Table.ClCloseCallCompleteHandler = ClCloseCallComplete;
  Table.ClIncomingCallHandler = ClIncomingCall;
  Table.ClIncomingCloseCallHandler = ClIncomingCloseCall;
  Table.ClCallConnectedHandler = ClCallConnected;
  return Table;
}

VOID NTAPI Bind(PNDIS_STATUS Status, NDIS_HANDLE, PNDIS_STRING DeviceName, PVOID, PVOID)
{
  Record("bind");
  // The result of the open goes back to NDIS through Status. AfNotify and the request methods work
  // on the Binding that is filled here.
  KvOpenCoWanAdapter(Status, &StandIn.Binding, StandIn.Protocol, &StandIn, DeviceName);
}

VOID NTAPI AfNotify(NDIS_HANDLE, PCO_ADDRESS_FAMILY Family)
{
  Record("af " + Hex(Family->AddressFamily) + " " + std::to_string(Family->MajorVersion) + "." +
         std::to_string(Family->MinorVersion));
  // Other address families are logged but not opened, so Af belongs to the TAPI proxy family
  // alone.
  if (Family->AddressFamily != CO_ADDRESS_FAMILY_TAPI_PROXY) {
    return;
  }
  StandIn.Announced = *Family;
  NDIS_CLIENT_CHARACTERISTICS Table = ClientTable();
  NDIS_STATUS Status = NdisClOpenAddressFamily(StandIn.Binding, Family, &StandIn, &Table, sizeof(Table), &StandIn.Af);
  Record("open af " + Hex(Status));
}

// Teardown in NDISWAN's order: calls, VCs, SAPs, the address family, the binding. A call closes, and a VC that
// NDIS made goes, in its own time: then the unbind pends until they have.
VOID NTAPI Unbind(PNDIS_STATUS Status, NDIS_HANDLE, NDIS_HANDLE UnbindContext)
{
  Record("unbind");
  // Works on a snapshot taken under Lock, since closing a call can bring callbacks that take Lock
  // themselves and change VcList.
  for (STANDIN_VC* Vc : StandIn.VcsWithCallUp()) {
    Record("close call " + Hex(StandIn.CloseCall(Vc)));
  }
  *Status = StandIn.ReleaseBinding() ? NDIS_STATUS_SUCCESS : StandIn.FinishUnbindLater(UnbindContext);
}

VOID NTAPI FinishUnbind(PVOID UnbindContext)
{
  constexpr int BoundMilliseconds = 30000;
  // Tries first and sleeps after a failed try, so 30000 sleeps of 1 ms make the bound at least 30
  // s. Each round deletes the VCs whose calls have gone down since the last one. The pended unbind
  // is completed after a timeout too.
  for (int Waited = 0; !StandIn.ReleaseBinding(); Waited++) {
    if (Waited == BoundMilliseconds) {
      StandIn.Violation("calls or VCs still there 30 s after the unbind");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Record("unbind complete");
  NdisCompleteUnbindAdapter(UnbindContext, NDIS_STATUS_SUCCESS);
  // Ends the thread, which signals the thread object that ForgetUnbinder waits on.
  PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID NTAPI CoStatus(NDIS_HANDLE, NDIS_HANDLE Vc, NDIS_STATUS Status, PVOID Buffer, UINT Size)
{
  std::string Line = "status " + Hex(Status);
  // Buffer is read as link parameters only when both the status and the exact size match. Speeds
  // of 8000 and a window of 10 add " {8000, 8000, 10}" to the line.
  if (Status == NDIS_STATUS_WAN_CO_LINKPARAMS && Size == sizeof(WAN_CO_LINKPARAMS)) {
    auto* Link = static_cast<PWAN_CO_LINKPARAMS>(Buffer);
    Line += " {" + std::to_string(Link->TransmitSpeed) + ", " + std::to_string(Link->ReceiveSpeed) + ", " +
            std::to_string(Link->SendWindow) + "}";
  }
  Record(Line + (Vc != NULL ? " on vc" : ""));
}

VOID NTAPI SendComplete(NDIS_STATUS Status, NDIS_HANDLE, PNDIS_PACKET Packet)
{
  if (!StandIn.Quiet) {
    Record("send complete " + Hex(Status));
  }
  if (StandIn.OnSendComplete) {
    StandIn.OnSendComplete(Status, Packet);
  }
}

UINT NTAPI ReceivePacket(NDIS_HANDLE, NDIS_HANDLE, PNDIS_PACKET Packet)
{
  // Quiet mode skips the OnReceive hook too, not just the log line and the copy.
  if (StandIn.Quiet) {
    return 0;
  }
  UINT Length = 0;
  PNDIS_BUFFER Buffer = NULL;
  NdisQueryPacket(Packet, NULL, NULL, &Buffer, &Length);
  // Gathers the packet's buffer chain into one block: buffers of 10 and 20 bytes become one entry
  // of 30. The copy is needed because returning 0 keeps no reference to the packet, so its buffers
  // are not ours after the return.
  std::vector<UCHAR> Copy;
  for (; Buffer != NULL; NdisGetNextBuffer(Buffer, &Buffer)) {
    PVOID Bytes;
    UINT Size;
    NdisQueryBufferSafe(Buffer, &Bytes, &Size, NormalPagePriority);
    Copy.insert(Copy.end(), static_cast<PUCHAR>(Bytes), static_cast<PUCHAR>(Bytes) + Size);
  }
  Record("receive " + std::to_string(Length));
  // Called before Lock is taken, so the hook can use methods such as Events without deadlocking.
  if (StandIn.OnReceive) {
    StandIn.OnReceive();
  }
  std::lock_guard<std::mutex> Guard(StandIn.Lock);
  StandIn.Received.push_back(std::move(Copy));
  return 0;
}

VOID NTAPI ReceiveComplete(NDIS_HANDLE)
{
  if (!StandIn.Quiet) {
    Record("receive complete");
  }
}

NTSTATUS NTAPI StandInEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
  return StandIn.RegisterProtocol();
}

VOID NTAPI StandInUnload(PDRIVER_OBJECT)
{
  StandIn.DeregisterProtocol();
}

} // namespace

NTSTATUS NdisWanStandIn::RegisterProtocol()
{
  // The handlers are matched by position, so their order here has to follow the structure's
  // fields.
  return KvRegisterCoProtocol({Bind, Unbind, AfNotify, SendComplete, ReceivePacket, ReceiveComplete, CoStatus},
                              &Protocol);
}

void NdisWanStandIn::DeregisterProtocol()
{
  KvDeregisterCoProtocol(&Protocol);
  // Comes after the deregistration, so that an unbinder thread started during it is waited for as
  // well.
  ForgetUnbinder();
}

// The thread of an earlier unbind has completed it: it ends right after.
void NdisWanStandIn::ForgetUnbinder()
{
  if (Unbinder != nullptr) {
    // The object is signaled once the thread has ended, so FinishUnbind is no longer running when
    // this wait returns.
    KeWaitForSingleObject(Unbinder, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(Unbinder);
    Unbinder = nullptr;
  }
}

// Can be called again after it returned false: deleted VCs have left VcList and deregistered SAPs
// have left Saps, so the next call goes on with what remains. VCs made by NDIS are not deleted
// here, only waited for.
bool NdisWanStandIn::ReleaseBinding()
{
  // NDIS refuses the delete of a VC whose call is not down yet.
  for (STANDIN_VC* Vc : OwnVcs()) {
    DeleteVc(Vc);
  }
  for (NDIS_HANDLE Sap : std::vector<NDIS_HANDLE>(Saps)) {
    DeregisterSap(Sap);
  }
  // Looks at the whole list, both own VCs whose delete was refused and those NDIS made. The
  // address family stays open until the list is empty.
  if (!Vcs().empty()) {
    return false;
  }
  // Af is cleared only on NDIS_STATUS_SUCCESS. With another answer it stays set, and the next
  // round asks again.
  if (Af != NULL && NdisClCloseAddressFamily(Af) == NDIS_STATUS_SUCCESS) {
    Af = NULL;
  }
  if (Af != NULL) {
    return false;
  }
  NDIS_STATUS Status;
  NdisCloseAdapter(&Status, Binding);
  Binding = NULL;
  return true;
}

NDIS_STATUS NdisWanStandIn::FinishUnbindLater(NDIS_HANDLE UnbindContext)
{
  // Unbinder holds one thread reference, so the previous one is released before it is overwritten
  // below.
  ForgetUnbinder();
  HANDLE Thread;
  NTSTATUS Status = PsCreateSystemThread(&Thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, FinishUnbind, UnbindContext);
  if (!NT_SUCCESS(Status)) {
    Violation("no thread for a pended unbind");
    return NDIS_STATUS_SUCCESS;
  }
  // Trades the handle for a referenced pointer, which keeps the thread object valid for
  // ForgetUnbinder after the handle is closed and even after the thread has ended.
  ObReferenceObjectByHandle(Thread, SYNCHRONIZE, *PsThreadType, KernelMode, reinterpret_cast<PVOID*>(&Unbinder), NULL);
  ZwClose(Thread);
  return NDIS_STATUS_PENDING;
}

NTSTATUS NdisWanStandIn::Register()
{
  PDRIVER_OBJECT Driver;
  NTSTATUS Status = KvCreateDriver(u"ndiswan", StandInEntry, &Driver);
  if (NT_SUCCESS(Status)) {
    // Lets the KvUnloadDriver in Unregister reach DeregisterProtocol. Driver is used only when the
    // creation succeeded.
    Driver->DriverUnload = StandInUnload;
  }
  return Status;
}

void NdisWanStandIn::Unregister()
{
  // The unload goes first, because its teardown callbacks still use VcList, Saps and the settings.
  // After it, leftover VCs are freed directly without asking NDIS, and the settings return to
  // their defaults for the next registration.
  if (PDRIVER_OBJECT Driver = KvFindDriver(u"ndiswan")) {
    KvUnloadDriver(Driver);
  }
  for (STANDIN_VC* Vc : VcList) {
    delete Vc;
  }
  VcList.clear();
  Saps.clear();
  EventList.clear();
  ViolationList.clear();
  Binding = Af = NULL;
  IncomingAnswer = NDIS_STATUS_PENDING;
  HoldClose = false;
  Careless = CARELESS::None;
  OnSendComplete = nullptr;
  OnIncomingCall = nullptr;
  OnReceive = nullptr;
  Quiet = false;
  Received.clear();
  IncomingCallInfo.clear();
}

STANDIN_REQUEST NdisWanStandIn::Query(NDIS_OID Oid, PVOID Buffer, ULONG Length, bool ThroughAf, STANDIN_VC* Vc,
                                      NDIS_REQUEST_TYPE Type)
{
  NDIS_REQUEST Request = {};
  Request.RequestType = Type;
  Request.DATA.QUERY_INFORMATION.Oid = Oid;
  Request.DATA.QUERY_INFORMATION.InformationBuffer = Buffer;
  Request.DATA.QUERY_INFORMATION.InformationBufferLength = Length;
  // A count that the request does not write comes back as 0xEEEE, which tells it apart from a
  // count of 0.
  Request.DATA.QUERY_INFORMATION.BytesWritten = 0xEEEE;
  Request.DATA.QUERY_INFORMATION.BytesNeeded = 0xEEEE;
  // Without an Af handle NDIS passes the request to the adapter's miniport; with one it goes to
  // the call manager behind the address family.
  NDIS_STATUS Status = NdisCoRequest(Binding, ThroughAf ? Af : NULL, Vc != nullptr ? Vc->NdisVc : NULL, NULL, &Request);
  return {Status, Request.DATA.QUERY_INFORMATION.BytesWritten, Request.DATA.QUERY_INFORMATION.BytesNeeded};
}

STANDIN_REQUEST NdisWanStandIn::Set(NDIS_OID Oid, PVOID Buffer, ULONG Length, bool ThroughAf, STANDIN_VC* Vc)
{
  NDIS_REQUEST Request = {};
  Request.RequestType = NdisRequestSetInformation;
  Request.DATA.SET_INFORMATION.Oid = Oid;
  Request.DATA.SET_INFORMATION.InformationBuffer = Buffer;
  Request.DATA.SET_INFORMATION.InformationBufferLength = Length;
  Request.DATA.SET_INFORMATION.BytesRead = 0xEEEE;
  Request.DATA.SET_INFORMATION.BytesNeeded = 0xEEEE;
  NDIS_STATUS Status = NdisCoRequest(Binding, ThroughAf ? Af : NULL, Vc != nullptr ? Vc->NdisVc : NULL, NULL, &Request);
  // BytesDone carries BytesRead here, where Query puts BytesWritten into it.
  return {Status, Request.DATA.SET_INFORMATION.BytesRead, Request.DATA.SET_INFORMATION.BytesNeeded};
}

NDIS_STATUS NdisWanStandIn::RegisterRawSap(const void* Sap, ULONG Length, NDIS_HANDLE* Handle)
{
  // NDIS is given a private copy of exactly Length bytes, whatever they contain, so malformed
  // records can be passed too.
  std::vector<UCHAR> Record(Length);
  memcpy(Record.data(), Sap, Length);
  NDIS_STATUS Status = NdisClRegisterSap(Af, this, reinterpret_cast<PCO_SAP>(Record.data()), Handle);
  if (Status == NDIS_STATUS_SUCCESS) {
    // Only registered SAPs are listed, as teardown deregisters each handle it finds here.
    Saps.push_back(*Handle);
  }
  return Status;
}

NDIS_STATUS NdisWanStandIn::RegisterSap(ULONG Line, ULONG Address, ULONG MediaModes, NDIS_HANDLE* Sap)
{
  // SapLength counts the TAPI part alone, not the two ULONGs in front of it, so the record handed
  // on is 8 bytes longer than SapLength says.
  struct {
    ULONG SapType;
    ULONG SapLength;
    CO_AF_TAPI_SAP Tapi;
  } Record = {AF_TAPI_SAP_TYPE, sizeof(CO_AF_TAPI_SAP), {Line, Address, MediaModes}};
  return RegisterRawSap(&Record, sizeof(Record), Sap);
}

NDIS_STATUS NdisWanStandIn::DeregisterSap(NDIS_HANDLE Sap)
{
  NDIS_STATUS Status = NdisClDeregisterSap(Sap);
  // The handle is dropped whatever the status was, so a refused SAP is not tried again by
  // ReleaseBinding. Loops that call this must walk a copy of Saps.
  std::erase(Saps, Sap);
  return Status;
}

STANDIN_VC* NdisWanStandIn::CreateVc()
{
  auto* Vc = new STANDIN_VC;
  // Vc serves as the context of later callbacks, and NDIS writes its handle straight into it. It
  // joins VcList only after success, so a failed create leaves nothing to clean up.
  if (NdisCoCreateVc(Binding, Af, Vc, &Vc->NdisVc) != NDIS_STATUS_SUCCESS) {
    delete Vc;
    return nullptr;
  }
  std::lock_guard<std::mutex> Guard(Lock);
  VcList.push_back(Vc);
  return Vc;
}

// On success Vc is freed and the caller's pointer is dead. On any other status it stays valid and
// listed, so the delete can be repeated. Lock is not held during the NDIS call.
NDIS_STATUS NdisWanStandIn::DeleteVc(STANDIN_VC* Vc)
{
  NDIS_STATUS Status = NdisCoDeleteVc(Vc->NdisVc);
  if (Status == NDIS_STATUS_SUCCESS) {
    std::lock_guard<std::mutex> Guard(Lock);
    std::erase(VcList, Vc);
    delete Vc;
  }
  return Status;
}

NDIS_STATUS NdisWanStandIn::MakeCall(STANDIN_VC* Vc, const std::u16string& Destination, ULONG Line,
                                     ULONG ExtraMediaBytes)
{
  ULONG DestBytes = (ULONG)(Destination.size() * sizeof(WCHAR));
  ULONG TapiBytes = sizeof(CO_AF_TAPI_MAKE_CALL_PARAMETERS) + DestBytes + ExtraMediaBytes;
  // Each record at its own alignment, as the TAPI proxy lays them out.
  constexpr size_t MediaAt =
      (sizeof(CO_CALL_PARAMETERS) + sizeof(CO_CALL_MANAGER_PARAMETERS) + alignof(CO_MEDIA_PARAMETERS) - 1) &
      ~(alignof(CO_MEDIA_PARAMETERS) - 1);
  // MediaAt rounds the end of the manager record up to the media alignment: with an alignment of
  // 8, an end at 44 becomes (44 + 7) & ~7 = 48. ULONGLONG elements align the start, and the extra
  // element makes up for the division rounding down. The vector is zeroed, so fields not set
  // below, and the ExtraMediaBytes after the number, are 0.
  std::vector<ULONGLONG> Storage((MediaAt + sizeof(CO_MEDIA_PARAMETERS) + TapiBytes + 16) / sizeof(ULONGLONG) + 1);
  auto* Base = reinterpret_cast<PUCHAR>(Storage.data());
  auto* Parameters = reinterpret_cast<PCO_CALL_PARAMETERS>(Base);
  auto* Manager = reinterpret_cast<PCO_CALL_MANAGER_PARAMETERS>(Parameters + 1);
  auto* Media = reinterpret_cast<PCO_MEDIA_PARAMETERS>(Base + MediaAt);
  Parameters->Flags = 0;
  Parameters->CallMgrParameters = Manager;
  Parameters->MediaParameters = Media;
  Media->MediaSpecific.Length = TapiBytes;
  auto* Tapi = reinterpret_cast<PCO_AF_TAPI_MAKE_CALL_PARAMETERS>(Media->MediaSpecific.Parameters);
  Tapi->ulLineID = Line;
  // Lengths are in bytes without a terminator: "123" gives 6.
  Tapi->DestAddress.Length = Tapi->DestAddress.MaximumLength = (USHORT)DestBytes;
  // Relative to DestAddress, not to the record. In a 40-byte record with DestAddress at 24 it
  // would be 16, which leads to byte 40, right behind the record, where the number is copied.
  Tapi->DestAddress.Offset =
      sizeof(CO_AF_TAPI_MAKE_CALL_PARAMETERS) - offsetof(CO_AF_TAPI_MAKE_CALL_PARAMETERS, DestAddress);
  memcpy(reinterpret_cast<PUCHAR>(&Tapi->DestAddress) + Tapi->DestAddress.Offset, Destination.data(), DestBytes);
  return NdisClMakeCall(Vc->NdisVc, Parameters, NULL, NULL);
}

NDIS_STATUS NdisWanStandIn::CloseCall(STANDIN_VC* Vc)
{
  // Down from the client's close on: a close that ends at once has no ClCloseCallComplete, and an NDIS VC may be
  // deleted as soon as its close has ended.
  Vc->CallUp = false;
  return NdisClCloseCall(Vc->NdisVc, NULL, NULL, 0);
}

void NdisWanStandIn::IncomingCallComplete(STANDIN_VC* Vc, NDIS_STATUS Status, ULONG Flags)
{
  CO_CALL_PARAMETERS Parameters = {};
  Parameters.Flags = Flags;
  // Accepting does not mark the call as up; CallUp waits for ClCallConnected.
  NdisClIncomingCallComplete(Status, Vc->NdisVc, &Parameters);
}

void NdisWanStandIn::Send(STANDIN_VC* Vc, PNDIS_PACKET Packet)
{
  KIRQL Old;
  KeRaiseIrql(DISPATCH_LEVEL, &Old);
  // The completion can arrive before this returns, so Packet must not be touched afterwards.
  NdisCoSendPackets(Vc->NdisVc, &Packet, 1);
  KeLowerIrql(Old);
}

bool NdisWanStandIn::WaitFor(const std::string& Event)
{
  for (int Waited = 0; Waited < 2000; Waited++) {
    {
      std::lock_guard<std::mutex> Guard(Lock);
      // Compares the whole line including the IRQL suffix, and a line logged before the wait began
      // counts too. Use ClearEvents first when the same event is expected again. The lock is
      // released before each sleep so that callbacks can log.
      if (std::find(EventList.begin(), EventList.end(), Event) != EventList.end()) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::vector<std::string> NdisWanStandIn::Events()
{
  std::lock_guard<std::mutex> Guard(Lock);
  return EventList;
}

std::vector<std::vector<UCHAR>> NdisWanStandIn::TakeReceived()
{
  std::lock_guard<std::mutex> Guard(Lock);
  std::vector<std::vector<UCHAR>> Taken;
  // The swap empties Received, so a packet is handed out once.
  Taken.swap(Received);
  return Taken;
}

std::vector<UCHAR> NdisWanStandIn::LastIncomingCallInfo()
{
  std::lock_guard<std::mutex> Guard(Lock);
  return IncomingCallInfo;
}

void NdisWanStandIn::ClearEvents()
{
  std::lock_guard<std::mutex> Guard(Lock);
  EventList.clear();
}

std::vector<STANDIN_VC*> NdisWanStandIn::Vcs()
{
  std::lock_guard<std::mutex> Guard(Lock);
  // Copies the pointers, not the VCs: one that NDIS made may be freed once the lock is released.
  return VcList;
}

std::vector<STANDIN_VC*> NdisWanStandIn::OwnVcs()
{
  std::lock_guard<std::mutex> Guard(Lock);
  std::vector<STANDIN_VC*> Own;
  std::copy_if(VcList.begin(), VcList.end(), std::back_inserter(Own), [](STANDIN_VC* Vc) { return !Vc->MadeByNdis; });
  return Own;
}

std::vector<STANDIN_VC*> NdisWanStandIn::VcsWithCallUp()
{
  std::lock_guard<std::mutex> Guard(Lock);
  std::vector<STANDIN_VC*> Up;
  std::copy_if(VcList.begin(), VcList.end(), std::back_inserter(Up), [](STANDIN_VC* Vc) { return Vc->CallUp.load(); });
  return Up;
}

STANDIN_VC* NdisWanStandIn::NewestNdisVc()
{
  std::lock_guard<std::mutex> Guard(Lock);
  // The empty check has to come first, since back() needs an element.
  return VcList.empty() || !VcList.back()->MadeByNdis ? nullptr : VcList.back();
}

std::vector<std::string> NdisWanStandIn::Violations()
{
  std::lock_guard<std::mutex> Guard(Lock);
  return ViolationList;
}

// Takes Lock, so it must not be called by code that already holds it.
void NdisWanStandIn::Log(const std::string& Event)
{
  std::lock_guard<std::mutex> Guard(Lock);
  EventList.push_back(Event);
}

void NdisWanStandIn::Violation(const std::string& Rule)
{
  std::lock_guard<std::mutex> Guard(Lock);
  ViolationList.push_back(Rule);
}

PacketPool::PacketPool(UINT Descriptors)
{
  NDIS_STATUS Status;
  // No overflow descriptors, and 16 bytes of protocol reserved space in each packet.
  NdisAllocatePacketPoolEx(&Status, &Pool, Descriptors, 0, 16);
}

PacketPool::~PacketPool()
{
  for (PNDIS_PACKET Packet : Made) {
    for (PNDIS_BUFFER Buffer = Packet->Private.Head; Buffer != NULL;) {
      // Read before the free, which gives up the descriptor holding the link. The bytes belong to
      // the caller of Make and are not freed here.
      PNDIS_BUFFER Next = Buffer->Next;
      NdisFreeBuffer(Buffer);
      Buffer = Next;
    }
    NdisFreePacket(Packet);
  }
  NdisFreePacketPool(Pool);
}

PNDIS_PACKET PacketPool::Make(const std::vector<std::vector<UCHAR>*>& Buffers)
{
  NDIS_STATUS Status;
  PNDIS_PACKET Packet = NULL;
  NdisAllocatePacket(&Status, &Packet, Pool);
  // Each descriptor points into the caller's vector without copying, so the vectors must outlive
  // the packet's use and must not be resized meanwhile. Their order is the order of the data.
  for (std::vector<UCHAR>* Bytes : Buffers) {
    PNDIS_BUFFER Buffer;
    NdisAllocateBuffer(&Status, &Buffer, NULL, Bytes->data(), (UINT)Bytes->size());
    NdisChainBufferAtBack(Packet, Buffer);
  }
  Made.push_back(Packet);
  return Packet;
}

PKV_DEVNODE CreateKvmpaDevnode(NTSTATUS* Status)
{
  KV_DEVICE_DESCRIPTION Description;
  Description.DeviceId = u"kvmpa";
  Description.InstanceId = u"0000";
  Description.HardwareIds = {u"ROOT\\kvmpa"};
  Description.Service = u"kvmpa";
  Description.ClassName = u"Net";
  Description.Persistent = false;
  return KvPnpCreateDevnode(Description, Status);
}

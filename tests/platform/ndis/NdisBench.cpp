/*
 * Plays both ends of a connection for NDIS: the Mp and Cm handlers answer as the miniport and its
 * call manager, the Cl handlers as the client. The handlers log their calls and keep packets and
 * NDIS handles in the globals Miniport and Client, where the tests read them and take the handles
 * for their own calls into NDIS. Answers that a test may vary also come from these globals, so
 * they have to be set before the call they affect. SetUp makes the globals fresh, StartAdapter
 * loads the two drivers and the devnode, and TearDown removes the devnodes before it unloads the
 * drivers.
 */
#include "NdisBench.h"

#include "CoNdisProtocol.h"
#include "ldr_loader.h"

NULL_MINIPORT Miniport;
TEST_CLIENT Client;
// Declared ahead because MpInitialize registers the table, while its definition needs the Cm
// handlers further down.
extern NDIS_CALL_MANAGER_CHARACTERISTICS NullCallManager;

namespace {

// Handlers can run on a thread other than the one that reads the log, as when a test removes the
// adapter on a thread of its own.
std::mutex LogLock;
std::vector<std::string> LogLines;

// Upper case without prefix or padding: status 0 becomes "0" and 0xFE001001 becomes "FE001001".
// Tests compare whole log lines, so a change of format breaks them.
std::string Hex(ULONG Value)
{
  char Text[16];
  snprintf(Text, sizeof(Text), "%X", Value);
  return Text;
}

// ---- the null miniport ----------------------------------------------------------------------------------------

NDIS_STATUS NTAPI MpInitialize(PNDIS_STATUS, PUINT SelectedMediumIndex, PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                               NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE)
{
  BenchLog("mp: initialize");
  UINT Index = 0;
  // NDIS offers a list of media and wants the index of the chosen one. Running off the end means
  // that CoWan was not offered, which fails the start.
  while (Index < MediumArraySize && MediumArray[Index] != NdisMediumCoWan) {
    Index++;
  }
  if (Index == MediumArraySize) {
    return NDIS_STATUS_UNSUPPORTED_MEDIA;
  }
  *SelectedMediumIndex = Index;
  Miniport.Adapter = MiniportAdapterHandle;
  // The context given here is &Miniport, the same pointer that CmOpenAf expects back as its
  // binding context.
  if (Miniport.SetAttributes) {
    NdisMSetAttributesEx(MiniportAdapterHandle, &Miniport, 0, Miniport.Attributes, NdisInterfaceInternal);
  }
  CO_ADDRESS_FAMILY Family = {CO_ADDRESS_FAMILY_TAPI_PROXY, 5, 1};
  // The result of the registration is the result of the initialization, so a refused call manager
  // also fails the adapter's start.
  return NdisMCmRegisterAddressFamily(MiniportAdapterHandle, &Family, &NullCallManager, sizeof(NullCallManager));
}

VOID NTAPI MpHalt(NDIS_HANDLE)
{
  BenchLog("mp: halt");
  // The hook runs after the halt is logged, so whatever it causes comes later in the log than "mp:
  // halt".
  if (Miniport.OnHalt != nullptr) {
    Miniport.OnHalt();
  }
}

BOOLEAN NTAPI MpCheckForHang(NDIS_HANDLE)
{
  BenchLog("mp: check for hang");
  // Answering TRUE tells NDIS that the adapter hangs, which is how a test can provoke a reset.
  return Miniport.Hung;
}

NDIS_STATUS NTAPI MpReset(PBOOLEAN, NDIS_HANDLE)
{
  BenchLog("mp: reset");
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI MpQuery(NDIS_HANDLE, NDIS_OID Oid, PVOID, ULONG, PULONG BytesWritten, PULONG)
{
  BenchLog("mp: query " + Hex(Oid));
  *BytesWritten = 0;
  // The two power OIDs succeed without any data; every other query is refused, also with zero
  // bytes written.
  return Oid == OID_PNP_CAPABILITIES || Oid == OID_PNP_QUERY_POWER ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS NTAPI MpSet(NDIS_HANDLE, NDIS_OID Oid, PVOID Buffer, ULONG, PULONG, PULONG)
{
  // The NDIS device states start at 1 for D0, so one is subtracted for the log: a buffer holding 4
  // is logged as " D3".
  BenchLog("mp: set " + Hex(Oid) + (Oid == OID_PNP_SET_POWER ? " D" + Hex(*(PULONG)Buffer - 1) : ""));
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI MpReturnPacket(NDIS_HANDLE, PNDIS_PACKET Packet)
{
  BenchLog("mp: return packet");
  Miniport.Returned.push_back(Packet);
}

NDIS_STATUS NTAPI MpActivateVc(NDIS_HANDLE, PCO_CALL_PARAMETERS)
{
  BenchLog("mp: activate vc");
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI MpDeactivateVc(NDIS_HANDLE)
{
  BenchLog("mp: deactivate vc");
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI MpSendPackets(NDIS_HANDLE, PPNDIS_PACKET Packets, UINT Count)
{
  BenchLog("mp: send " + std::to_string(Count));
  // The packets are kept and not completed. A test completes them itself with NdisMCoSendComplete,
  // and so decides when and how often that happens.
  for (UINT Index = 0; Index < Count; Index++) {
    Miniport.Sent.push_back(Packets[Index]);
  }
}

NDIS_STATUS NTAPI MpCoRequest(NDIS_HANDLE, NDIS_HANDLE Vc, PNDIS_REQUEST Request)
{
  // Query and set requests both begin with the OID, so it can be read through the query form for
  // either.
  BenchLog(std::string("mp: request ") + Hex(Request->DATA.QUERY_INFORMATION.Oid) + (Vc != NULL ? " on vc" : ""));
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI MpShutdown(NDIS_HANDLE)
{
  BenchLog("mp: shutdown");
}

// ---- its call manager -----------------------------------------------------------------------------------------

NDIS_STATUS NTAPI CmCreateVc(NDIS_HANDLE, NDIS_HANDLE NdisVcHandle, PNDIS_HANDLE Context)
{
  // This NULL_VC belongs to a VC the client asked for, and CmDeleteVc frees it. For a VC the call
  // manager creates itself, the test allocates the NULL_VC and frees it.
  BenchLog("cm: create vc");
  *Context = new NULL_VC{NdisVcHandle};
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI CmDeleteVc(NDIS_HANDLE Context)
{
  BenchLog("cm: delete vc");
  delete static_cast<NULL_VC*>(Context);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI CmOpenAf(NDIS_HANDLE BindingContext, PCO_ADDRESS_FAMILY, NDIS_HANDLE NdisAfHandle,
                           PNDIS_HANDLE AfContext)
{
  // A wrong context changes the log line, so it shows up in a test that compares the log.
  BenchLog(std::string("cm: open af") + (BindingContext == &Miniport ? "" : " with a foreign binding context"));
  // IncomingVc needs this handle to create a VC on the client's address family.
  Miniport.NdisAf = NdisAfHandle;
  *AfContext = &Miniport;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI CmCloseAf(NDIS_HANDLE)
{
  BenchLog("cm: close af");
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI CmRegisterSap(NDIS_HANDLE, PCO_SAP, NDIS_HANDLE NdisSapHandle, PNDIS_HANDLE SapContext)
{
  BenchLog("cm: register sap");
  // Tests pass this handle to NdisMCmDispatchIncomingCall, so a SAP must have been registered
  // before a call can be offered.
  Miniport.NdisSap = NdisSapHandle;
  *SapContext = &Miniport;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI CmDeregisterSap(NDIS_HANDLE)
{
  BenchLog("cm: deregister sap");
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI CmMakeCall(NDIS_HANDLE, PCO_CALL_PARAMETERS, NDIS_HANDLE, PNDIS_HANDLE)
{
  BenchLog("cm: make call");
  // The default answer is pending; the test then finishes the call with NdisMCmMakeCallComplete.
  return Miniport.MakeCallAnswer;
}

NDIS_STATUS NTAPI CmCloseCall(NDIS_HANDLE, NDIS_HANDLE, PVOID, UINT)
{
  BenchLog("cm: close call");
  return Miniport.CloseCallAnswer;
}

VOID NTAPI CmIncomingCallComplete(NDIS_STATUS Status, NDIS_HANDLE, PCO_CALL_PARAMETERS)
{
  BenchLog("cm: incoming call complete " + Hex(Status));
}

NDIS_STATUS NTAPI CmRequest(NDIS_HANDLE, NDIS_HANDLE Vc, NDIS_HANDLE, PNDIS_REQUEST Request)
{
  BenchLog("cm: request " + Hex(Request->DATA.QUERY_INFORMATION.Oid) + (Vc != NULL ? " on vc" : ""));
  return NDIS_STATUS_SUCCESS;
}

NTSTATUS NTAPI MiniportEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
  Miniport.Driver = DriverObject;
  NdisInitializeWrapper(&Miniport.Wrapper, DriverObject, RegistryPath, NULL);
  // The exact status is kept in Miniport because the entry routine itself answers only
  // STATUS_UNSUCCESSFUL for any failure. A failed registration also has to give the wrapper back
  // here.
  Miniport.RegistrationStatus = NdisMRegisterMiniport(Miniport.Wrapper, &Miniport.Table, Miniport.TableLength);
  if (Miniport.RegistrationStatus != NDIS_STATUS_SUCCESS) {
    NdisTerminateWrapper(Miniport.Wrapper, NULL);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// ---- the client -----------------------------------------------------------------------------------------------

NDIS_STATUS NTAPI ClCreateVc(NDIS_HANDLE, NDIS_HANDLE NdisVcHandle, PNDIS_HANDLE Context)
{
  BenchLog("cl: create vc");
  // The flag marks a VC that NDIS announced through this handler, in contrast to one the client
  // made in ClientVc. ReleaseClientBinding deletes only the latter kind.
  auto* Vc = new CLIENT_VC{NdisVcHandle, true};
  Client.Vcs.push_back(Vc);
  *Context = Vc;
  return NDIS_STATUS_SUCCESS;
}

void Forget(CLIENT_VC* Vc)
{
  // The pointer leaves the list before the VC is freed, otherwise TearDown would free it a second
  // time.
  std::erase(Client.Vcs, Vc);
  delete Vc;
}

NDIS_STATUS NTAPI ClDeleteVc(NDIS_HANDLE Context)
{
  auto* Vc = static_cast<CLIENT_VC*>(Context);
  // NDIS is expected to call this only for VCs that came through ClCreateVc; the other wording
  // makes a violation visible in the log.
  BenchLog(Vc->MadeByNdis ? "cl: delete vc" : "cl: delete vc it made itself");
  Forget(Vc);
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI ClMakeCallComplete(NDIS_STATUS Status, NDIS_HANDLE, NDIS_HANDLE, PCO_CALL_PARAMETERS)
{
  BenchLog("cl: make call complete " + Hex(Status));
}

VOID NTAPI ClCloseCallComplete(NDIS_STATUS Status, NDIS_HANDLE, NDIS_HANDLE)
{
  BenchLog("cl: close call complete " + Hex(Status));
}

NDIS_STATUS NTAPI ClIncomingCall(NDIS_HANDLE, NDIS_HANDLE, PCO_CALL_PARAMETERS)
{
  BenchLog("cl: incoming call");
  // While this is pending, the test answers the call later with NdisClIncomingCallComplete.
  return Client.IncomingAnswer;
}

VOID NTAPI ClIncomingCloseCall(NDIS_STATUS, NDIS_HANDLE, PVOID, UINT)
{
  BenchLog("cl: incoming close call");
}

VOID NTAPI ClCallConnected(NDIS_HANDLE)
{
  BenchLog("cl: call connected");
}

NDIS_CLIENT_CHARACTERISTICS ClientCharacteristics()
{
  NDIS_CLIENT_CHARACTERISTICS Table = {};
  Table.MajorVersion = 5;
  Table.MinorVersion = 0;
  Table.ClCreateVcHandler = ClCreateVc;
  Table.ClDeleteVcHandler = ClDeleteVc;
  Table.ClMakeCallCompleteHandler = ClMakeCallComplete;
  Table.ClCloseCallCompleteHandler = ClCloseCallComplete;
  Table.ClIncomingCallHandler = ClIncomingCall;
  Table.ClIncomingCloseCallHandler = ClIncomingCloseCall;
  Table.ClCallConnectedHandler = ClCallConnected;
  return Table;
}

VOID NTAPI ClBind(PNDIS_STATUS Status, NDIS_HANDLE, PNDIS_STRING DeviceName, PVOID, PVOID)
{
  BenchLog("cl: bind");
  KvOpenCoWanAdapter(Status, &Client.Binding, Client.Protocol, &Client, DeviceName);
}

VOID NTAPI ClAfNotify(NDIS_HANDLE, PCO_ADDRESS_FAMILY Family)
{
  BenchLog("cl: af " + Hex(Family->AddressFamily));
  NDIS_CLIENT_CHARACTERISTICS Table = ClientCharacteristics();
  // CmOpenAf answers at once, so the open must succeed here without pending, and Client.Af can be
  // used as soon as this returns.
  NDIS_STATUS Status = NdisClOpenAddressFamily(Client.Binding, Family, &Client, &Table, sizeof(Table), &Client.Af);
  EXPECT_EQ(NDIS_STATUS_SUCCESS, Status);
}

VOID NTAPI ClUnbind(PNDIS_STATUS Status, NDIS_HANDLE, NDIS_HANDLE UnbindContext)
{
  // Stored before the line is logged: a test on another thread waits for "cl: unbind" and then
  // uses the context.
  Client.UnbindContext = UnbindContext;
  BenchLog("cl: unbind");
  // Nothing is released in this case. The test calls ReleaseClientBinding, if it wants the binding
  // closed, and then NdisCompleteUnbindAdapter.
  if (Client.PendUnbind) {
    *Status = NDIS_STATUS_PENDING;
    return;
  }
  ReleaseClientBinding(Status);
}

VOID NTAPI ClSendComplete(NDIS_STATUS Status, NDIS_HANDLE, PNDIS_PACKET Packet)
{
  BenchLog("cl: send complete " + Hex(Status));
  Client.SendCompletes.emplace_back(Status, Packet);
}

UINT NTAPI ClReceive(NDIS_HANDLE, NDIS_HANDLE, PNDIS_PACKET Packet)
{
  BenchLog("cl: receive");
  Client.Received.push_back(Packet);
  // The result is the number of references the client keeps. A packet with status RESOURCES goes
  // back to the miniport when the indication returns, so none may be kept on it.
  return NDIS_GET_PACKET_STATUS(Packet) == NDIS_STATUS_RESOURCES ? 0 : Client.ReceiveKeep;
}

VOID NTAPI ClReceiveComplete(NDIS_HANDLE)
{
  BenchLog("cl: receive complete");
}

VOID NTAPI ClStatus(NDIS_HANDLE, NDIS_HANDLE Vc, NDIS_STATUS Status, PVOID, UINT Size)
{
  BenchLog("cl: status " + Hex(Status) + " size " + std::to_string(Size) + (Vc != NULL ? " on vc" : ""));
}

NTSTATUS NTAPI ClientEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
  return KvRegisterCoProtocol({ClBind, ClUnbind, ClAfNotify, ClSendComplete, ClReceive, ClReceiveComplete, ClStatus},
                              &Client.Protocol);
}

VOID NTAPI ClientUnload(PDRIVER_OBJECT)
{
  KvDeregisterCoProtocol(&Client.Protocol);
}

} // namespace

void ReleaseClientBinding(PNDIS_STATUS Status)
{
  if (Client.Sap != NULL) {
    NdisClDeregisterSap(Client.Sap);
    Client.Sap = NULL;
  }
  // Runs over a copy, because Forget erases from Client.Vcs inside the loop.
  for (CLIENT_VC* Vc : std::vector<CLIENT_VC*>(Client.Vcs)) {
    // VCs made by NDIS are left alone, since the call manager that created them has to delete
    // them.
    if (!Vc->MadeByNdis && NdisCoDeleteVc(Vc->NdisVc) == NDIS_STATUS_SUCCESS) {
      Forget(Vc);
    }
  }
  // The address family does not close while a VC exists on it. Its handle then stays set, and the
  // binding below stays open as well.
  if (Client.Af != NULL && NdisClCloseAddressFamily(Client.Af) == NDIS_STATUS_SUCCESS) {
    Client.Af = NULL;
  }
  if (Client.Af == NULL) {
    NdisCloseAdapter(Status, Client.Binding);
    Client.Binding = NULL;
  }
}

// Filled by position, so the order is that of the NDIS structure. The completion slots for
// activating and deactivating can stay NULL because MpActivateVc and MpDeactivateVc never pend.
NDIS_CALL_MANAGER_CHARACTERISTICS NullCallManager = {5,
                                                     1,
                                                     0,
                                                     0,
                                                     CmCreateVc,
                                                     CmDeleteVc,
                                                     CmOpenAf,
                                                     CmCloseAf,
                                                     CmRegisterSap,
                                                     CmDeregisterSap,
                                                     CmMakeCall,
                                                     CmCloseCall,
                                                     CmIncomingCallComplete,
                                                     NULL,
                                                     NULL,
                                                     NULL,
                                                     NULL,
                                                     NULL,
                                                     CmRequest,
                                                     NULL};

void BenchLog(const std::string& Line)
{
  std::lock_guard<std::mutex> Guard(LogLock);
  LogLines.push_back(Line);
}

// The buffer describes Data and does not copy it, so Data must stay in place for as long as the
// packet is in use.
PNDIS_PACKET ClientPacket(NDIS_HANDLE Pool, PVOID Data, UINT Length)
{
  NDIS_STATUS Status;
  PNDIS_PACKET Packet = NULL;
  NdisAllocatePacket(&Status, &Packet, Pool);
  EXPECT_EQ(NDIS_STATUS_SUCCESS, Status);
  PNDIS_BUFFER Buffer = NULL;
  NdisAllocateBuffer(&Status, &Buffer, NULL, Data, Length);
  EXPECT_EQ(NDIS_STATUS_SUCCESS, Status);
  NdisChainBufferAtBack(Packet, Buffer);
  return Packet;
}

void FreeClientPacket(PNDIS_PACKET Packet)
{
  PNDIS_BUFFER Buffer = Packet->Private.Head;
  while (Buffer != NULL) {
    // The link is read before the buffer that holds it is freed. Freeing the packet alone would
    // leave its chained buffers behind.
    PNDIS_BUFFER Next = Buffer->Next;
    NdisFreeBuffer(Buffer);
    Buffer = Next;
  }
  NdisFreePacket(Packet);
}

void NdisTest::SetUp()
{
  // The hook captures this fixture, so TearDown has to take it out before the fixture goes away.
  KiSetStopHook([this](const KI_STOP& Stop) {
    std::lock_guard<std::mutex> Guard(StopLock);
    StopList.push_back(Stop);
  });
  KiUseManualClock();
  // Both globals outlive a test, so they are replaced to keep handles, packets and answers of the
  // previous test out of this one.
  Miniport = NULL_MINIPORT();
  Client = TEST_CLIENT();
  // A reference, so the handlers land in the table that MiniportEntry registers. A test can still
  // change it between SetUp and StartAdapter.
  NDIS51_MINIPORT_CHARACTERISTICS& Table = Miniport.Table;
  Table.MajorNdisVersion = 5;
  Table.MinorNdisVersion = 1;
  Table.InitializeHandler = MpInitialize;
  Table.HaltHandler = MpHalt;
  Table.CheckForHangHandler = MpCheckForHang;
  Table.ResetHandler = MpReset;
  Table.QueryInformationHandler = MpQuery;
  Table.SetInformationHandler = MpSet;
  Table.ReturnPacketHandler = MpReturnPacket;
  Table.CoActivateVcHandler = MpActivateVc;
  Table.CoDeactivateVcHandler = MpDeactivateVc;
  Table.CoSendPacketsHandler = MpSendPackets;
  Table.CoRequestHandler = MpCoRequest;
  Table.AdapterShutdownHandler = MpShutdown;
  ClearLog();
}

void NdisTest::TearDown()
{
  // The devnodes go first so that no adapter is using the drivers when they are unloaded. The
  // client follows before the miniport, and a driver the test never loaded is skipped.
  KvPnpRemoveAll();
  for (const char16_t* Service : {u"kvndiscl", u"kvnullmp"}) {
    if (PDRIVER_OBJECT Driver = KvFindDriver(Service)) {
      EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(Driver));
    }
  }
  // What is left are VCs that neither the test nor the removal deleted.
  for (CLIENT_VC* Vc : Client.Vcs) {
    delete Vc;
  }
  // Read only now, so that stops raised by the removal and the unloading count too. A test that
  // expects a stop must have taken it before.
  for (const KI_STOP& Stop : TakeStops()) {
    ADD_FAILURE() << "unexpected stop: " << Stop.Line;
  }
  KiSetStopHook(nullptr);
  KiUseRealClock();
}

NTSTATUS NdisTest::StartAdapter()
{
  PDRIVER_OBJECT Driver;
  NTSTATUS Status = KvCreateDriver(u"kvnullmp", MiniportEntry, &Driver);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  // The client is registered before the devnode exists, so it is already there to be bound when
  // the adapter starts.
  EXPECT_EQ(STATUS_SUCCESS, RegisterClient(&Driver));
  KV_DEVICE_DESCRIPTION Description;
  Description.DeviceId = u"kvnullmp";
  Description.InstanceId = u"0000";
  Description.HardwareIds = {u"ROOT\\kvnullmp"};
  Description.Service = u"kvnullmp";
  Description.ClassName = u"Net";
  Description.Persistent = false;
  Devnode = KvPnpCreateDevnode(Description, &Status);
  return Status;
}

NTSTATUS NdisTest::RegisterClient(PDRIVER_OBJECT* Driver)
{
  NTSTATUS Status = KvCreateDriver(u"kvndiscl", ClientEntry, Driver);
  if (NT_SUCCESS(Status)) {
    (*Driver)->DriverUnload = ClientUnload;
  }
  return Status;
}

void NdisTest::RemoveAdapter()
{
  ASSERT_EQ(STATUS_SUCCESS, KvPnpQueryRemoveDevice(Devnode));
}

CLIENT_VC* NdisTest::ClientVc()
{
  // MadeByNdis stays false, so ReleaseClientBinding deletes this VC if the test has not done so.
  auto* Vc = new CLIENT_VC;
  EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisCoCreateVc(Client.Binding, Client.Af, Vc, &Vc->NdisVc));
  Client.Vcs.push_back(Vc);
  return Vc;
}

CLIENT_VC* NdisTest::IncomingVc(NULL_VC** MiniportVc)
{
  // Creating the VC makes NDIS call ClCreateVc, which appends the client's half to Client.Vcs; the
  // last entry is therefore the partner of this one. The caller owns the NULL_VC it gets.
  auto* Ours = new NULL_VC;
  EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisMCmCreateVc(Miniport.Adapter, Miniport.NdisAf, Ours, &Ours->NdisVc));
  *MiniportVc = Ours;
  return Client.Vcs.empty() ? nullptr : Client.Vcs.back();
}

NDIS_STATUS NdisTest::DeleteClientVc(CLIENT_VC* Vc)
{
  NDIS_STATUS Status = NdisCoDeleteVc(Vc->NdisVc);
  // After a refusal the VC still exists, so it stays in the list for a later deletion.
  if (Status == NDIS_STATUS_SUCCESS) {
    Forget(Vc);
  }
  return Status;
}

void NdisTest::RegisterSap()
{
  struct {
    CO_SAP Header;
    UCHAR Rest[11];
  } Sap = {{0x8000, 12, {0}}, {}};
  ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisClRegisterSap(Client.Af, &Client, &Sap.Header, &Client.Sap));
}

std::vector<std::string> NdisTest::Log()
{
  std::lock_guard<std::mutex> Guard(LogLock);
  return LogLines;
}

void NdisTest::ClearLog()
{
  std::lock_guard<std::mutex> Guard(LogLock);
  LogLines.clear();
}

std::vector<KI_STOP> NdisTest::TakeStops()
{
  std::lock_guard<std::mutex> Guard(StopLock);
  std::vector<KI_STOP> Taken;
  // Swapping empties the list, so stops a test has taken no longer fail it in TearDown.
  Taken.swap(StopList);
  return Taken;
}

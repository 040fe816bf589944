// Bench of the NDIS conformance tests: a null connection-oriented miniport with an integrated call manager of
// address family 0x801, and a small client protocol, both drivers of the test process. Every handler either
// side sees is logged in one sequence ("mp: halt", "cl: unbind"), so a test can assert the order across both.
#pragma once

#include <gtest/gtest.h>

#include <ndis.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ke_control.h"
#include "pnp_manager.h"

struct NULL_VC {
  NDIS_HANDLE NdisVc = NULL;
};

// What the null miniport does; tests change it before the adapter starts.
struct NULL_MINIPORT {
  NDIS51_MINIPORT_CHARACTERISTICS Table = {}; // as DriverEntry registers it; filled by the fixture
  UINT TableLength = sizeof(NDIS51_MINIPORT_CHARACTERISTICS);
  bool SetAttributes = true;
  bool Hung = false;
  ULONG Attributes = NDIS_ATTRIBUTE_DESERIALIZE | NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT;
  NDIS_STATUS MakeCallAnswer = NDIS_STATUS_PENDING;
  NDIS_STATUS CloseCallAnswer = NDIS_STATUS_PENDING;
  NDIS_STATUS RegistrationStatus = NDIS_STATUS_SUCCESS;
  NDIS_HANDLE Wrapper = NULL;
  NDIS_HANDLE Adapter = NULL;
  NDIS_HANDLE NdisAf = NULL;
  NDIS_HANDLE NdisSap = NULL;
  PDRIVER_OBJECT Driver = NULL;
  std::vector<PNDIS_PACKET> Sent;
  std::vector<PNDIS_PACKET> Returned;
  // Called inside MiniportHalt, for a test that leaves something behind there.
  void (*OnHalt)() = nullptr;
};

struct CLIENT_VC {
  NDIS_HANDLE NdisVc = NULL;
  bool MadeByNdis = false;
};

struct TEST_CLIENT {
  NDIS_HANDLE Protocol = NULL;
  NDIS_HANDLE Binding = NULL;
  NDIS_HANDLE Af = NULL;
  NDIS_HANDLE Sap = NULL;
  NDIS_STATUS IncomingAnswer = NDIS_STATUS_PENDING;
  UINT ReceiveKeep = 0;
  // ProtocolUnbindAdapter pends, and the test completes it with the context it was given.
  bool PendUnbind = false;
  NDIS_HANDLE UnbindContext = NULL;
  std::vector<CLIENT_VC*> Vcs;
  std::vector<std::pair<NDIS_STATUS, PNDIS_PACKET>> SendCompletes;
  std::vector<PNDIS_PACKET> Received;
};

extern NULL_MINIPORT Miniport;
extern TEST_CLIENT Client;

class NdisTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Loads the null miniport and the client, and starts ROOT\kvnullmp\0000; answers the devnode's start status.
  NTSTATUS StartAdapter();
  // The client driver alone.
  NTSTATUS RegisterClient(PDRIVER_OBJECT* Driver);
  // Orderly removal of the devnode: unbind, halt, REMOVE.
  void RemoveAdapter();
  // A VC the client makes on the AF; a VC the miniport's call manager makes for an incoming call.
  CLIENT_VC* ClientVc();
  CLIENT_VC* IncomingVc(NULL_VC** MiniportVc);
  NDIS_STATUS DeleteClientVc(CLIENT_VC* Vc);
  // The client's SAP, which incoming calls are offered to.
  void RegisterSap();

  std::vector<std::string> Log();
  void ClearLog();
  std::vector<KI_STOP> TakeStops();

  PKV_DEVNODE Devnode = NULL;

private:
  std::mutex StopLock;
  std::vector<KI_STOP> StopList;
};

void BenchLog(const std::string& Line);
// What the client's unbind releases, in order: its SAP, its VCs, the address family and the binding.
void ReleaseClientBinding(PNDIS_STATUS Status);
// A packet of the client's pool with one buffer over Data.
PNDIS_PACKET ClientPacket(NDIS_HANDLE Pool, PVOID Data, UINT Length);
void FreeClientPacket(PNDIS_PACKET Packet);

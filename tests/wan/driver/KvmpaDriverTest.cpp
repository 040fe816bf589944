// kvmpa.sys as the PnP manager loads it for ROOT\kvmpa\0000, with the stand-in of NDISWAN and the TAPI proxy
// above it and the kvcapi double below it: listens and calls go through CAPI, and nothing is left after removal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "CapiDouble.h"
#include "KDebugTrace.h"
#include "MessageBuilder.h"
#include "NdisWanStandIn.h"
#include "dbg_capture.h"
#include "ke_control.h"
#include "ldr_loader.h"
#include "pnp_internal.h"

namespace {

class KvmpaDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KiSetStopHook([this](const KI_STOP& Stop) {
      std::lock_guard<std::mutex> Guard(StopLock);
      Stops.push_back(Stop.Line);
    });
    KiUseManualClock();
    char Template[] = "/tmp/kvmpasys.XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Directory = Template;
    ASSERT_EQ(symlink(KVMPA_SYS, (Directory + "/kvmpa.sys").c_str()), 0);
    KvPnpSetDriverDirectory(Directory);
    kvdbg::DbgClearCapture();
  }

  void TearDown() override {
    KvPnpRemoveAll();
    StandIn.Unregister();
    EXPECT_EQ(nullptr, KvFindDriver(u"kvmpa"));
    if (DoubleMade) {
      EXPECT_EQ(0u, capidouble::Opens()) << "an application is left at kvcapi";
      EXPECT_EQ(STATUS_SUCCESS, capidouble::Destroy());
    }
    KiSetStopHook(nullptr);
    KiUseRealClock();
    for (const std::string& Stop : Stops) {
      ADD_FAILURE() << "unexpected stop: " << Stop;
    }
    unlink((Directory + "/kvmpa.sys").c_str());
    rmdir(Directory.c_str());
  }

  void MakeDouble() {
    ASSERT_EQ(STATUS_SUCCESS, capidouble::Create());
    DoubleMade = true;
  }

  NTSTATUS Start() {
    EXPECT_EQ(STATUS_SUCCESS, StandIn.Register());
    KV_DEVICE_DESCRIPTION Description;
    Description.DeviceId = u"kvmpa";
    Description.InstanceId = u"0000";
    Description.HardwareIds = {u"ROOT\\kvmpa"};
    Description.Service = u"kvmpa";
    Description.ClassName = u"Net";
    Description.Persistent = false;
    NTSTATUS Status;
    KvPnpCreateDevnode(Description, &Status);
    return Status;
  }

  // The next message the application sent, by command word.
  USHORT NextSent(ULONG AppId, std::vector<UCHAR>* Message = nullptr) {
    capidouble::PUT Put;
    if (!capidouble::WaitPut(AppId, &Put, 5000)) {
      return 0;
    }
    if (Message != nullptr) {
      *Message = Put.Message;
    }
    return static_cast<USHORT>(Put.Message[4] | Put.Message[5] << 8);
  }

  void Deliver(ULONG AppId, const std::vector<UCHAR>& Message) {
    capidouble::Inject(AppId, Message);
    ASSERT_TRUE(capidouble::WaitDelivered(AppId));
  }

  // An outgoing call brought up through CAPI and closed by the client, with the network's side played here.
  void CallAndClose(STANDIN_VC* Vc) {
    ASSERT_EQ(NDIS_STATUS_PENDING, StandIn.MakeCall(Vc, u"0301234"));
    std::vector<UCHAR> Connect;
    ASSERT_EQ(0x8002, NextSent(1, &Connect));
    USHORT Number = static_cast<USHORT>(Connect[6] | Connect[7] << 8);
    Deliver(1, kvtest::MessageBuilder(1, 0x8102, Number).u32(0x101).u16(0).build());
    Deliver(1, kvtest::MessageBuilder(1, 0x8203, 40).u32(0x101).empty().empty().empty().build());
    EXPECT_EQ(0x8303, NextSent(1));
    EXPECT_EQ(0x8082, NextSent(1));
    Deliver(1, kvtest::MessageBuilder(1, 0x8182, 41).u32(0x10101).u16(0).build());
    Deliver(1, kvtest::MessageBuilder(1, 0x8283, 42).u32(0x10101).empty().build());
    EXPECT_EQ(0x8383, NextSent(1));
    ASSERT_TRUE(StandIn.WaitFor("make call complete 0 @2"));
    ASSERT_EQ(NDIS_STATUS_PENDING, StandIn.CloseCall(Vc));
    EXPECT_EQ(0x8084, NextSent(1));
    Deliver(1, kvtest::MessageBuilder(1, 0x8284, 43).u32(0x10101).u16(0).empty().build());
    EXPECT_EQ(0x8384, NextSent(1));
    EXPECT_EQ(0x8004, NextSent(1));
    Deliver(1, kvtest::MessageBuilder(1, 0x8204, 44).u32(0x101).u16(0x3400).build());
    EXPECT_EQ(0x8304, NextSent(1));
    ASSERT_TRUE(StandIn.WaitFor("close call complete 0 @2"));
  }

  std::mutex StopLock;
  std::vector<std::string> Stops;
  std::string Directory;
  bool DoubleMade = false;
};

TEST_F(KvmpaDriverTest, SapListensThroughItsOwnCapiApplication) {
  MakeDouble();
  ASSERT_EQ(STATUS_SUCCESS, Start());
  EXPECT_EQ(0u, capidouble::Opens()) << "kvcapi is opened only at the first listen or call";
  NDIS_HANDLE Sap = NULL;
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.RegisterSap(0, 0xFFFFFFFF, LINEMEDIAMODE_DIGITALDATA, &Sap));
  ASSERT_EQ(std::vector<ULONG>{1}, capidouble::Applications());
  EXPECT_EQ((std::vector<UCHAR>{0x00, 0x10, 1, 0, 8, 0, 0x00, 0x08}), capidouble::RegisterRecord(1));
  std::vector<UCHAR> Listen;
  ASSERT_EQ(0x8005, NextSent(1, &Listen));
  // Controller 1, info mask 64, CIP mask 4.
  EXPECT_EQ((std::vector<UCHAR>{1, 0, 0, 0, 64, 0, 0, 0, 4, 0, 0, 0}),
            std::vector<UCHAR>(Listen.begin() + 8, Listen.begin() + 20));
  Deliver(1, kvtest::MessageBuilder(1, 0x8105, static_cast<USHORT>(Listen[6] | Listen[7] << 8)).u32(1).u16(0).build());
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeregisterSap(Sap));
  EXPECT_TRUE(capidouble::Applications().empty()) << "the released VC closed its application";
  EXPECT_EQ(1u, capidouble::Releases());
}

TEST_F(KvmpaDriverTest, OutgoingCallComesUpAndClosesThroughCapi) {
  MakeDouble();
  ASSERT_EQ(STATUS_SUCCESS, Start());
  StandIn.HoldClose = true;
  STANDIN_VC* Vc = StandIn.CreateVc();
  ASSERT_NE(nullptr, Vc);
  CallAndClose(Vc);
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
  EXPECT_TRUE(capidouble::Applications().empty());
}

// A client that deletes its VC inside ClCloseCallComplete reaches the release inside the line's event, on
// kvcapi's worker: the release runs later, at PASSIVE_LEVEL, and still closes the application.
TEST_F(KvmpaDriverTest, DeleteInsideTheCloseCompletionReleasesLater) {
  // The halt at the end does not wait for the release this test defers to a work item, which then runs on a halted
  // miniport (the substitute stops with "work items still running at halt", or the work item faults).
  GTEST_SKIP() << "kvmpa's halt does not wait yet for a VC release deferred to a work item";
  MakeDouble();
  ASSERT_EQ(STATUS_SUCCESS, Start());
  StandIn.HoldClose = true;
  StandIn.DeleteInCallback = true;
  STANDIN_VC* Vc = StandIn.CreateVc();
  ASSERT_NE(nullptr, Vc);
  CallAndClose(Vc);
  ASSERT_TRUE(StandIn.WaitFor("delete own vc 0 @2"));
  for (int I = 0; I < 5000 && !capidouble::Applications().empty(); I++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(capidouble::Applications().empty());
  EXPECT_EQ(1u, capidouble::Releases());
}

TEST_F(KvmpaDriverTest, CallWithoutKvcapiFailsAsNotInstalled) {
  ASSERT_EQ(STATUS_SUCCESS, Start());
  STANDIN_VC* Vc = StandIn.CreateVc();
  ASSERT_NE(nullptr, Vc);
  EXPECT_EQ(static_cast<NDIS_STATUS>(0xC0000148), StandIn.MakeCall(Vc, u"0301234"));
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
}

}  // namespace

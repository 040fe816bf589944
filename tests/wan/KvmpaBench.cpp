#include "KvmpaBench.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "KDebugTrace.h"
#include "dbg_capture.h"
#include "ldr_loader.h"
#include "pnp_internal.h"

void KvmpaTest::SetUp()
{
  KiSetStopHook([this](const KI_STOP& Stop) {
    // A stop may be raised on another thread than the one reading the list, hence the lock here
    // and in TakeStops.
    std::lock_guard<std::mutex> Guard(StopLock);
    StopList.push_back(Stop);
  });
  KiUseManualClock();
  // mkdtemp writes the final name into this buffer, so it has to be a writable array.
  char Template[] = "/tmp/kvmpa.XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  DriverDirectory = Template;
  ASSERT_EQ(symlink(KVMPA_IMAGE, (DriverDirectory + "/kvmpa.sys").c_str()), 0);
  KvPnpSetDriverDirectory(DriverDirectory);
  // The image stays mapped in this program between tests; a load starts from the masks of a fresh one.
  commonMask = 0;
  driverMask = 0;
  PnpRegDeleteTree(PnpMachineRoot + u"\\Services\\kvmpa\\Debug");
  kvdbg::DbgClearCapture();
}

void KvmpaTest::TearDown()
{
  KvPnpRemoveAll();
  StandIn.Unregister();
  EXPECT_EQ(nullptr, KvFindDriver(u"kvmpa")) << "kvmpa still loaded after its last adapter";
  // TakeStops empties the list, so a test that provokes a stop has to take it itself before it
  // ends.
  for (const KI_STOP& Stop : TakeStops()) {
    ADD_FAILURE() << "unexpected stop: " << Stop.Line;
  }
  KiSetStopHook(nullptr);
  KiUseRealClock();
  // rmdir removes only an empty directory, so the link goes first.
  unlink((DriverDirectory + "/kvmpa.sys").c_str());
  rmdir(DriverDirectory.c_str());
}

void KvmpaTest::WriteMasks(const char16_t* Name, ULONG Type, const void* Data, ULONG Length)
{
  HANDLE Key = PnpRegOpen(PnpMachineRoot + u"\\Services\\kvmpa\\Debug", true);
  ASSERT_NE(nullptr, Key);
  UNICODE_STRING ValueName;
  RtlInitUnicodeString(&ValueName, Name);
  ASSERT_EQ(STATUS_SUCCESS, ZwSetValueKey(Key, &ValueName, 0, Type, const_cast<PVOID>(Data), Length));
  PnpRegClose(Key);
}

NTSTATUS KvmpaTest::Start(bool WithStandIn)
{
  if (WithStandIn) {
    EXPECT_EQ(STATUS_SUCCESS, StandIn.Register());
  }
  NTSTATUS Status;
  Devnode = CreateKvmpaDevnode(&Status);
  return Status;
}

void KvmpaTest::Remove()
{
  ASSERT_EQ(STATUS_SUCCESS, KvPnpQueryRemoveDevice(Devnode));
  EXPECT_TRUE(KvPnpWaitForRemoval(Devnode, 5000));
}

std::vector<std::string> KvmpaTest::DriverLines()
{
  // Trace lines carry "kvmpa   :" and a time stamp; the banner and a few error lines are plain.
  const std::string Prefix = "kvmpa   : ";
  // The prefix has 10 characters and the stamp 11, so 21 are cut from a stamped line.
  const size_t StampedPrefixLength = Prefix.size() + 11;
  std::vector<std::string> Lines;
  for (const std::string& Line : kvdbg::DbgCapturedTexts("kvmpa")) {
    Lines.push_back(Line.compare(0, Prefix.size(), Prefix) == 0 ? Line.substr(StampedPrefixLength) : Line);
  }
  return Lines;
}

std::vector<KI_STOP> KvmpaTest::TakeStops()
{
  std::lock_guard<std::mutex> Guard(StopLock);
  std::vector<KI_STOP> Taken;
  Taken.swap(StopList);
  return Taken;
}

// Makes a VC and finds its line by comparing NDIS handles. Line stays null if none matches. The
// line count is no help here, since a released line may be reused without the count growing.
STANDIN_VC* KvmpaTest::OutgoingVc(scripted::LINE** Line)
{
  ULONG Before = scripted::LineCount();
  STANDIN_VC* Vc = StandIn.CreateVc();
  EXPECT_NE(nullptr, Vc);
  *Line = nullptr;
  for (ULONG Index = 0; Index < scripted::LineCount(); Index++) {
    if (scripted::NdisVc(scripted::LineAt(Index)) == Vc->NdisVc) {
      *Line = scripted::LineAt(Index);
    }
  }
  (void)Before;
  return Vc;
}

std::vector<std::string> KvmpaTest::LineOperations(scripted::LINE* Line)
{
  std::vector<std::string> Found;
  for (ULONG Index = 0; Index < scripted::OperationCount(Line); Index++) {
    Found.push_back(scripted::OperationAt(Line, Index));
  }
  return Found;
}

// Sleeps up to 5000 times for 1 ms, whatever the manual clock says, so that worker threads can
// run; the count is read once more at the end.
bool KvmpaTest::WaitLineOperations(scripted::LINE* Line, ULONG Count)
{
  for (int Waited = 0; Waited < 5000 && scripted::OperationCount(Line) < Count; Waited++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return scripted::OperationCount(Line) >= Count;
}

#include "EngineFixture.h"

#include <chrono>
#include <thread>

#include "dbg_capture.h"
#include "io_manager.h"
#include "ke_control.h"
#include "ldr_loader.h"

namespace {

std::mutex g_lowerLock;
std::vector<LowerWrite> g_lowerWrites;
LowerRequestHook g_lowerHook;

NTSTATUS NTAPI lowerDispatch(PDEVICE_OBJECT, PIRP irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  LowerRequestHook hook;
  if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
    auto* buffer = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    std::lock_guard<std::mutex> guard(g_lowerLock);
    g_lowerWrites.push_back({stack->Parameters.DeviceIoControl.IoControlCode,
                             std::vector<UCHAR>(buffer, buffer + stack->Parameters.DeviceIoControl.InputBufferLength)});
    hook = g_lowerHook;
  }
  if (hook && hook(irp)) {
    return STATUS_PENDING;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

VOID NTAPI lowerUnload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI lowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
  driver->DriverUnload = lowerUnload;
  for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
    driver->MajorFunction[major] = lowerDispatch;
  }
  return STATUS_SUCCESS;
}

} // namespace

void setLowerRequestHook(LowerRequestHook hook)
{
  std::lock_guard<std::mutex> guard(g_lowerLock);
  g_lowerHook = std::move(hook);
}

USHORT wordAt(const UCHAR* message, ULONG offset)
{
  return static_cast<USHORT>(message[offset] | message[offset + 1] << 8);
}

ULONG dwordAt(const UCHAR* message, ULONG offset)
{
  return wordAt(message, offset) | static_cast<ULONG>(wordAt(message, offset + 2)) << 16;
}

void TestSignal::onSignalMessage(CCApplication* application)
{
  if (atPass) {
    atPass();
  }
  size_t fetched = 0;
  PUCHAR message = nullptr;
  while (fetch && application->getMessage(&message) == 0) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_messages.emplace_back(message, message + wordAt(message, 0));
    ++fetched;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_passes.push_back(fetched);
}

std::vector<std::vector<UCHAR>> TestSignal::messages()
{
  std::lock_guard<std::mutex> guard(m_lock);
  return m_messages;
}

std::vector<size_t> TestSignal::passes()
{
  std::lock_guard<std::mutex> guard(m_lock);
  return m_passes;
}

std::vector<LowerWrite> EngineTest::lowerRequests()
{
  std::lock_guard<std::mutex> guard(g_lowerLock);
  return g_lowerWrites;
}

void TestRelease::onApplicationReleased(CCApplication* application)
{
  application->manager()->queueUnusedApplication(application);
  ++released;
}

void EngineTest::SetUp()
{
  KiUseManualClock(0);
  m_session.begin(Image);
  engineDoubles().reset();
  {
    std::lock_guard<std::mutex> guard(g_lowerLock);
    g_lowerWrites.clear();
    g_lowerHook = nullptr;
  }
  ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"kvcapilower", lowerEntry, &m_lowerDriver));
  ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(m_lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_lowerDevice));
  m_lowerDevice->Flags &= ~DO_DEVICE_INITIALIZING;
  engineDoubles().lowerDevice = m_lowerDevice;
  l1.emplace();
  manager.emplace();
  settlePool.emplace();
  ASSERT_EQ(STATUS_SUCCESS, settlePool->initMessagePool(1, &*l1, "settle"));
}

void EngineTest::TearDown()
{
  // What a test left registered is released as a closing handle would.
  if (manager->state() == CCapiManager::StateRunning) {
    for (ULONG id = 1; id <= CCapiManager::MaxApplications; ++id) {
      if (manager->application(id) != nullptr) {
        int released = release.released;
        EXPECT_EQ(STATUS_PENDING, manager->releaseApplication(id, &release));
        EXPECT_TRUE(waitUntil([this, released] { return release.released > released; }));
      }
    }
  }
  manager.reset();
  settlePool.reset();
  l1.reset();
  KiPoolClearFailures();
  EXPECT_TRUE(KiPoolQueryModule(Image).empty()) << "pool blocks left";
  EXPECT_EQ(0, engineDoubles().plcisAlive);
  EXPECT_EQ(0, engineDoubles().nccisAlive);
  if (m_lowerDevice != nullptr) {
    IoDeleteDevice(m_lowerDevice);
  }
  if (m_lowerDriver != nullptr) {
    EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(m_lowerDriver));
  }
  for (const std::string& stop : m_session.end()) {
    ADD_FAILURE() << "stop: " << stop;
  }
  KiUseRealClock();
}

void EngineTest::startManager()
{
  ASSERT_EQ(STATUS_SUCCESS, manager->start(&*l1));
}

CCApplication* EngineTest::registerApplication(ULONG connections, ULONG blocks, ULONG length, USHORT* info)
{
  return manager->registerApplication(connections, blocks, length, &signal, info);
}

USHORT EngineTest::put(CCApplication* application, const kvtest::MessageBuilder& message)
{
  USHORT info = application->putMessage(message.build().data());
  settle();
  return info;
}

bool EngineTest::waitUntil(const std::function<bool()>& predicate)
{
  for (int i = 0; i < 4000; ++i) {
    if (predicate()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return predicate();
}

void EngineTest::settle()
{
  CTransferControlBlock* block = settlePool->alloc();
  ASSERT_NE(nullptr, block);
  // The block may have carried a frame last: without a command of its own it only passes the worker.
  block->setCommandWord(0);
  manager->queueTcb(block);
  ASSERT_TRUE(waitUntil([this] { return settlePool->freeCount() == 1; }));
}

void EngineTest::receiveFrame(const std::vector<UCHAR>& frame)
{
  CTransferControlBlock* block = settlePool->alloc();
  ASSERT_NE(nullptr, block);
  ASSERT_TRUE(block->copyToL1(frame.data(), static_cast<ULONG>(frame.size())));
  block->setPayloadOffset(1);
  block->setCommandWord(TcbCommandDChannelFrame);
  manager->queueTcb(block);
  ASSERT_TRUE(waitUntil([this] { return settlePool->freeCount() == 1; }));
}

std::vector<std::string> EngineTest::traceTexts()
{
  return kvtest::imageTraceTexts(Image);
}

bool EngineTest::traced(const std::string& text)
{
  return kvtest::imageTraced(Image, text);
}

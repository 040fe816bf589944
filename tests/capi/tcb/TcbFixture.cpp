#include "TcbFixture.h"

#include "ImageTrace.h"

#include "dbg_capture.h"
#include "io_manager.h"
#include "ke_control.h"
#include "ldr_loader.h"
#include "wincrt.h"

namespace {

LowerBehaviour g_lower;
std::vector<LowerRequest> g_requests;
std::mutex g_requestLock;

NTSTATUS NTAPI lowerDispatch(PDEVICE_OBJECT, PIRP irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  LowerRequest request{stack->MajorFunction,
                       stack->Parameters.DeviceIoControl.IoControlCode,
                       stack->Parameters.DeviceIoControl.InputBufferLength,
                       stack->Parameters.DeviceIoControl.OutputBufferLength,
                       irp->AssociatedIrp.SystemBuffer,
                       irp,
                       {}};
  auto* buffer = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  request.input.assign(buffer, buffer + request.inputLength);
  {
    std::lock_guard<std::mutex> guard(g_requestLock);
    g_requests.push_back(request);
  }
  if (g_lower.pend || g_lower.completeAndPend) {
    IoMarkIrpPending(irp);
    if (g_lower.completeAndPend) {
      irp->IoStatus.Status = g_lower.status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return STATUS_PENDING;
  }
  irp->IoStatus.Status = g_lower.status;
  irp->IoStatus.Information = g_lower.information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return g_lower.status;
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

NTSTATUS CTestLayer1Port::sendRequest(CTransferControlBlock* block, ULONG ioControlCode, PIO_COMPLETION_ROUTINE routine)
{
  return block->sendIrp(device, nullptr, ioControlCode, routine);
}

NTSTATUS CTestLayer1Port::sendToManager(CTransferControlBlock* block, ULONG ioControlCode)
{
  return block->sendIrp(device, nullptr, ioControlCode, queueToWorker);
}

NTSTATUS NTAPI CTestLayer1Port::queueToWorker(PDEVICE_OBJECT, PIRP, PVOID context)
{
  auto* block = static_cast<CTransferControlBlock*>(context);
  auto* port = static_cast<CTestLayer1Port*>(block->layer1Port());
  {
    std::lock_guard<std::mutex> guard(port->m_lock);
    port->m_workQueue.push_back(block);
  }
  if (port->workerTakesAtOnce) {
    port->runWorker();
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

size_t CTestLayer1Port::runWorker()
{
  size_t count = 0;
  for (;;) {
    CTransferControlBlock* block;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_workQueue.empty()) {
        return count;
      }
      block = m_workQueue.front();
      m_workQueue.pop_front();
    }
    block->onL1Completed();
    ++count;
  }
}

size_t CTestLayer1Port::queuedToWorker()
{
  std::lock_guard<std::mutex> guard(m_lock);
  return m_workQueue.size();
}

void CRecordingSink::record(int slot, PVOID subject)
{
  auto* block = static_cast<CTransferControlBlock*>(subject);
  calls.push_back({slot, block});
  if (then) {
    then(block);
  }
}

void TcbTest::SetUp()
{
  m_session.begin(Image);
  g_lower = LowerBehaviour();
  g_requests.clear();
  ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"kvtcblower", lowerEntry, &m_lowerDriver));
  port.device = createLowerDevice(1);
}

void TcbTest::TearDown()
{
  pool.destroy();
  KiPoolClearFailures();
  KvIoClearIrpFailures();
  EXPECT_TRUE(KiPoolQueryModule(Image).empty()) << "pool blocks left";
  for (PDEVICE_OBJECT device : m_lowerDevices) {
    IoDeleteDevice(device);
  }
  if (m_lowerDriver != nullptr) {
    EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(m_lowerDriver));
  }
  for (const std::string& stop : m_session.end()) {
    ADD_FAILURE() << "stop: " << stop;
  }
}

PDEVICE_OBJECT TcbTest::createLowerDevice(CCHAR stackSize)
{
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(STATUS_SUCCESS, IoCreateDevice(m_lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device));
  if (device != nullptr) {
    device->StackSize = stackSize;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    m_lowerDevices.push_back(device);
  }
  return device;
}

std::vector<std::string> TcbTest::traceTexts()
{
  return kvtest::imageTraceTexts(Image);
}

void TcbTest::clearTrace()
{
  kvdbg::DbgClearCapture(Image);
}

bool TcbTest::traced(const std::string& text)
{
  return kvtest::imageTraced(Image, text);
}

LowerBehaviour& TcbTest::lower()
{
  return g_lower;
}

std::vector<LowerRequest>& TcbTest::lowerRequests()
{
  return g_requests;
}

void TcbTest::completePending(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

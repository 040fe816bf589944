// What the tests of the probe driver share: the driver of service fwpnp created for each test and unloaded after
// it with the verifier's stops checked, root devnodes it serves, and asynchronous requests from a kernel sender.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "KDebugTrace.h"
#include "ProbeDriver.h"
#include "dbg_capture.h"
#include "ke_control.h"
#include "ldr_loader.h"
#include "pnp_manager.h"

inline constexpr GUID ProbeClass = {0x4B565046, 0x5050, 0x4E00, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B}};

// A set of policy words with one word set to a value, or with bits of it cleared or set.
template <class Words>
constexpr Words with(Words words, ULONG Words::*word, ULONG value)
{
  words.*word = value;
  return words;
}

template <class Words>
constexpr Words without(Words words, ULONG Words::*word, ULONG bits)
{
  words.*word &= ~bits;
  return words;
}

template <class Words>
constexpr Words plus(Words words, ULONG Words::*word, ULONG bits)
{
  words.*word |= bits;
  return words;
}

// One asynchronous READ or WRITE and what its sender saw.
struct ProbeRequest {
  PIRP irp = nullptr;
  char buffer[16] = {};
  IO_STATUS_BLOCK ioStatus = {};
  LARGE_INTEGER offset = {};
  bool done = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = ~static_cast<ULONG_PTR>(0);
  // What the sender does when its request has ended, in the completion routine after the IRP is freed.
  std::function<void()> onDone;

  static NTSTATUS NTAPI completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
  {
    auto* request = static_cast<ProbeRequest*>(context);
    request->status = irp->IoStatus.Status;
    request->information = irp->IoStatus.Information;
    request->done = true;
    IoFreeIrp(irp);
    if (request->onDone) {
      request->onDone();
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  // A write carries text; a read asks for length bytes.
  void send(UCHAR major, PDEVICE_OBJECT device, PFILE_OBJECT file, const char* text = "", ULONG length = sizeof(buffer))
  {
    strncpy(buffer, text, sizeof(buffer) - 1);
    if (major == IRP_MJ_WRITE) {
      length = static_cast<ULONG>(strlen(text));
    }
    irp = IoBuildAsynchronousFsdRequest(major, device, buffer, length, &offset, &ioStatus);
    ASSERT_NE(nullptr, irp);
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    IoSetCompletionRoutine(irp, completed, this, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
  }
};

class ProbeTest : public ::testing::Test {
protected:
  // traceMask: the framework's trace bits for the test; 0 where threads other than the test's trace at once.
  void startDriver(ULONG traceMask = 0xFFFFFFFF)
  {
    KiSetStopHook([this](const KI_STOP& stop) {
      std::lock_guard<std::mutex> guard(m_stopLock);
      m_stops.push_back(stop.Line);
    });
    kvdbg::DbgClearCapture();
    ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"fwpnp", DriverEntry, &m_driver));
    commonMask = traceMask;
  }

  void TearDown() override
  {
    KvPoSetSystemPowerState(PowerSystemWorking);
    KvPnpRemoveAll();
    if (m_driver != nullptr) {
      EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(m_driver));
    }
    KiSetStopHook(nullptr);
    for (const std::string& stop : m_stops) {
      ADD_FAILURE() << "stop: " << stop;
    }
  }

  static PKV_DEVNODE plug(const char16_t* instance, NTSTATUS* status = nullptr)
  {
    KV_DEVICE_DESCRIPTION description;
    description.DeviceId = u"fwpnp";
    description.InstanceId = instance;
    description.HardwareIds = {u"ROOT\\fwpnp"};
    description.Service = u"fwpnp";
    description.ClassGuid = ProbeClass;
    description.ClassName = u"FwPnp";
    description.Persistent = false;
    return KvPnpCreateDevnode(description, status);
  }

  static NTSTATUS open(PCWSTR deviceName, PFILE_OBJECT* file, PDEVICE_OBJECT* device)
  {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, deviceName);
    return IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, file, device);
  }

  struct IrpCall {
    KEVENT event;
    NTSTATUS status;
  };

  static NTSTATUS NTAPI irpDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
  {
    auto* call = static_cast<IrpCall*>(context);
    call->status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    KeSetEvent(&call->event, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  // One IRP without buffers to a device, for a file or none, from the test's thread; waits until it has ended and
  // answers the status the sender sees.
  static NTSTATUS sendIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, PFILE_OBJECT file)
  {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    next->FileObject = file;
    IrpCall call;
    KeInitializeEvent(&call.event, NotificationEvent, FALSE);
    call.status = STATUS_PENDING;
    IoSetCompletionRoutine(irp, irpDone, &call, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    KeWaitForSingleObject(&call.event, Executive, KernelMode, FALSE, nullptr);
    return call.status;
  }

  // One PnP IRP to the top of the PDO's stack, as the PnP manager sends it.
  static NTSTATUS sendPnp(PDEVICE_OBJECT pdo, UCHAR minor)
  {
    return sendIrp(IoGetAttachedDevice(pdo), IRP_MJ_PNP, minor, nullptr);
  }

  static size_t countTraced(const std::string& text)
  {
    size_t count = 0;
    for (const std::string& line : kvdbg::DbgCapturedTexts()) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  PDRIVER_OBJECT m_driver = nullptr;
  std::mutex m_stopLock;
  std::vector<std::string> m_stops;
};

// A started probe device and a kernel file open on it, for the tests of its request paths. No trace: lines written
// from the power manager's thread and the test's would race on the trace object's indent level.
class OpenProbeTest : public ProbeTest {
protected:
  explicit OpenProbeTest(const char16_t* instance) : m_instance(instance) {}

  void SetUp() override
  {
    startDriver(0);
    m_devnode = plug(m_instance);
    ASSERT_NE(nullptr, m_devnode);
    m_pdo = KvPnpPhysicalDevice(m_devnode);
    ASSERT_EQ(STATUS_SUCCESS, open(u"\\Device\\FwPnpProbe1", &m_file, &m_device));
  }

  void TearDown() override
  {
    if (m_file != nullptr) {
      ObDereferenceObject(m_file);
    }
    ProbeTest::TearDown();
  }

  const char16_t* const m_instance;
  PKV_DEVNODE m_devnode = nullptr;
  PDEVICE_OBJECT m_pdo = nullptr;
  PDEVICE_OBJECT m_device = nullptr;
  PFILE_OBJECT m_file = nullptr;
};

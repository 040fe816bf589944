// The client driver image fwechoclient: a kernel client of the echo devices. It watches their interface class,
// opens the first device that arrives by its interface name and echoes through the file object it got; it watches
// that device as its target: at QUERY_REMOVE it closes the file (in veto mode it keeps it, so the device stays
// busy), at REMOVE_COMPLETE it forgets the device, closing the file first when it is still open (surprise
// removal). Its control device "\Device\FwEchoClient" lets a test set the veto mode and drive the file.
#include <string.h>

#include "CKPnpDriver.h"
#include "CKernelPnpWatch.h"
#include "FwEcho.h"
#include "KDebugTrace.h"
#include "KDevice.h"
#include "KLowerDevice.h"
#include "KMemory.h"
#include "KObjects.h"

namespace {

constexpr char ArrivalText[] = "client hello";

class CEchoClient : public CPnpWatchClient {
public:
  CEchoClient() : m_opened(NotificationEvent, FALSE), m_device(nullptr), m_name{}, m_veto(false), m_readPosted(0) {}

  NTSTATUS watch(PDRIVER_OBJECT driverObject)
  {
    return m_interfaces.watchInterface(driverObject, &GUID_DEVINTERFACE_FWECHO, this);
  }

  // No notification reaches the client after this, and its file is closed.
  void shutdown()
  {
    m_interfaces.stop();
    m_lock.Wait();
    m_target.stop();
    close();
    m_name[0] = 0;
    m_lock.Release();
  }

  void setVeto(bool veto)
  {
    m_lock.Wait();
    m_veto = veto;
    m_lock.Release();
  }

  NTSTATUS waitOpen(PWCHAR name, ULONG characters)
  {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000LL * FwEchoClientOpenWaitMs;
    NTSTATUS status = m_opened.Wait(KernelMode, FALSE, &timeout);
    if (status != STATUS_SUCCESS) {
      return STATUS_TIMEOUT;
    }
    m_lock.Wait();
    status = m_device != nullptr ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
    if (status == STATUS_SUCCESS && characters > 0) {
      ULONG length = 0;
      while (length + 1 < characters && m_name[length] != 0) {
        name[length] = m_name[length];
        length++;
      }
      name[length] = 0;
    }
    m_lock.Release();
    return status;
  }

  // Writes length bytes of text and reads the answer back into it; answered is how many came back.
  NTSTATUS echo(PUCHAR text, ULONG length, ULONG_PTR* answered)
  {
    m_lock.Wait();
    NTSTATUS status = m_device != nullptr ? echoLocked(text, length, answered) : STATUS_NO_SUCH_DEVICE;
    m_lock.Release();
    return status;
  }

  NTSTATUS postRead()
  {
    m_lock.Wait();
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    if (m_device != nullptr) {
      status = InterlockedCompareExchange(&m_readPosted, 1, 0) == 0 ? sendRead() : STATUS_DEVICE_BUSY;
    }
    m_lock.Release();
    return status;
  }

  void onDeviceArrived(PCWSTR name) override
  {
    m_lock.Wait();
    if (m_name[0] != 0) {
      dbPrint(dbInfo, "client ignores <%ws>, it serves <%ws>", name, m_name);
    } else if (NT_SUCCESS(open(name))) {
      UCHAR text[sizeof(ArrivalText)];
      memcpy(text, ArrivalText, sizeof(text));
      ULONG_PTR answered = 0;
      NTSTATUS status = echoLocked(text, sizeof(text) - 1, &answered);
      dbPrint(dbInfo, "client echoed <%s> through <%ws>: %X", text, m_name, status);
      m_opened.Set();
    }
    m_lock.Release();
  }

  // A name: an interface of the class went. NULL: the target device is going away; the watcher ends its watch
  // before it reports REMOVE_COMPLETE, so a watch still on means QUERY_REMOVE.
  void onDeviceRemoved(PCWSTR name) override
  {
    if (name != nullptr) {
      dbPrint(dbInfo, "client interface removed <%ws>", name);
      return;
    }
    m_lock.Wait();
    if (m_target.isWatching()) {
      if (m_veto) {
        dbPrint(dbInfo, "client keeps <%ws> open at query-remove", m_name);
      } else {
        dbPrint(dbInfo, "client closes <%ws> at query-remove", m_name);
        close();
      }
    } else {
      if (m_device != nullptr) {
        dbPrint(dbInfo, "client closes <%ws>, the device is gone", m_name);
        close();
      }
      dbPrint(dbInfo, "client forgets <%ws>", m_name);
      m_name[0] = 0;
    }
    m_lock.Release();
  }

private:
  NTSTATUS open(PCWSTR name)
  {
    auto* device = new (NonPagedPool) KLowerDeviceBase(name, FILE_ALL_ACCESS);
    if (device == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = device->Status();
    if (NT_SUCCESS(status)) {
      // Without the target watch the client would never hear of the removal and would hold the device for ever.
      status = m_target.watchTargetDevice(KDriverBase::driverObject(), device->FileObject(), this);
    }
    if (!NT_SUCCESS(status)) {
      dbPrint(dbError, "! client cannot use <%ws>: %X", name, status);
      delete device;
      return status;
    }
    ULONG length = 0;
    while (length + 1 < CKernelPnpWatch::NameLength && name[length] != 0) {
      m_name[length] = name[length];
      length++;
    }
    m_name[length] = 0;
    m_device = device;
    return STATUS_SUCCESS;
  }

  // The file's last reference: its CLEANUP ends a read still waiting, then CLOSE.
  void close()
  {
    m_opened.Clear();
    delete m_device;
    m_device = nullptr;
  }

  NTSTATUS echoLocked(PUCHAR text, ULONG length, ULONG_PTR* answered)
  {
    ULONG_PTR written = 0;
    NTSTATUS status = transfer(IRP_MJ_WRITE, text, length, &written);
    *answered = 0;
    if (NT_SUCCESS(status)) {
      memset(text, 0, length);
      status = transfer(IRP_MJ_READ, text, length, answered);
    }
    return status;
  }

  NTSTATUS transfer(UCHAR major, PUCHAR buffer, ULONG length, ULONG_PTR* information)
  {
    KEventObject done(NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    LARGE_INTEGER offset = {};
    PIRP irp =
        IoBuildSynchronousFsdRequest(major, m_device->DeviceObject(), buffer, length, &offset, done.Event(), &ioStatus);
    if (irp == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->FileObject = m_device->FileObject();
    NTSTATUS status = IoCallDriver(m_device->DeviceObject(), irp);
    if (status == STATUS_PENDING) {
      done.Wait();
      status = ioStatus.Status;
    }
    *information = ioStatus.Information;
    return status;
  }

  NTSTATUS sendRead()
  {
    LARGE_INTEGER offset = {};
    PIRP irp = IoBuildAsynchronousFsdRequest(IRP_MJ_READ, m_device->DeviceObject(), m_readBuffer, sizeof(m_readBuffer),
                                             &offset, &m_readStatus);
    if (irp == nullptr) {
      InterlockedExchange(&m_readPosted, 0);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->FileObject = m_device->FileObject();
    IoSetCompletionRoutine(irp, readEnded, this, TRUE, TRUE, TRUE);
    IoCallDriver(m_device->DeviceObject(), irp);
    return STATUS_SUCCESS;
  }

  static NTSTATUS NTAPI readEnded(PDEVICE_OBJECT, PIRP irp, PVOID context)
  {
    auto* client = static_cast<CEchoClient*>(context);
    dbPrint(dbInfo, "client read ended %X", irp->IoStatus.Status);
    IoFreeIrp(irp);
    InterlockedExchange(&client->m_readPosted, 0);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  // Serialises the arrival, the target events and the control requests.
  KMutexObject m_lock;
  KEventObject m_opened;
  CKernelPnpWatch m_interfaces;
  CKernelPnpWatch m_target;
  KLowerDeviceBase* m_device;
  // The interface served: set at the open, kept after a QUERY_REMOVE closed the file, cleared at REMOVE_COMPLETE.
  WCHAR m_name[CKernelPnpWatch::NameLength];
  bool m_veto;
  volatile LONG m_readPosted;
  IO_STATUS_BLOCK m_readStatus = {};
  UCHAR m_readBuffer[16] = {};
};

NTSTATUS completeControl(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

class CClientControl : public KDevice {
public:
  explicit CClientControl(CEchoClient& client)
      : KDevice(u"FwEchoClient", FILE_DEVICE_UNKNOWN, u"FwEchoClient", FILE_DEVICE_SECURE_OPEN, DO_BUFFERED_IO),
        m_client(client)
  {
  }

  NTSTATUS Create(PIRP irp) override { return completeControl(irp, STATUS_SUCCESS); }
  NTSTATUS Close(PIRP irp) override { return completeControl(irp, STATUS_SUCCESS); }
  NTSTATUS Cleanup(PIRP irp) override { return completeControl(irp, STATUS_SUCCESS); }

  NTSTATUS DeviceControl(PIRP irp) override
  {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_FWECHO_CLIENT_SET_VETO: {
      if (inLength < sizeof(ULONG)) {
        return completeControl(irp, STATUS_INVALID_PARAMETER);
      }
      ULONG veto = 0;
      memcpy(&veto, buffer, sizeof(veto));
      m_client.setVeto(veto != 0);
      return completeControl(irp, STATUS_SUCCESS);
    }
    case IOCTL_FWECHO_CLIENT_WAIT_OPEN: {
      ULONG characters = outLength / sizeof(WCHAR);
      NTSTATUS status = m_client.waitOpen(reinterpret_cast<PWCHAR>(buffer), characters);
      return completeControl(irp, status, characters * sizeof(WCHAR));
    }
    case IOCTL_FWECHO_CLIENT_ECHO: {
      // The answer comes back in the same system buffer; only as much as both directions hold is echoed.
      ULONG length = inLength < outLength ? inLength : outLength;
      ULONG_PTR answered = 0;
      NTSTATUS status = m_client.echo(buffer, length, &answered);
      return completeControl(irp, status, answered);
    }
    case IOCTL_FWECHO_CLIENT_POST_READ:
      return completeControl(irp, m_client.postRead());
    default:
      return completeControl(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
  }

private:
  CEchoClient& m_client;
};

class CEchoClientDriver : public CKPnpDriver {
public:
  CEchoClientDriver() : m_control(nullptr) {}

  NTSTATUS init(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) override
  {
    NTSTATUS status = CKPnpDriver::init(driverObject, registryPath);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    // The watcher's work item lives on the driver's first device object: the control device comes first.
    m_control = new (NonPagedPool) CClientControl(m_client);
    status = m_control != nullptr ? m_control->ConstructorStatus() : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
      status = m_client.watch(driverObject);
    }
    if (!NT_SUCCESS(status)) {
      m_client.shutdown();
      delete m_control;
      m_control = nullptr;
    }
    return status;
  }

  void Unload() override
  {
    m_client.shutdown();
    CKPnpDriver::Unload();
  }

  void readRegistry(KRegKey& debugKey) override { debugKey.QueryDword(u"common", &commonMask, 0); }
  PCWSTR deviceName() override { return u"FwEchoClient"; }
  const char* driverName() override { return "fwechoclient"; }

private:
  CEchoClient m_client;
  CClientControl* m_control;
};

} // namespace

void newDriverObject()
{
  new (NonPagedPool) CEchoClientDriver;
}

#include "EchoDevice.h"

#include <string.h>

#include "CKernelPnpDevice.h"
#include "KDebugTrace.h"
#include "KMemory.h"

namespace {

PVOID bufferOf(PIRP irp)
{
  if (irp->MdlAddress != nullptr) {
    return KIrpRef::mapMdl(irp->MdlAddress);
  }
  return irp->UserBuffer != nullptr ? irp->UserBuffer : irp->AssociatedIrp.SystemBuffer;
}

// One request of a file at a time: a file writes, then reads.
class CEchoInstance : public CDeviceInstance {
public:
  NTSTATUS startWrite(PIRP) override
  {
    // Taken first: a flush on another thread may complete the current write until then.
    PIRP irp = m_writeQueue.takeCurrent();
    if (irp == nullptr) {
      return STATUS_SUCCESS;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.Write.Length;
    if (length > sizeof(m_data)) {
      length = sizeof(m_data);
    }
    memcpy(m_data, bufferOf(irp), length);
    m_length = length;
    m_writeQueue.completeTaken(irp, STATUS_SUCCESS, length);
    deliver();
    return STATUS_SUCCESS;
  }

  NTSTATUS startRead(PIRP) override
  {
    if (!deliver()) {
      dbPrint(dbInfo, "echo read waits");
    }
    return STATUS_PENDING;
  }

  // The last handle of the file is gone: nobody is left to write what its waiting read waits for.
  NTSTATUS cleanUp(PIRP) override
  {
    flushQueues(STATUS_CANCELLED);
    return STATUS_SUCCESS;
  }

private:
  // Whether a waiting read got the data written.
  bool deliver()
  {
    if (m_length == 0) {
      return false;
    }
    PIRP read = m_readQueue.takeCurrent();
    if (read == nullptr) {
      return false;
    }
    ULONG length = IoGetCurrentIrpStackLocation(read)->Parameters.Read.Length;
    length = length < m_length ? length : m_length;
    memcpy(bufferOf(read), m_data, length);
    m_length = 0;
    m_readQueue.completeTaken(read, STATUS_SUCCESS, length);
    return true;
  }

  UCHAR m_data[64] = {};
  ULONG m_length = 0;
};

class CEchoInterface : public CDeviceInterface {
public:
  explicit CEchoInterface(EchoRemoval removal) : m_removal(removal) {}

  bool usesDeviceInstances() override { return true; }
  CDeviceInstance* createDeviceInstance(NTSTATUS* status) override
  {
    CDeviceInstance* instance = new (NonPagedPool) CEchoInstance;
    *status = instance != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    return instance;
  }
  bool isRemoveAllowed() override { return m_removal == EchoRemoval::AllowedWhileOpen || InstanceCount() == 0; }
  NTSTATUS OnStopDevice(ULONG pnpCode) override
  {
    dbPrint(dbInfo, "echo OnStopDevice %d", pnpCode);
    return STATUS_SUCCESS;
  }
  void onLastClose() override { dbPrint(dbInfo, "echo onLastClose"); }

private:
  EchoRemoval m_removal;
};

class CEchoDevice : public CKernelPnpDevice {
public:
  CEchoDevice(PDEVICE_OBJECT pdo, ULONG unit, const GUID* interfaceClass, EchoRemoval removal)
      : CKernelPnpDevice(pdo, unit, u"FwEcho", interfaceClass, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN),
        m_removal(removal)
  {
  }
  CDeviceInterface* createDeviceInterface(NTSTATUS* status) override
  {
    CDeviceInterface* deviceInterface = new (NonPagedPool) CEchoInterface(m_removal);
    *status = deviceInterface != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    return deviceInterface;
  }

private:
  EchoRemoval m_removal;
};

} // namespace

KDevice* newEchoDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit, const GUID* interfaceClass, EchoRemoval removal,
                       NTSTATUS* status)
{
  KDevice* device = new (NonPagedPool) CEchoDevice(physicalDeviceObject, unit, interfaceClass, removal);
  *status = device != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  return device;
}

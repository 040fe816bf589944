// The control device "\Device\NdisControlInterface": a user-mode program reads and sets kvmpa's two trace masks
// through it while the driver runs.
#pragma once

#include <ndis.h>

// Device type 0x666, METHOD_BUFFERED, FILE_ANY_ACCESS.
constexpr ULONG NdisControlDeviceType = 0x666;
constexpr ULONG IOCTL_SET_TRACE_MASKS = CTL_CODE(NdisControlDeviceType, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_GET_TRACE_MASKS = CTL_CODE(NdisControlDeviceType, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_SET_TRACE_MASKS == 0x06660004 && IOCTL_GET_TRACE_MASKS == 0x06660008, "trace-mask codes");

class CNdisControlDevice {
public:
  // Becomes the control device the dispatch routine serves.
  CNdisControlDevice();
  virtual ~CNdisControlDevice();

  CNdisControlDevice(const CNdisControlDevice&) = delete;
  CNdisControlDevice& operator=(const CNdisControlDevice&) = delete;

  virtual NDIS_STATUS registerDevice(NDIS_HANDLE wrapperHandle, const char16_t* deviceName, const char16_t* linkName);
  virtual void deregister();
  virtual NTSTATUS onCreate(PIRP irp) { return complete(irp, STATUS_SUCCESS, 0); }
  virtual NTSTATUS onClose(PIRP irp) { return complete(irp, STATUS_SUCCESS, 0); }
  virtual NTSTATUS onCleanup(PIRP irp) { return complete(irp, STATUS_SUCCESS, 0); }
  virtual NTSTATUS onDeviceControl(PIRP irp);
  virtual NTSTATUS onInternalDeviceControl(PIRP irp) { return refuse(irp); }
  virtual NTSTATUS onRead(PIRP irp) { return refuse(irp); }
  virtual NTSTATUS onWrite(PIRP irp) { return refuse(irp); }

  static NTSTATUS NTAPI dispatch(PDEVICE_OBJECT deviceObject, PIRP irp);

private:
  static NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information);
  static NTSTATUS refuse(PIRP irp);

  NDIS_HANDLE m_deviceHandle;
  PDEVICE_OBJECT m_deviceObject;
  PDRIVER_DISPATCH m_dispatchTable[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

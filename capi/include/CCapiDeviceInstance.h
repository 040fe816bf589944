// One open file of \Device\CAPI201: carries at most one registered application
// and turns the file's requests into calls on the manager and that application.
#pragma once

#include "CCApplication.h"
#include "CDeviceInstance.h"

class CCapiL1Interface;
class CCapiManager;

class CCapiDeviceInstance : public CDeviceInstance, public CCapiSignalInterface, public CCapiReleaseInterface {
public:
  CCapiDeviceInstance(CCapiManager* manager, CCapiL1Interface* l1);

  NTSTATUS onRead(PIRP irp) override;
  NTSTATUS close(PIRP irp) override;
  NTSTATUS onDeviceControl(PIRP irp) override;
  NTSTATUS onInternalDeviceControl(PIRP irp) override;
  NTSTATUS cleanUp(PIRP irp) override;
  // The dispatch queue is the base's write queue: writes, control and internal
  // requests but get message.
  NTSTATUS startWrite(PIRP irp) override;

  void onSignalMessage(CCApplication* application) override;
  void onApplicationReleased(CCApplication* application) override;

  static NTSTATUS mapCapiInfo(USHORT info);

protected:
  ~CCapiDeviceInstance() override;

private:
  CCApplication* currentApplication();
  // Runs the current request of the dispatch queue; STATUS_PENDING keeps it (a
  // release), the rest complete.
  NTSTATUS dispatchIoControl(PIRP irp, ULONG_PTR* information);
  NTSTATUS ioctlCapiRegister(PIRP irp, ULONG_PTR* information);
  NTSTATUS ioctlCapiPutMessage(PIRP irp);
  NTSTATUS ioctlCapiGetProfile(PIRP irp, ULONG_PTR* information);
  NTSTATUS ioctlSetDebugMode(PIRP irp);
  // The request's output buffer when it holds at least minimum bytes.
  NTSTATUS getOutputBuffer(PIRP irp, ULONG minimum, PUCHAR* buffer);
  NTSTATUS copyCapiMessage(PIRP irp, const UCHAR* message, ULONG_PTR* information);
  // Starts the release of the open's application for the request, which waits
  // for its end: the release request itself, or the cleanup or close of the
  // file. STATUS_SUCCESS when there is nothing to release.
  NTSTATUS onReleaseApplication(PIRP irp, bool releaseRequest, bool isClose);

  CCApplication* m_application;
  CCapiManager* m_manager;
  // The cleanup or close waiting for the release, and which of the two it is.
  PIRP m_pendingClose;
  bool m_pendingIsClose;
  // The release request waiting for the release, taken out of the dispatch
  // queue.
  PIRP m_releaseRequest;
  // A release is under way: the worker will call onApplicationReleased.
  bool m_releasing;
  // Guards the application pointer and the release state against the worker and
  // the file's other requests.
  KSPIN_LOCK m_lock;
};

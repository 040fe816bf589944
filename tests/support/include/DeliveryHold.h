// A registration for an interface class whose callback holds each delivery until the test releases it: what a
// test needs to act while a delivery that also took later registrations is under way.
#pragma once

#include <wdm.h>

class DELIVERY_HOLD {
public:
  // Made before the registrations it is to hold back, so that a delivery calls it first.
  NTSTATUS Register(const GUID& InterfaceClass, PDRIVER_OBJECT DriverObject)
  {
    KeInitializeEvent(&Entered, NotificationEvent, FALSE);
    KeInitializeEvent(&Released, NotificationEvent, FALSE);
    return IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0, const_cast<GUID*>(&InterfaceClass),
                                          DriverObject, Hold, this, &Entry);
  }
  // A delivery reached the hold (bounded).
  bool WaitEntered()
  {
    LARGE_INTEGER Bound = {};
    Bound.QuadPart = -10000LL * 10000;
    return KeWaitForSingleObject(&Entered, Executive, KernelMode, FALSE, &Bound) == STATUS_SUCCESS;
  }
  void Release() { KeSetEvent(&Released, IO_NO_INCREMENT, FALSE); }
  NTSTATUS Unregister() { return IoUnregisterPlugPlayNotificationEx(Entry); }

private:
  static NTSTATUS NTAPI Hold(PVOID, PVOID Context)
  {
    auto* Self = static_cast<DELIVERY_HOLD*>(Context);
    KeSetEvent(&Self->Entered, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER Bound = {};
    Bound.QuadPart = -10000LL * 10000;
    KeWaitForSingleObject(&Self->Released, Executive, KernelMode, FALSE, &Bound);
    return STATUS_SUCCESS;
  }

  KEVENT Entered;
  KEVENT Released;
  PVOID Entry = NULL;
};

// A host controller with the scripted device on port 1, and a test that acts as the function driver above its PDO.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedDevice.h"
#include "UsbHostController.h"

// One IRP sent to the PDO, as a function driver sends it: own IRP, completion routine that keeps it.
struct URB_CALL {
  PIRP Irp = NULL;
  KEVENT Done;
  NTSTATUS DispatchStatus = STATUS_PENDING;
  NTSTATUS Status = STATUS_PENDING;
  KIRQL CompletionIrql = PASSIVE_LEVEL;
  std::atomic<bool> Completed{false};
  ~URB_CALL();
};

// The IRP for the PDO, with a completion routine that keeps it; the call's destructor frees it once completed.
std::unique_ptr<URB_CALL> PrepareForPdo(PDEVICE_OBJECT Pdo, ULONG IoControlCode, PVOID Argument1);
// The prepared IRP, sent.
std::unique_ptr<URB_CALL> SendToPdo(PDEVICE_OBJECT Pdo, ULONG IoControlCode, PVOID Argument1);
bool WaitForCall(URB_CALL& Call, ULONG Milliseconds = 5000);
// Sends and waits; the IRP's final status (STATUS_TIMEOUT, after a cancel, when it never completed).
NTSTATUS CallPdo(PDEVICE_OBJECT Pdo, PURB Urb);

class UsbHostTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<URB_CALL> Send(ULONG IoControlCode, PVOID Argument1, PDEVICE_OBJECT Pdo = NULL);
  std::unique_ptr<URB_CALL> SendUrb(PURB Urb) { return Send(IOCTL_INTERNAL_USB_SUBMIT_URB, Urb); }
  bool Wait(URB_CALL& Call, ULONG Milliseconds = 5000);
  // Sends and waits; the IRP's final status.
  NTSTATUS Call(PURB Urb);
  // Selects configuration 1 with the USBD helpers; fills the pipe handles.
  void Configure();
  void BuildBulk(URB& Urb, USBD_PIPE_HANDLE Pipe, PVOID Buffer, ULONG Length, bool In);
  void BuildVendor(URB& Urb, bool In, UCHAR Request, PVOID Buffer, ULONG Length);
  // Waits until the scripted device has a transfer of the endpoint pending.
  bool WaitPending(UCHAR EndpointAddress, size_t Count = 1);
  std::vector<std::string> Stops();

  CUsbHostController Host;
  CScriptedDevice Device;
  ULONG Port = 0;
  PDEVICE_OBJECT Pdo = NULL;
  USBD_PIPE_HANDLE InterruptIn = NULL;
  USBD_PIPE_HANDLE BulkIn = NULL;
  USBD_PIPE_HANDLE BulkOut = NULL;

private:
  std::mutex m_StopLock;
  std::vector<std::string> m_Stops;
};

// One registered application of the CAPI interface library: its own handle on "\\.\CAPI201", its pool of message
// buffers, and the receive thread that keeps one read pending on the handle from the application's first put on.
#pragma once

#include <atomic>

#include <CWorkThread.h>
#include <CapiDeviceIo.h>

#include "CMessage.h"

class CCapiDevice : public CWorkThread {
public:
  CCapiDevice();
  // Runs shutdown, then closes the semaphore and the events and frees the pool; the lists delete the nodes.
  ~CCapiDevice() override;

  // Whoever holds a device pointer outside the application list's lock holds a reference; the last one deletes it.
  void reference();
  void dereference();

  // 0, 0x1008 (a number above 0xFFFF, refused by the driver, or no memory for the pool) or 0x1109 (no device).
  ULONG registerApplication(ULONG messageBufferSize, ULONG maxLogicalConnection, ULONG maxBDataBlocks,
                            ULONG maxBDataLen, ULONG* applicationId);
  // 0, 0x1107 (the message does not fit a buffer) or 0x1108.
  ULONG putMessage(const UCHAR* message);
  // 0 with the next received message, or 0x1104 with NULL.
  ULONG getMessage(PVOID* message);
  // 0 once a message came (or the application is being released meanwhile), 0x1109 while it is released.
  ULONG waitForSignal();
  BOOL openDevice();
  // One device-control request, waited for: 0 or 0x1008.
  ULONG deviceIoControl(ULONG code, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength);
  // Ends the application: wakes its waiter, stops the thread and closes the handle, which releases it in the
  // driver. Running it again does nothing more; what other threads may still touch goes with the last reference.
  void shutdown();

  ULONG applicationId() const { return m_ApplicationId.load(); }

  // The thread's hooks: the read completion, and the read issued before every wait.
  void onEvent(DWORD waitResult) override;
  void onPrepareWait() override;
  // The thread holds a reference from its start to its end, so that its device outlives it.
  void run() override;

  virtual DWORD startReceiver();
  // count buffers of length + 48 bytes from one block; 0 or 0x1008.
  virtual ULONG allocateBuffers(ULONGLONG connectionBlocks, ULONG length);

private:
  void queueReceived(CMessage* buffer);
  CMessage* takeReadBuffer();
  BOOL ensureReceiver();
  void closeHandle(HANDLE* handle);

  CDoubleList<CMessage> m_Received;
  CDoubleList<CMessage> m_Delivered;
  CDoubleList<CMessage> m_PendingRead;
  CDoubleList<CMessage> m_Free;
  std::atomic<ULONG> m_ApplicationId{0};
  std::atomic<LONG> m_References{1};
  HANDLE m_Signal = nullptr;
  HANDLE m_Device = INVALID_HANDLE_VALUE;
  OVERLAPPED m_WriteOverlapped = {};
  HANDLE m_WriteEvent = nullptr;
  HANDLE m_ReadEvent = nullptr;
  OVERLAPPED m_RequestOverlapped = {};
  HANDLE m_RequestEvent = nullptr;
  UCHAR* m_Pool = nullptr;
  capiRegisterParams m_RegisterParams = {};
  // Orders the first put's start of the receiver against the release.
  CRITICAL_SECTION m_StartLock;
  CRITICAL_SECTION m_WriteLock;
};

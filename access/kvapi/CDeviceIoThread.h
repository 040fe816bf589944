// The generic part of a kvapi channel: one overlapped device handle, a pool of nodes shared by reads and writes,
// one read and one write in flight, a queue of write requests, and the work thread that issues them all.
#pragma once

#include <atomic>

#include <CDataNode.h>
#include <CWorkThread.h>

// A read or write request: a read owns its buffer, a write borrows the caller's through `current`.
class CIoNode final : public CDataNode {
public:
  explicit CIoNode(ULONG bufferSize) : CDataNode(bufferSize), overlapped() {}
  OVERLAPPED overlapped;
};

class CDeviceIoThread : public CWorkThread {
public:
  // The I/O thread's wait handles after the stop event.
  static constexpr DWORD kReadEvent = 1;
  static constexpr DWORD kWriteEvent = 2;
  static constexpr DWORD kWriteRequest = 3;
  static constexpr LONG kMaxWriteRequests = 20;

  CDeviceIoThread();
  ~CDeviceIoThread() override;

  // Opens m_DevicePath for overlapped I/O; 0, or the error of CreateFileA ("device open failed" written).
  DWORD openDevice();
  // Starts the I/O thread over the open handle: 5 when it runs, 6 without a handle, 8 without memory.
  DWORD startIo();
  // Ends the I/O thread, then its I/O as cancelIo does, and frees the nodes and events.
  void endThread(DWORD warnAfterMs);
  DWORD stop(DWORD timeout) override;
  // One DeviceIoControl over the request OVERLAPPED, waited for when pending; 0 or the Win32 error.
  DWORD deviceRequest(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
                      DWORD* returned);

  void onEvent(DWORD waitResult) override;
  void onPrepareWait() override;
  void onThreadStart() override;
  void onThreadEnd() override;

  virtual void onReadComplete(DWORD error, UCHAR* data, ULONG length) = 0;
  virtual void onWriteComplete(DWORD error, void* data, ULONG length) = 0;
  virtual DWORD allocateBuffers(ULONG count, ULONG size);
  virtual ULONG bufferSize() const { return 0; }
  virtual ULONG bufferCount() const { return 0; }

  bool threadAlive() const { return m_ThreadAlive.load(); }
  bool onIoThread() const { return m_IoThreadId.load() == GetCurrentThreadId(); }

protected:
  // Queues one write of the caller's buffer: 0, or 8 when the write nodes are all taken (one node is always
  // the read's).
  DWORD queueWrite(void* data, ULONG length);
  // Ends the work thread; past warnAfterMs it writes an error line and waits on (a callback still runs). Its
  // requests stay in flight.
  void stopWorker(DWORD warnAfterMs);
  // Frees the nodes and events of a stopped worker whose I/O has ended.
  void releaseWorker();
  // Cancels the read and the write in flight, closes the handle and only then waits for both: a driver that holds
  // a read without a cancel routine ends it at the handle's cleanup. Every write accepted and not yet handed back
  // (in flight and queued) goes to onWriteComplete with its error, ERROR_CANCELLED for the queued ones.
  void cancelIo();
  void closeDevice();

  HANDLE m_Device = INVALID_HANDLE_VALUE;
  std::atomic<bool> m_Closing{false};
  char m_DevicePath[512] = {};

private:
  void readDone(DWORD error, CIoNode* node);
  void startNextWrite();
  void finishWrite(CIoNode* node, DWORD error, ULONG length);
  void freeNodes();
  // The result of a completed or cancelled request, waiting for it when asked.
  DWORD requestResult(CIoNode* node, BOOL wait, ULONG* length);

  CDoubleList<CIoNode> m_PendingReads;
  CDoubleList<CIoNode> m_PendingWrites;
  CDoubleList<CIoNode> m_FreeNodes;
  CDoubleList<CIoNode> m_QueuedWrites;
  HANDLE m_ReadEvent = nullptr;
  HANDLE m_WriteEvent = nullptr;
  HANDLE m_RequestEvent = nullptr;
  HANDLE m_WriteSemaphore = nullptr;
  OVERLAPPED m_Request = {};
  CRITICAL_SECTION m_RequestLock;
  LONG m_WriteCredit = 1;
  // Nodes taken by writes, queued or in flight.
  std::atomic<ULONG> m_WriteNodes{0};
  ULONG m_NodeCount = 0;
  std::atomic<bool> m_ThreadAlive{false};
  std::atomic<DWORD> m_IoThreadId{0};
};

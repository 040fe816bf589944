// A kvapi channel: one stream of one adapter, the caller's callback, and the channel's state machine, which
// reacts to the caller, to adapter removal and arrival, to suspend and resume, and to I/O errors.
#pragma once

#include <atomic>
#include <mutex>

#include <COSTimer.h>

#include "CDeviceIoThread.h"
#include "kvapi.h"

enum KV_CHANNEL_STATE : ULONG {
  KvChannelCreated = 0, // never opened
  KvChannelOpen = 1,    // handle, stream and I/O thread up
  KvChannelRemoved = 3, // closed after adapter removal or a fatal write error
  KvChannelWaiting = 4, // closed after suspend, a read error or write error 21
  KvChannelClosing = 5,
  KvChannelClosed = 6, // closed by kvClose
};

enum KV_CHANNEL_EVENT {
  KvAppClose,
  KvAppWrite, // a write on a closed channel
  KvDeviceRemoved,
  KvDeviceArrived,
  KvSystemSuspend,
  KvSystemResume,
  KvIoReadError,     // a read failed with an error other than 21
  KvIoWriteGone,     // a write failed with 2, 55 or 170
  KvIoWriteNotReady, // a write failed with 21
  KvTimerStopThread, // 100 ms after a read error
  KvChannelEventCount,
};

const char* KvChannelStateName(KV_CHANNEL_STATE state);
const char* KvChannelEventName(KV_CHANNEL_EVENT event);

class CKvChannel : public CDeviceIoThread {
public:
  static constexpr ULONG kNameSize = 50;
  static constexpr ULONG kBufferCount = 10;
  static constexpr ULONG kMinBufferSize = 1024;
  static constexpr DWORD kCallbackWaitMs = 2000;
  static constexpr DWORD kCloseWaitMs = 4000;
  static constexpr DWORD kReadErrorStopMs = 100;

  // Told of every handle a channel opens and closes, so that the device manager watches exactly the open ones.
  typedef void (*HANDLE_WATCH)(HANDLE device, bool opened);
  static void setHandleWatch(HANDLE_WATCH watch) { s_HandleWatch.store(watch); }

  CKvChannel();
  ~CKvChannel() override;

  // 0, 2 when the device cannot be opened, or the error of the stream open or the thread start.
  DWORD open(const char* deviceName, int channelId, kvChannelCallback callback, void* userData, int* headerSize);
  // kvClose: the stream closed with the close request; every accepted write handed back.
  DWORD close();
  virtual DWORD write(void* data, DWORD length, DWORD flags);
  DWORD getProperty(int id, void* data, int* length);

  void onDeviceRemoved() { dispatch(KvDeviceRemoved); }
  void onSuspend() { dispatch(KvSystemSuspend); }
  void onDeviceArrived() { dispatch(KvDeviceArrived); }
  void onResume() { dispatch(KvSystemResume); }

  void onReadComplete(DWORD error, UCHAR* data, ULONG length) override;
  void onWriteComplete(DWORD error, void* data, ULONG length) override;
  ULONG bufferSize() const override;
  ULONG bufferCount() const override { return kBufferCount; }

  KV_CHANNEL_STATE state() const { return m_State.load(); }
  int channelId() const { return m_ChannelId.load(); }
  HANDLE device() const { return m_Device; }

  void reference() { m_References.fetch_add(1); }
  void dereference() { m_References.fetch_sub(1); }
  // Deletable once no export uses it and its I/O thread is not the caller.
  bool deletable() const { return m_References.load() == 0 && !onIoThread(); }

private:
  typedef void (CKvChannel::*HANDLER)(KV_CHANNEL_EVENT event);
  struct TRANSITION {
    KV_CHANNEL_STATE State;
    KV_CHANNEL_EVENT Event;
    HANDLER Handler;
  };
  static const TRANSITION kTransitions[];

  void dispatch(KV_CHANNEL_EVENT event);
  void setState(KV_CHANNEL_STATE state);
  // The operation lock. On the I/O thread (a callback calling back) it is not waited for while another thread
  // holds it to end that very thread: false then, and the operation is left to that thread.
  bool acquireOperation();

  void closeByApp(KV_CHANNEL_EVENT event);
  void closeOnRemoval(KV_CHANNEL_EVENT event);
  void closeOnSuspend(KV_CHANNEL_EVENT event);
  void waitAfterRemoval(KV_CHANNEL_EVENT event);
  void closeOnReadError(KV_CHANNEL_EVENT event);
  void closeOnWriteError(KV_CHANNEL_EVENT event);
  void reopenOnEvent(KV_CHANNEL_EVENT event);
  void stopAfterReadError(KV_CHANNEL_EVENT event);
  void ignore(KV_CHANNEL_EVENT event);

  DWORD reopen();
  DWORD openStream(ULONG streamId);
  void closeStream(bool sendCloseRequest);
  void endIoThread();
  void deliver(int event, void* data, SIZE_T length);
  static void timerExpired(void* owner, COSTimer* timer, void* argument);

  static std::atomic<HANDLE_WATCH> s_HandleWatch;

  std::atomic<int> m_ChannelId{-1};
  int m_SavedId = -1;
  // Read by kvWrite and kvGetProperty on any thread while a reopen may set them.
  std::atomic<ULONG> m_MaxTransferSize{0};
  std::atomic<ULONG> m_HeaderSize{0};
  kvChannelCallback m_Callback = nullptr;
  void* m_UserData = nullptr;
  std::atomic<KV_CHANNEL_STATE> m_State{KvChannelCreated};
  char m_Name[kNameSize] = {};
  COSTimer m_Timer;
  HANDLE m_CallbackMutex = nullptr;
  std::recursive_mutex m_Operation;
  std::atomic<bool> m_EndingThread{false};
  std::atomic<LONG> m_References{0};
  // The result of the last reopen an event ran, for a write that asked for it.
  DWORD m_ReopenResult = 0;
};

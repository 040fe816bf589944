// One connected process: its hello, its process record at the I/O manager, its open registry keys, and its
// requests. A receive thread reads and checks every frame before anything reaches a driver; a send thread writes
// the replies that completions queue. When the socket closes, the process has exited: its handles are closed as
// Windows does at process exit.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "GateCodec.h"
#include "GateIoRequest.h"
#include "GateServer.h"

class CGateServer;
typedef struct _KV_PROCESS KV_PROCESS, *PKV_PROCESS;

enum GATE_CONNECTION_STATE {
  GateConnectionAwaitingHello,
  GateConnectionRunning,
  GateConnectionClosing, // the process is gone; its handles are being closed
  GateConnectionEnded,
};

const char* GateConnectionStateName(GATE_CONNECTION_STATE state);

class CGateConnection {
public:
  CGateConnection(CGateServer* server, int socket);
  ~CGateConnection();

  bool Start();
  // Ends the connection from the PC's side (the PC shuts down).
  VOID Shutdown();

  // From completions, in any context: queues a frame for the send thread.
  VOID QueueFrame(std::vector<UCHAR> frame);
  VOID OnIoDone(CGateIoRequest* request);

  GATE_CONNECTION_STATE State();
  ULONG ProcessId() const { return m_ProcessId; }
  // An event of the PC, queued for the process when its windows registered for it, and sent as the reply of its
  // pending GateDevEvent with the answer number (0: no answer asked). Answers how many events were queued: one
  // per handle registration on the device, else one or none.
  ULONG QueueDeviceEvent(const GATE_DEVICE_EVENT& event, ULONG answerNumber);

private:
  static void* ReceiveThread(void* context);
  static void* SendThread(void* context);
  void ReceiveLoop();
  void SendLoop();
  void OnProcessExit();

  // One function per request; each answers the reply's status and fills what the reply carries.
  void DispatchRequest(GATE_REQUEST& request);
  void OnHello(const GATE_REQUEST& request);
  void OnCreate(const GATE_REQUEST& request);
  void OnClose(const GATE_REQUEST& request);
  void OnIo(GATE_REQUEST& request);
  void OnCancel(const GATE_REQUEST& request);
  void OnRegistry(const GATE_REQUEST& request);
  void OnEnumInterfaces(const GATE_REQUEST& request);
  void OnDebugPrint(const GATE_REQUEST& request);
  void OnRestart(const GATE_REQUEST& request);
  void OnModules(const GATE_REQUEST& request);
  void OnFileInUse(const GATE_REQUEST& request);
  void OnService(const GATE_REQUEST& request);
  void OnDevice(const GATE_REQUEST& request);
  void OnNotify(const GATE_REQUEST& request);
  void OnDevEvent(const GATE_REQUEST& request);
  void OnNotifyTarget(const GATE_REQUEST& request);
  void OnDevEventAnswer(const GATE_REQUEST& request);
  // Under m_Lock: the oldest queued event goes out as the reply of the pending GateDevEvent, if both are there.
  void SendDeviceEventLocked();
  void QueueFrameLocked(std::vector<UCHAR> frame);
  void Reply(const GATE_REQUEST& request, NTSTATUS status, ULONGLONG information = 0,
             const std::vector<UCHAR>& data = {});
  // Create and close may block in a driver; they run on their own thread so that the process's other
  // threads are not held up behind them.
  void RunBlocking(void (CGateConnection::*handler)(const GATE_REQUEST&), const GATE_REQUEST& request);

  CGateServer* const m_Server;
  const int m_Socket;
  ULONG m_ProcessId = 0;
  bool m_Is32Bit = false;
  std::u16string m_ImageName;
  PKV_PROCESS m_Process = nullptr;

  std::mutex m_Lock;
  std::condition_variable m_Changed;
  GATE_CONNECTION_STATE m_State = GateConnectionAwaitingHello;
  std::deque<std::vector<UCHAR>> m_SendQueue;
  bool m_SendThreadDone = false;
  ULONG m_BlockingCalls = 0;
  std::map<ULONG, CGateIoRequest*> m_Requests; // by sequence, until their final reply is queued
  std::map<ULONG, PVOID> m_Keys;               // registry keys by gate handle
  ULONG m_NextKeyHandle = 0x10000004;
  std::map<ULONG, PVOID> m_ServiceHandles; // service manager objects by gate handle
  ULONG m_NextServiceHandle = 0x20000004;
  std::vector<GUID> m_NotifyClasses;             // one entry per registration
  std::map<ULONG, PVOID> m_NotifyHandles;        // the device of each handle registration, by its number
  bool m_NotifyPower = false;                    // the process has top-level windows
  std::deque<std::vector<UCHAR>> m_DeviceEvents; // reply data of the events not yet sent
  ULONG m_DevEventSequence = 0;                  // the pending GateDevEvent, 0 for none
};

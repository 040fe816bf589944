// The process's end of the gate: one connection to the PC, made on first use when the process belongs to a PC
// (its machine folder in KV_MACHINE); one receive thread hands each reply to the request it answers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../gate/GateCodec.h"

class CGateReplySink {
public:
  // On the receive thread: a pending notice (GATE_REPLY_PENDING), then the final reply. When the connection
  // breaks, every open request gets a final reply with STATUS_DEVICE_NOT_CONNECTED.
  virtual void OnReply(const GATE_REPLY& reply) = 0;
  // Whether the reply still reaches the sink once the process is exiting. A thread blocked in a call of its own
  // (a CloseHandle in a DLL's detach, say) must get its answer; completions that would run the program's code do
  // not arrive any more.
  virtual bool ReachesExitingProcess() const { return false; }

protected:
  ~CGateReplySink() = default;
};

struct OPEN_REQUEST {
  CGateReplySink* Sink;
  bool InFlight; // counted by RequestsInFlight
};

enum GATE_CLIENT_STATE {
  GateClientIdle, // not tried yet
  GateClientConnected,
  GateClientNoMachine, // the process belongs to no PC
  GateClientBroken,    // the PC went away; the next use tries again
};

class CGateClient {
public:
  static CGateClient& Instance();

  bool EnsureConnected();
  // Registers the sink, then sends; false (SetLastError done) when the request could not be sent.
  bool Submit(USHORT type, const std::vector<UCHAR>& payload, CGateReplySink* sink, ULONG* sequence);
  // Sends and waits for the final reply; a failure to send answers STATUS_DEVICE_NOT_CONNECTED.
  NTSTATUS Call(USHORT type, const std::vector<UCHAR>& payload, GATE_REPLY* reply);
  // Sends a line for the PC's debug log; false when there is no PC.
  bool DebugPrint(const std::string& line);
  // Process exit: no reply is delivered any more; one being delivered is waited for.
  void Quiesce();
  // Requests sent and not answered yet, the PC's wait for device events aside (that one stays open for good).
  LONG RequestsInFlight() const { return m_InFlight.load(); }

private:
  CGateClient() = default;
  bool ConnectLocked();
  bool SendFrame(const std::vector<UCHAR>& frame);
  static void* ReceiveThread(void* context);
  void ReceiveLoop(int socket);
  void OnConnectionLost(int socket);
  void Deliver(CGateReplySink* sink, const GATE_REPLY& reply);
  // After the final reply was delivered, so that its receiver runs before the process can be seen idle.
  void RequestEnded(const struct OPEN_REQUEST& request);

  std::mutex m_Lock;
  std::mutex m_SendLock;
  std::mutex m_DeliveryLock;
  bool m_Quiesced = false;
  GATE_CLIENT_STATE m_State = GateClientIdle;
  int m_Socket = -1;
  ULONG m_NextSequence = 1;
  std::map<ULONG, OPEN_REQUEST> m_Open;
  std::atomic<LONG> m_InFlight{0};
};

// One read, write or device control of a process, from its arrival on the gate to its final reply. The I/O
// manager may complete it inside the dispatch call or later from any context; the state machine makes sure the
// pending notice, when there is one, always goes out before the final reply.
#pragma once

#include <mutex>
#include <vector>

#include <wintypes.h>
#include <ntstatus.h>

class CGateConnection;

enum GATE_IO_STATE {
  GateIoDispatching,         // the I/O manager call has not returned, no completion yet
  GateIoCompletedInDispatch, // completed before the call returned
  GateIoPending,             // the call returned STATUS_PENDING, no completion yet
  GateIoDone,                // final reply queued
};

const char* GateIoStateName(GATE_IO_STATE state);

class CGateIoRequest {
public:
  CGateIoRequest(CGateConnection* connection, USHORT type, ULONG sequence, ULONG handle, ULONG bufferLength);

  // Events.
  void OnDispatchReturned(NTSTATUS status);
  void OnCompletion(NTSTATUS status, ULONG_PTR information);

  static VOID IoCompletion(PVOID context, NTSTATUS status, ULONG_PTR information);

  USHORT Type() const { return m_Type; }
  ULONG Sequence() const { return m_Sequence; }
  ULONG Handle() const { return m_Handle; }
  UCHAR* Buffer() { return m_Buffer.data(); }
  // Written bytes or device-control input: they stay here until the completion.
  void TakeInput(std::vector<UCHAR>&& input) { m_Input = std::move(input); }
  const UCHAR* Input() const { return m_Input.data(); }
  ULONG InputLength() const { return static_cast<ULONG>(m_Input.size()); }
  ULONG BufferLength() const { return static_cast<ULONG>(m_Buffer.size()); }
  bool IsDone();

private:
  void QueueFinalReplyLocked();

  CGateConnection* const m_Connection;
  const USHORT m_Type;
  const ULONG m_Sequence;
  const ULONG m_Handle;
  std::vector<UCHAR> m_Buffer; // read data or device-control output; the driver writes here only
  std::vector<UCHAR> m_Input;
  std::mutex m_Lock;
  GATE_IO_STATE m_State = GateIoDispatching;
  NTSTATUS m_Status = STATUS_PENDING;
  ULONG_PTR m_Information = 0;
};

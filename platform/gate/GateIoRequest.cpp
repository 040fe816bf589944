/*
 * Carries one read, write or device control from the driver call to its final reply. Completion
 * may come during the call or later on another thread, so OnDispatchReturned and OnCompletion meet
 * at m_State under m_Lock, and whichever comes second queues the final reply. That one then hands
 * the object to the connection, which deletes it.
 */
#include "GateIoRequest.h"

#include "GateConnection.h"
#include "GateProtocol.h"

const char* GateIoStateName(GATE_IO_STATE state)
{
  switch (state) {
  case GateIoDispatching:
    return "Dispatching";
  case GateIoCompletedInDispatch:
    return "CompletedInDispatch";
  case GateIoPending:
    return "Pending";
  case GateIoDone:
    return "Done";
  }
  return "?";
}

CGateIoRequest::CGateIoRequest(CGateConnection* connection, USHORT type, ULONG sequence, ULONG handle,
                               ULONG bufferLength)
    : m_Connection(connection), m_Type(type), m_Sequence(sequence), m_Handle(handle), m_Buffer(bufferLength)
{
}

VOID CGateIoRequest::IoCompletion(PVOID context, NTSTATUS status, ULONG_PTR information)
{
  static_cast<CGateIoRequest*>(context)->OnCompletion(status, information);
}

void CGateIoRequest::OnDispatchReturned(NTSTATUS status)
{
  bool done = false;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (status == STATUS_PENDING) {
      // Queued under the lock, ahead of any final reply, so the process sees the pending notice
      // first even if the driver has already completed.
      m_Connection->QueueFrame(GateReplyFrame(m_Type, m_Sequence, STATUS_PENDING, GATE_REPLY_PENDING, 0, nullptr, 0));
    }
    if (m_State == GateIoCompletedInDispatch) {
      QueueFinalReplyLocked();
      done = true;
    } else {
      m_State = GateIoPending;
    }
  }
  if (done) {
    // Called after the lock is released, because it deletes this object and its mutex.
    m_Connection->OnIoDone(this);
  }
}

void CGateIoRequest::OnCompletion(NTSTATUS status, ULONG_PTR information)
{
  bool done = false;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Status = status;
    // The reply never carries more than the buffer the request brought, whatever the driver claims.
    m_Information = information;
    if (m_State == GateIoDispatching) {
      m_State = GateIoCompletedInDispatch;
    } else if (m_State == GateIoPending) {
      QueueFinalReplyLocked();
      done = true;
    }
  }
  if (done) {
    m_Connection->OnIoDone(this);
  }
}

bool CGateIoRequest::IsDone()
{
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_State == GateIoDone;
}

void CGateIoRequest::QueueFinalReplyLocked()
{
  // With a 512-byte buffer and an information of 600, 512 bytes are carried while 600 is still
  // reported.
  const SIZE_T carried = m_Type == GateWrite               ? 0
                         : m_Information < m_Buffer.size() ? static_cast<SIZE_T>(m_Information)
                                                           : m_Buffer.size();
  m_Connection->QueueFrame(GateReplyFrame(m_Type, m_Sequence, m_Status, 0, m_Information, m_Buffer.data(), carried));
  m_State = GateIoDone;
}

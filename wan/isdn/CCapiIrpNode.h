// One request of kvmpa's CAPI port to kvcapi: the node owns its IRP for its whole life and reuses it for every
// request it carries; the message or the device-control data travel in the node's own buffer.
#pragma once

#include <wdm.h>

#include "CDoubleList.h"
#include "CapiType3Input.h"

class CCapiIrpNode;

using CAPI_COMPLETION_HANDLER = void (*)(CCapiIrpNode* node, PVOID context, NTSTATUS status);

class CCapiIrpNode final : public CDoubleListNode {
public:
  CCapiIrpNode();
  ~CCapiIrpNode();

  CCapiIrpNode(const CCapiIrpNode&) = delete;
  CCapiIrpNode& operator=(const CCapiIrpNode&) = delete;

  NTSTATUS init(PDEVICE_OBJECT deviceObject, PFILE_OBJECT fileObject, PVOID fsContext, UCHAR stackSize,
                CAPI_COMPLETION_HANDLER completionHandler, PVOID context);
  void setCompletionHandler(CAPI_COMPLETION_HANDLER completionHandler, PVOID context);

  // A put (message copied into the node, data passed by pointer) or a get (filled in by kvcapi).
  NTSTATUS sendInternal(ULONG code, const UCHAR* message, PVOID b3Data);
  NTSTATUS sendDeviceControl(ULONG code, const void* input, ULONG inputLength, ULONG outputLength, PKEVENT event);

  PUCHAR message() const { return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(m_type3.capiMessage)); }
  PVOID b3Data() const { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(m_type3.b3Data)); }
  NTSTATUS status() const { return m_ioStatus.Status; }
  ULONG_PTR information() const { return m_ioStatus.Information; }
  ULONG code() const { return m_ioControlCode; }
  PUCHAR buffer() { return m_buffer; }
  // A completed get that carried no message.
  bool empty() const { return m_type3.capiMessage == 0; }
  // Asks the target to give up the request in flight.
  void cancel() { IoCancelIrp(m_irp); }

  static constexpr ULONG BufferSize = 2080;

private:
  NTSTATUS send(UCHAR majorFunction, ULONG code, ULONG inputLength, ULONG outputLength);
  static NTSTATUS NTAPI completion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
  void takeMessage(NTSTATUS status);

  PIRP m_irp;
  IO_STATUS_BLOCK m_ioStatus;
  PVOID m_fsContext;
  PDEVICE_OBJECT m_deviceObject;
  PFILE_OBJECT m_fileObject;
  CAPI_COMPLETION_HANDLER m_completionHandler;
  UCHAR m_stackSize;
  PVOID m_context;
  PKEVENT m_event;
  ULONG m_ioControlCode;
  type3InputBuffer m_type3;
  UCHAR m_buffer[BufferSize];
};

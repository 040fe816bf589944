// A transfer control block: the unit of work of kvcapi. One buffer for a CAPI message, one for layer-1 data, one IRP
// made once and reused for every request to kvusb, and the context of the application and PLCI or NCCI it serves.
// Blocks come from a CTCBResource and go back to their home pool.
#pragma once

#include "CNotifySink.h"
#include "wdm.h"

class CCApplication;
class CLayer1Port;
class CLayerObject;
class CTCBResource;

// Command words (the u16 at offset 4 of a block's message buffer) of the layer-1 operations, and of the one CAPI
// message whose data a block copies too.
constexpr USHORT TcbCommandOpen = 0x90;
constexpr USHORT TcbCommandClose = 0x91;
constexpr USHORT TcbCommandWrite = 0x92;
constexpr USHORT TcbCommandRead = 0x93;
constexpr USHORT CapiCommandDataB3Req = 0x8086;

// Slices of the two pool kinds: a message block keeps its layer-1 buffer in front of the message buffer, a data
// block its message buffer in front of the data. The layer-1 buffer holds the longest DSS1 frame the coder builds
// or the line carries (265 octets) with kvusb's header octet in front, so no D-channel frame is refused for its
// length either way.
constexpr ULONG TcbMessageL1BufferSize = 272;
constexpr ULONG TcbMessageBufferSize = 1024;
constexpr ULONG TcbMessageSliceSize = TcbMessageL1BufferSize + TcbMessageBufferSize;
constexpr ULONG TcbDataMessageSize = 32;

// What the worker still has to do with a block once its application has dispatched it: hand an ALERT_REQ that a PLCI
// confirmed to the incoming-call broadcast, or answer a DISCONNECT_RESP that a PLCI took on the line.
struct TcbDispatchResult {
  enum Next : UCHAR { Done, AlertToBroadcast, DisconnectResponseToLine } next;
  // For DisconnectResponseToLine: the line call reference of the PLCI, saved before the PLCI was freed.
  ULONG lineCallReference;
};

// The two sinks of a block use the CNotifySink slots in their order: the open/close sink hears an open in its
// first slot (notifyGone) and a close in its second (notifyReady); the read/write sink a read in the first and a
// write in the second. The subject is the block.
class CTransferControlBlock {
public:
  CTransferControlBlock();
  virtual ~CTransferControlBlock();

  CTransferControlBlock(const CTransferControlBlock&) = delete;
  CTransferControlBlock& operator=(const CTransferControlBlock&) = delete;

  // A message block without dataLength, a data block with it. STATUS_INSUFFICIENT_RESOURCES when no IRP is had.
  NTSTATUS init(CTCBResource* pool, CLayer1Port* l1, PUCHAR slice, ULONG dataLength = 0);

  bool setContext(CCApplication* application, CLayerObject* owner, const UCHAR* message);
  // Copies a CAPI message by its total length, and the data of a DATA_B3_REQ behind its 64-bit data pointer.
  bool copyMessage(const UCHAR* message);
  bool copyToL1(const void* data, ULONG length);
  // After a D-channel read: the frame starts behind kvusb's header.
  void setPayloadOffset(ULONG offset);

  // The layer-1 operations. STATUS_PENDING: the request went to kvusb, and its completion (the sink, or the free of a
  // block without sink) alone finishes the block, whatever kvusb answered; the caller must not touch the block again.
  // Any other status: the request never left (bad stream, no adapter, no IRP, too deep a stack), the block is still the
  // caller's and nothing will complete it.
  NTSTATUS open(ULONG stream, ULONG mode, ULONG blockSize, CNotifySink* sink);
  NTSTATUS close(ULONG stream, CNotifySink* sink, ULONG completeInContext);
  NTSTATUS write(ULONG stream, CNotifySink* sink, ULONG completeInContext);
  NTSTATUS l1Read(ULONG stream, CNotifySink* sink);

  // Prepares the block's IRP as an internal device control to the device and calls it; what
  // CLayer1Port::sendRequest does once it has a lower device.
  NTSTATUS sendIrp(PDEVICE_OBJECT device, PFILE_OBJECT fileObject, ULONG ioControlCode, PIO_COMPLETION_ROUTINE routine);
  // The block's own completion routine: reports to the sink at once, in completion context.
  static NTSTATUS NTAPI onRequestCompleted(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
  // A completion that was queued to the worker.
  void onL1Completed();

  void free();
  // Hands the block to its application's dispatch; a block without application is freed.
  TcbDispatchResult dispatch();
  // Diagnostic only: traces each field that is not what the caller expects.
  void validate(CLayer1Port* l1, CCApplication* application, CLayerObject* owner);

  USHORT commandWord() const;
  void setCommandWord(USHORT command);
  PUCHAR message() const { return m_message; }
  ULONG messageSize() const { return m_bufferSize - m_l1BufferSize; }
  PUCHAR l1Buffer() const { return m_l1Buffer; }
  ULONG l1BufferSize() const { return m_l1BufferSize; }
  ULONG l1DataLength() const { return m_l1DataLength; }
  PUCHAR dataPointer() const { return m_dataPointer; }
  const IO_STATUS_BLOCK& ioStatus() const { return m_ioStatus; }
  PIRP irp() const { return m_irp; }
  bool inUse() const { return m_inUse != 0; }
  bool irpPending() const { return m_irpPending != 0; }
  CTCBResource* homePool() const { return m_homePool; }
  CLayer1Port* layer1Port() const { return m_l1; }
  CCApplication* application() const { return m_application; }
  CLayerObject* owner() const { return m_owner; }

  // A CAPI message is at least its header.
  static constexpr ULONG MinMessageLength = 8;
  // Seven locations serve kvusb's stack.
  static constexpr CCHAR IrpStackLocations = 7;

private:
  friend class CTCBResource;

  enum class Operation { Open, Close, Write, Read };
  NTSTATUS sendL1(Operation operation, ULONG stream, bool completeInContext);
  void completeL1();
  // The IRP's completion routine: runs the sender's routine, then tells the port that the request is back.
  static NTSTATUS NTAPI onIrpReturned(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

  LIST_ENTRY m_link; // first behind the vtable: the offset the spin-locked lists expect
  CTCBResource* m_homePool;
  CCApplication* m_application;
  CLayerObject* m_owner;
  UCHAR m_inUse;
  PUCHAR m_message;
  PIRP m_irp;
  IO_STATUS_BLOCK m_ioStatus;
  CLayer1Port* m_l1;
  // Set while the IRP is at kvusb or its completion waits for the worker.
  volatile UCHAR m_irpPending;
  PUCHAR m_buffer;
  ULONG m_bufferSize;
  PUCHAR m_l1Buffer;
  ULONG m_l1BufferSize;
  ULONG m_l1DataLength;
  PUCHAR m_dataPointer;
  CNotifySink* m_openCloseSink;
  CNotifySink* m_readWriteSink;
  // The routine the sender of the IRP at kvusb asked for.
  PIO_COMPLETION_ROUTINE m_completion;
};

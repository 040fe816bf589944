// User-mode request entry of the I/O manager: how the gate reaches drivers on behalf of a user process.
// Each process has a record with its own handle table. Requests carry the caller's buffers; the I/O manager maps
// them to the device's transfer method (buffered, direct, neither) exactly as for a Windows system call, and
// reports the end of each request through a completion callback.
#pragma once

#include "wdm.h"

typedef struct _KV_PROCESS KV_PROCESS, *PKV_PROCESS;

// Called exactly once for every read, write and device-control request, including one the I/O manager rejects
// before a driver sees it; possibly before the request call returns. Never once KvIoTerminateProcess has begun. It runs
// in the completer's context (up to DISPATCH_LEVEL, maybe inside a DPC or a driver's completion), so it must only
// record the result and wake whoever waits. For a read or an output buffer, Information bytes of the caller's buffer
// are valid.
typedef VOID KV_USER_IO_COMPLETION(PVOID Context, NTSTATUS Status, ULONG_PTR Information);
typedef KV_USER_IO_COMPLETION* PKV_USER_IO_COMPLETION;

extern "C" {

// A process record; Is32Bit makes IoIs32bitProcess answer TRUE for its requests. NULL when out of memory.
PKV_PROCESS NTAPI KvIoCreateProcess(ULONG ProcessId, BOOLEAN Is32Bit);

// Process exit: cancels every pending request of the process and waits for them to end (five minutes of the
// kernel's clock at most; a request still held then is a stop naming its driver), then closes every handle
// (IRP_MJ_CLEANUP on the last handle of a file, IRP_MJ_CLOSE when the last reference goes, which a pending request
// still holds).
// No completion callback of the process runs after this returns; the record is gone.
VOID NTAPI KvIoTerminateProcess(PKV_PROCESS Process);

ULONG NTAPI KvIoProcessId(PKV_PROCESS Process);
BOOLEAN NTAPI KvIoIs32BitProcess(PKV_PROCESS Process);

// Opens a device by path: "\\.\X[\tail]" and "\\?\X[\tail]" resolve through \??, an NT path ("\Device\X",
// "\??\X") is taken as it stands. The tail reaches IRP_MJ_CREATE as FileObject->FileName. PathLength counts
// WCHARs (the path need not be NUL-terminated). On success *Handle is the new handle of the process.
NTSTATUS NTAPI KvIoUserCreateFile(PKV_PROCESS Process, PCWSTR Path, ULONG PathLength, ACCESS_MASK DesiredAccess,
                                  ULONG ShareAccess, PHANDLE Handle);

// The driver works on the I/O manager's copy of the buffers: the input is read during the call, and the output
// buffer is written only right before the completion callback (never once KvIoTerminateProcess has begun), so it
// must stay valid until the callback or the process's end. ThreadId names the issuing thread, for KvIoUserCancel.
// Returns STATUS_PENDING when the request is still in progress on return, else its final status (which the callback
// also reports).
NTSTATUS NTAPI KvIoUserRead(PKV_PROCESS Process, HANDLE Handle, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                            ULONG ThreadId, PKV_USER_IO_COMPLETION Completion, PVOID Context);
NTSTATUS NTAPI KvIoUserWrite(PKV_PROCESS Process, HANDLE Handle, const VOID* Buffer, ULONG Length,
                             PLARGE_INTEGER ByteOffset, ULONG ThreadId, PKV_USER_IO_COMPLETION Completion,
                             PVOID Context);
NTSTATUS NTAPI KvIoUserDeviceIoControl(PKV_PROCESS Process, HANDLE Handle, ULONG IoControlCode, const VOID* InputBuffer,
                                       ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                       ULONG ThreadId, PKV_USER_IO_COMPLETION Completion, PVOID Context);

// CancelIo / CancelIoEx: cancels the pending requests on the handle that ThreadId issued (0: any thread) and whose
// completion context is Context (NULL: any). STATUS_NOT_FOUND when no request matched. The requests still end
// through their callbacks, with whatever status the driver gives them (normally STATUS_CANCELLED).
NTSTATUS NTAPI KvIoUserCancel(PKV_PROCESS Process, HANDLE Handle, ULONG ThreadId, PVOID Context);

// CloseHandle. STATUS_INVALID_HANDLE for a handle the process does not have. A request still pending holds the file:
// the CLOSE comes when it ends, from a system worker when another thread than the issuing one ends it.
NTSTATUS NTAPI KvIoUserClose(PKV_PROCESS Process, HANDLE Handle);

// The file object behind a handle of the process, referenced (ObReferenceObjectByHandle in the process's
// context); NULL for a handle it does not have.
PFILE_OBJECT NTAPI KvIoReferenceFileOfHandle(PKV_PROCESS Process, HANDLE Handle);

} // extern "C"

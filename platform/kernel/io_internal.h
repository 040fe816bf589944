// Private state of the I/O manager shared by its sources: device extensions, file extensions, IRP records, the
// object database lock.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wdm.h"

struct _KV_PROCESS;

// Guards the namespace, device stacks (AttachedDevice / AttachedTo), the drivers' device lists and open counts.
// Never held while a driver runs.
std::mutex& IopDatabaseLock();

// The I/O manager's part of a device object, as DEVOBJ_EXTENSION is on Windows.
struct _DEVOBJ_EXTENSION {
  CSHORT Type;
  USHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PDEVICE_OBJECT AttachedTo;
  std::u16string Name; // as created, empty for an unnamed device
  bool DeletePending;
  ULONG OpenCount;   // file objects opened on this device, also in DEVICE_OBJECT.ReferenceCount
  ULONG HandleCount; // of those, the ones whose CLEANUP has not come: what vetoes an orderly removal
  bool IsPhysical;   // answers IoGetDeviceProperty / IoOpenDeviceRegistryKey
  std::map<ULONG, std::vector<UCHAR>> Properties;
  std::map<ULONG, std::u16string> RegistryKeys;
  // The device queue of IoStartPacket, under StartLock: whether an IRP is started (DEVICE_OBJECT.CurrentIrp),
  // and the IRPs waiting behind it with their sort keys.
  KSPIN_LOCK StartLock = 0;
  bool StartBusy = false;
  std::deque<std::pair<ULONG, PIRP>> StartQueue;
};

// The I/O manager's part of a file object.
struct IOP_FILE_EXTENSION {
  std::u16string FileName;
  std::atomic<LONG> HandleCount{0};
  bool Opened = false; // the driver accepted IRP_MJ_CREATE, so it is owed CLEANUP and CLOSE
  std::atomic<bool> CleanupSent{false};
  ACCESS_MASK GrantedAccess = 0;
};

inline IOP_FILE_EXTENSION* IopFileExtension(PFILE_OBJECT FileObject)
{
  return static_cast<IOP_FILE_EXTENSION*>(FileObject->FileObjectExtension);
}

// Who waits for an IRP at the top of its stack, and what the I/O manager does there.
enum class IOP_IRP_KIND : UCHAR {
  DriverOwned, // IoAllocateIrp / IoInitializeIrp by a driver: must never complete to the top
  Threaded,    // IoBuild* and the I/O manager's own requests: IOSB, event, buffers, then freed
  User,        // a user process's request: copy back, callback, then freed
};

// Per stack location: which send it belongs to and what the dispatch routine and the completion walk saw, to
// check the pending rule whichever of the two happens last.
enum : ULONG {
  IOP_DISPATCH_PENDING = 0x1,
  IOP_DISPATCH_OTHER = 0x2,
  IOP_WALK_MARKED = 0x4,
  IOP_WALK_UNMARKED = 0x8,
  IOP_LOCATION_GENERATION = 0x10,
};

typedef VOID IOP_USER_FINISH(PIRP Irp, struct IOP_IRP_RECORD* Record);

struct IOP_IRP_RECORD {
  PIRP Irp = NULL;
  IOP_IRP_KIND Kind = IOP_IRP_KIND::DriverOwned;
  bool PoolBacked = false;   // memory is the I/O manager's (IoAllocateIrp), not the driver's
  const char* Module = NULL; // allocating module, NULL for the kernel
  std::atomic<LONG> References{1};
  std::atomic<bool> Freed{false};
  std::atomic<bool> Completed{false};

  // Buffers the I/O manager made for the request and the caller's buffer they mirror.
  PVOID SystemBuffer = NULL;
  PVOID CopyBackBuffer = NULL; // caller's output, filled from SystemBuffer at the top
  ULONG CopyBackLength = 0;
  PMDL Mdl = NULL;

  // Originator of a user request, and the copy of the caller's buffers the driver works on.
  struct _KV_PROCESS* Process = NULL;
  PUCHAR Shadow = NULL;
  PVOID CallerOutput = NULL;
  ULONG CallerOutputLength = 0;
  ULONG ShadowOutputOffset = 0;
  PFILE_OBJECT FileObject = NULL; // referenced for the life of the request
  ULONG ThreadId = 0;
  PVOID UserContext = NULL;
  VOID (*UserCompletion)(PVOID Context, NTSTATUS Status, ULONG_PTR Information) = NULL;
  IOP_USER_FINISH* UserFinish = NULL;
  // The thread an IoBuild* request belongs to, referenced: the request is finished in its context.
  struct _KTHREAD* Issuer = NULL;

  std::unique_ptr<std::atomic<ULONG>[]> LocationState;
  std::unique_ptr<const void*[]> LocationDispatch;
};

// Deepest stack an IRP may have here; keeps CCHAR location arithmetic clear of overflow.
#define IOP_MAXIMUM_STACK_SIZE 64

// Records are found by IRP address. The returned record carries a reference the caller drops with
// IopReleaseIrpRecord; the IRP's memory lives as long as its record does.
IOP_IRP_RECORD* IopReferenceIrpRecord(PIRP Irp);
void IopReleaseIrpRecord(IOP_IRP_RECORD* Record);
// Takes the record of a finished IRP out of the table (the IRP is freed for the caller's purposes).
void IopRetireIrpRecord(IOP_IRP_RECORD* Record);
bool IopShouldFailIrpAllocation(CCHAR StackSize, const char* Module);
// Default MajorFunction entry: completes with STATUS_INVALID_DEVICE_REQUEST.
PDRIVER_DISPATCH IopInvalidDeviceRequestRoutine();

// IRPs of the I/O manager itself: never subject to failure injection, kind chosen by the caller.
PIRP IopAllocateIrp(CCHAR StackSize, IOP_IRP_KIND Kind, const char* Module, IOP_IRP_RECORD** Record);

// IofCallDriver for the I/O manager's own requests, whose originator it is: a dispatch that returns anything but
// STATUS_PENDING must have completed the IRP by then.
NTSTATUS IopCallDriverChecked(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Sends an IRP the I/O manager built and waits for it at PASSIVE_LEVEL; the IRP is gone afterwards.
NTSTATUS IopCallDriverAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STATUS_BLOCK IoStatus);

// Mapping of a caller's buffers to the transfer method of the target device or control code. Fills the next
// stack location's lengths and the IRP's SystemBuffer, MdlAddress or UserBuffer; the record owns what it made.
NTSTATUS IopMapReadWrite(PIRP Irp, IOP_IRP_RECORD* Record, PDEVICE_OBJECT DeviceObject, UCHAR MajorFunction,
                         PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset);
NTSTATUS IopMapDeviceControl(PIRP Irp, IOP_IRP_RECORD* Record, UCHAR MajorFunction, ULONG IoControlCode,
                             const VOID* InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                             ULONG OutputBufferLength);
// Copies back and releases what the mapping made; done at the top of the completion.
VOID IopReleaseTransfer(PIRP Irp, IOP_IRP_RECORD* Record);
// The completed IRP reports more bytes than the caller's buffer of a buffered transfer holds.
bool IopCopiesBackBeyondTheBuffer(PIRP Irp, IOP_IRP_RECORD* Record);

// Opens a device by an NT path ("\Device\X\tail", "\??\X"); the file object carries one reference.
NTSTATUS IopCreateFile(const std::u16string& Path, ACCESS_MASK DesiredAccess, ULONG ShareAccess,
                       KPROCESSOR_MODE RequestorMode, PFILE_OBJECT* FileObject);
// Sends IRP_MJ_CLEANUP once, when the last handle (or for a kernel open, the last reference) goes.
VOID IopCleanupFile(PFILE_OBJECT FileObject);

// Namespace.
NTSTATUS IopInsertName(const std::u16string& Name, PDEVICE_OBJECT DeviceObject, const std::u16string* LinkTarget,
                       const char* Module);
NTSTATUS IopRemoveName(const std::u16string& Name, bool Link);
// Resolves symbolic links; returns the named device, referenced, and the rest of the path after its name.
NTSTATUS IopLookupDevice(const std::u16string& Path, PDEVICE_OBJECT* DeviceObject, std::u16string* Remainder);
// Links a module created and still has.
std::vector<std::u16string> IopLinksOfModule(const char* Module);
std::u16string IopFromUnicodeString(PCUNICODE_STRING String);
std::string IopNarrow(const std::u16string& Text);

// Objects.
extern POBJECT_TYPE IopDeviceObjectType;
extern POBJECT_TYPE IopFileObjectType;
extern POBJECT_TYPE IopDriverObjectType;

// Every device object of a driver whose memory still exists, deleted or not; whether a file is open on one and, in
// the same look, whether every one is deleted (a reference still holding it).
std::vector<PDEVICE_OBJECT> IopDevicesOfDriver(PDRIVER_OBJECT DriverObject, bool* AnyOpen, bool* AllDeleted = NULL);

// Who waits for devices to be let go (the PnP manager: REMOVE after the last file on a surprise-removed stack,
// unload after a driver's last device object) is told each time a file object leaves its device's open count
// (CLOSE completed, or an open undone) and each time the memory of a deleted device object goes. Told on the
// thread that let go, with no lock of the I/O manager held; one listener.
typedef VOID IOP_DEVICE_RELEASE_LISTENER();
VOID IopSetDeviceReleaseListener(IOP_DEVICE_RELEASE_LISTENER* Listener);
VOID IopReportDeviceRelease();

// Count of IRPs a module allocated and has not freed.
ULONG IopOutstandingIrpsOfModule(const char* Module);
// Forgets the records of IRPs that lived in a module's own memory (its image is going away).
VOID IopForgetIrpsOfModule(const char* Module);

// The user process whose request the current thread is sending, for IoIs32bitProcess(NULL).
struct _KV_PROCESS* IopCurrentProcess();
BOOLEAN IopProcessIs32Bit(struct _KV_PROCESS* Process);

// File objects: IRP_MJ_CREATE on open, IRP_MJ_CLEANUP when the last handle goes, IRP_MJ_CLOSE when the last
// reference goes. A kernel open holds no handle past IoGetDeviceObjectPointer, so its CLEANUP comes inside that call.
#include "io_internal.h"
#include "io_manager.h"
#include "ob_object.h"
#include "pnp_internal.h"
#include "vf_stop.h"

namespace {

// Sends CLEANUP or CLOSE for a file object and waits; the I/O manager's own IRP, never failed by injection. The
// file holds only the device it opened; the top of the stack, which gets the request, is held until it is done,
// also when its driver deletes it meanwhile.
void SendFileRequest(PFILE_OBJECT FileObject, UCHAR MajorFunction)
{
  PDEVICE_OBJECT Top = IoGetAttachedDeviceReference(FileObject->DeviceObject);
  PIRP Irp = IopAllocateIrp(Top->StackSize, IOP_IRP_KIND::Threaded, NULL, NULL);
  if (Irp == NULL) {
    ObDereferenceObject(Top);
    return;
  }
  Irp->RequestorMode = KernelMode;
  Irp->Flags = MajorFunction == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION : 0;
  Irp->Tail.Overlay.OriginalFileObject = FileObject;
  Irp->Tail.Overlay.Thread = PsGetCurrentThread();
  PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
  Next->MajorFunction = MajorFunction;
  Next->FileObject = FileObject;
  IO_STATUS_BLOCK IoStatus = {};
  IopCallDriverAndWait(Top, Irp, &IoStatus);
  ObDereferenceObject(Top);
}

// Takes an open off its device's count (a file closed, or an open that did not happen); the caller still holds
// the device.
void ForgetOpen(PDEVICE_OBJECT Named)
{
  {
    std::lock_guard<std::mutex> Guard(IopDatabaseLock());
    Named->DeviceObjectExtension->OpenCount--;
    Named->ReferenceCount--;
  }
  IopReportDeviceRelease();
}

VOID DeleteFileObject(PVOID Object)
{
  PFILE_OBJECT FileObject = static_cast<PFILE_OBJECT>(Object);
  IOP_FILE_EXTENSION* Extension = IopFileExtension(FileObject);
  if (Extension != NULL && Extension->Opened) {
    SendFileRequest(FileObject, IRP_MJ_CLOSE);
    ForgetOpen(FileObject->DeviceObject);
  }
  if (FileObject->DeviceObject != NULL) {
    ObDereferenceObject(FileObject->DeviceObject);
  }
  delete Extension;
  FileObject->FileObjectExtension = NULL;
}

_OBJECT_TYPE FileType = {"File", DeleteFileObject, true};

ACCESS_MASK MapGenericAccess(ACCESS_MASK Access)
{
  if (Access & GENERIC_ALL) {
    Access |= FILE_ALL_ACCESS;
  }
  if (Access & GENERIC_READ) {
    Access |= FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | READ_CONTROL | SYNCHRONIZE;
  }
  if (Access & GENERIC_WRITE) {
    Access |= FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | READ_CONTROL | SYNCHRONIZE;
  }
  if (Access & GENERIC_EXECUTE) {
    Access |= FILE_EXECUTE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
  }
  return Access & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
}

} // namespace

POBJECT_TYPE IopFileObjectType = &FileType;

extern "C" {
POBJECT_TYPE* IoFileObjectType = &IopFileObjectType;
}

namespace {

// The file object for an open the device counted, and its CREATE sent to the top of the stack and waited for.
NTSTATUS SendCreate(PDEVICE_OBJECT Top, PDEVICE_OBJECT Named, const std::u16string& Remainder,
                    ACCESS_MASK DesiredAccess, ULONG ShareAccess, KPROCESSOR_MODE RequestorMode,
                    PFILE_OBJECT* FileObjectOut)
{
  auto* FileObject = static_cast<PFILE_OBJECT>(ObpCreateObject(IopFileObjectType, sizeof(FILE_OBJECT)));
  auto* Extension = new (std::nothrow) IOP_FILE_EXTENSION;
  if (FileObject == NULL || Extension == NULL) {
    delete Extension;
    if (FileObject != NULL) {
      ObDereferenceObject(FileObject);
    }
    ForgetOpen(Named);
    ObDereferenceObject(Named);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  FileObject->Type = IO_TYPE_FILE;
  FileObject->Size = sizeof(FILE_OBJECT);
  FileObject->DeviceObject = Named; // the file's reference on the device
  FileObject->FileObjectExtension = Extension;
  InitializeListHead(&FileObject->IrpList);
  Extension->FileName = Remainder;
  Extension->GrantedAccess = MapGenericAccess(DesiredAccess);
  FileObject->FileName.Buffer = Extension->FileName.empty() ? NULL : Extension->FileName.data();
  FileObject->FileName.Length = (USHORT)(Extension->FileName.size() * sizeof(WCHAR));
  FileObject->FileName.MaximumLength = FileObject->FileName.Length;
  FileObject->ReadAccess = (Extension->GrantedAccess & FILE_READ_DATA) != 0;
  FileObject->WriteAccess = (Extension->GrantedAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  FileObject->SharedRead = (ShareAccess & FILE_SHARE_READ) != 0;
  FileObject->SharedWrite = (ShareAccess & FILE_SHARE_WRITE) != 0;
  FileObject->SharedDelete = (ShareAccess & FILE_SHARE_DELETE) != 0;

  IOP_IRP_RECORD* Record = NULL;
  PIRP Irp = IopAllocateIrp(Top->StackSize, IOP_IRP_KIND::Threaded, NULL, &Record);
  if (Irp == NULL) {
    ForgetOpen(Named);
    ObDereferenceObject(FileObject);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IO_SECURITY_CONTEXT Security = {};
  Security.DesiredAccess = Extension->GrantedAccess;
  Irp->RequestorMode = RequestorMode;
  Irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
  // The opener waits here, so its process outlives the request.
  Record->Process = RequestorMode == UserMode ? IopCurrentProcess() : NULL;
  Irp->Tail.Overlay.OriginalFileObject = FileObject;
  Irp->Tail.Overlay.Thread = PsGetCurrentThread();
  PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
  Next->MajorFunction = IRP_MJ_CREATE;
  Next->FileObject = FileObject;
  Next->Parameters.Create.SecurityContext = &Security;
  Next->Parameters.Create.Options = 1u << 24; // FILE_OPEN
  Next->Parameters.Create.ShareAccess = (USHORT)ShareAccess;
  IO_STATUS_BLOCK IoStatus = {};
  NTSTATUS Status = IopCallDriverAndWait(Top, Irp, &IoStatus);
  if (!NT_SUCCESS(Status)) {
    // A refused open owes the driver neither CLEANUP nor CLOSE.
    ForgetOpen(Named);
    ObDereferenceObject(FileObject);
    return Status;
  }
  Extension->Opened = true;
  {
    std::lock_guard<std::mutex> Guard(IopDatabaseLock());
    Named->DeviceObjectExtension->HandleCount++;
  }
  *FileObjectOut = FileObject;
  return STATUS_SUCCESS;
}

} // namespace

VOID IopCleanupFile(PFILE_OBJECT FileObject)
{
  IOP_FILE_EXTENSION* Extension = IopFileExtension(FileObject);
  if (Extension->Opened && !Extension->CleanupSent.exchange(true)) {
    SendFileRequest(FileObject, IRP_MJ_CLEANUP);
    std::lock_guard<std::mutex> Guard(IopDatabaseLock());
    FileObject->DeviceObject->DeviceObjectExtension->HandleCount--;
  }
}

NTSTATUS IopCreateFile(const std::u16string& Path, ACCESS_MASK DesiredAccess, ULONG ShareAccess,
                       KPROCESSOR_MODE RequestorMode, PFILE_OBJECT* FileObjectOut)
{
  *FileObjectOut = NULL;
  PDEVICE_OBJECT Named = NULL;
  std::u16string Remainder;
  NTSTATUS Status = IopLookupDevice(Path, &Named, &Remainder);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  if (PnpStartPending(Named)) {
    // Its drivers are still being started; Windows fails the open the same way.
    ObDereferenceObject(Named);
    return STATUS_NO_SUCH_DEVICE;
  }
  PDEVICE_OBJECT Top;
  {
    std::lock_guard<std::mutex> Guard(IopDatabaseLock());
    _DEVOBJ_EXTENSION* Extension = Named->DeviceObjectExtension;
    Top = Named;
    while (Top->AttachedDevice != NULL) {
      Top = Top->AttachedDevice;
    }
    if (Extension->DeletePending || Top->DeviceObjectExtension->DeletePending) {
      Status = STATUS_DELETE_PENDING;
    } else if ((Named->Flags & DO_DEVICE_INITIALIZING) ||
               (Named->DriverObject != NULL && (Named->DriverObject->Flags & DRVO_UNLOAD_INVOKED))) {
      // Its driver has not said it is ready, or is to be unloaded once its last file closes.
      Status = STATUS_NO_SUCH_DEVICE;
    } else if ((Named->Flags & DO_EXCLUSIVE) && Extension->OpenCount != 0) {
      Status = STATUS_ACCESS_DENIED;
    } else {
      // Counted from here, so that a second exclusive open racing this one fails.
      Extension->OpenCount++;
      Named->ReferenceCount++; // Windows counts open files of a device here
      // The file holds only the device it names; the top of the stack, which gets the CREATE, is held until the
      // CREATE is done, also when its driver deletes it meanwhile.
      ObReferenceObject(Top);
    }
  }
  if (!NT_SUCCESS(Status)) {
    ObDereferenceObject(Named);
    return Status;
  }
  NTSTATUS Created = SendCreate(Top, Named, Remainder, DesiredAccess, ShareAccess, RequestorMode, FileObjectOut);
  ObDereferenceObject(Top);
  return Created;
}

LONG_PTR KvObPointerCount(PVOID Object)
{
  return ObpPointerCount(Object);
}

extern "C" {

NTSTATUS NTAPI IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT* FileObject,
                                        PDEVICE_OBJECT* DeviceObject)
{
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    VfStop(DRIVER_IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "IoGetDeviceObjectPointer above PASSIVE_LEVEL",
           KeGetCurrentIrql());
    return STATUS_INVALID_DEVICE_STATE;
  }
  PFILE_OBJECT Opened = NULL;
  NTSTATUS Status = IopCreateFile(IopFromUnicodeString(ObjectName), DesiredAccess, 0, KernelMode, &Opened);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  // Windows opens a handle here and closes it before returning: the target sees CLEANUP now, CLOSE only when
  // the caller drops the file object.
  IopCleanupFile(Opened);
  *FileObject = Opened;
  *DeviceObject = IoGetRelatedDeviceObject(Opened);
  return STATUS_SUCCESS;
}

} // extern "C"

// Device interfaces and PnP notifications: interface names per PDO and class, their links, arrival and removal
// reports to the watchers of a class, and the target-device events of a devnode.
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>

#include "ex_pool.h"
#include "io_internal.h"
#include "ldr_loader.h"
#include "pnp_internal.h"
#include "vf_stop.h"

namespace {

// One record per registered name, which is its key and compares without case. Records are added by
// IoRegisterDeviceInterface and stay in the table; enabling and disabling only flip Enabled.
// Devnode changes when the device is registered again, so read the fields under the table lock.
struct PNP_INTERFACE {
  std::u16string Name; // "\??\ROOT#kvtest#0000#{guid}"
  GUID Class;
  PKV_DEVNODE Devnode;
  bool Enabled = false;
};

// Held by shared_ptr because a delivery may still use an entry after it was erased from the table.
// The driver's handle is the raw pointer of the entry.
struct PNP_NOTIFY_ENTRY {
  IO_NOTIFICATION_EVENT_CATEGORY Category;
  GUID Class;              // interface entries
  PFILE_OBJECT FileObject; // target entries
  PKV_DEVNODE Devnode;     // target entries
  PDRIVER_OBJECT DriverObject;
  PDRIVER_NOTIFICATION_CALLBACK_ROUTINE Callback;
  PVOID Context;
  // Cleared by IoUnregisterPlugPlayNotificationEx and when taken away at unload: no call starts afterwards. A
  // plain unregister leaves it, so a delivery that already took the entry still calls it, as on Windows.
  std::atomic<bool> Active{true};
  ULONG Calls = 0; // callbacks running, under the table lock
};

using ENTRY = std::shared_ptr<PNP_NOTIFY_ENTRY>;

// Lock guards both vectors, Broadcast and the Calls count of the entries. Driver callbacks and the
// broadcast run with it released, so they may register, unregister or change interface states
// themselves.
struct PNP_NOTIFY_TABLE {
  std::mutex Lock;
  std::condition_variable CallsDone;
  std::vector<PNP_INTERFACE> Interfaces;
  std::vector<ENTRY> Entries;
  KV_PNP_INTERFACE_BROADCAST Broadcast;
};

// The entry whose callback this thread runs, so that it may unregister itself with the Ex form.
thread_local const PNP_NOTIFY_ENTRY* RunningCallback = NULL;

PNP_NOTIFY_TABLE& Table()
{
  // Allocated at first use and never deleted, so threads still running while the process exits do
  // not meet a destroyed lock.
  static auto* Instance = new PNP_NOTIFY_TABLE;
  return *Instance;
}

char16_t Fold(char16_t C)
{
  // Folds ASCII letters only; other characters must match exactly.
  return (C >= u'a' && C <= u'z') ? (char16_t)(C - u'a' + u'A') : C;
}

bool SameName(const std::u16string& A, const std::u16string& B)
{
  if (A.size() != B.size()) {
    return false;
  }
  for (size_t I = 0; I < A.size(); I++) {
    if (Fold(A[I]) != Fold(B[I])) {
      return false;
    }
  }
  return true;
}

// "\??\ROOT#kvtest#0000#{guid}" of "\??\ROOT#kvtest#0000#{guid}\reference".
std::u16string LinkOf(const std::u16string& Name)
{
  size_t Reference = Name.find(u'\\', 4);
  return Reference == std::u16string::npos ? Name : Name.substr(0, Reference);
}

// The result points into the vector, so it holds only while the caller keeps the lock and adds no
// interface.
PNP_INTERFACE* FindLocked(const std::u16string& Name)
{
  for (PNP_INTERFACE& Interface : Table().Interfaces) {
    if (SameName(Interface.Name, Name)) {
      return &Interface;
    }
  }
  return NULL;
}

bool CheckPassive(const void* Caller, const char* Rule)
{
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, Caller, Rule, KeGetCurrentIrql());
    // Reached when VfStop returns: the calling routine then fails instead of going on at the
    // raised IRQL.
    return false;
  }
  return true;
}

// The entries a delivery calls, taken under the table lock; each holds its driver object until the delivery is
// done, so that the driver's unload waits for a call it may still get.
std::vector<ENTRY> TakeEntries(const std::function<bool(const PNP_NOTIFY_ENTRY&)>& Wanted)
{
  // The lock is not recursive and is held while Wanted runs, so a filter must not call anything
  // that takes it.
  std::lock_guard<std::mutex> Guard(Table().Lock);
  std::vector<ENTRY> Taken;
  for (const ENTRY& Entry : Table().Entries) {
    if (Wanted(*Entry)) {
      if (Entry->DriverObject != NULL) {
        ObReferenceObject(Entry->DriverObject);
      }
      Taken.push_back(Entry);
    }
  }
  return Taken;
}

// Pairs with TakeEntries: pass the same vector, once, after the last call of the delivery.
// Dropping the references earlier would let the driver go while its callback may still be called.
void ReleaseEntries(const std::vector<ENTRY>& Taken)
{
  for (const ENTRY& Entry : Taken) {
    if (Entry->DriverObject != NULL) {
      ObDereferenceObject(Entry->DriverObject);
    }
  }
}

// Calls an entry its caller took (or is registering); skipped once the entry is no longer active.
NTSTATUS Call(const ENTRY& Entry, PVOID Notification)
{
  {
    // Testing Active and raising Calls under one lock leaves no gap for the Ex unregister, which
    // clears Active under the same lock: it either sees this call counted or keeps it from
    // starting.
    std::lock_guard<std::mutex> Guard(Table().Lock);
    if (!Entry->Active.load()) {
      // Success, so that an entry taken away in the meantime does not count as a veto of
      // QUERY_REMOVE.
      return STATUS_SUCCESS;
    }
    Entry->Calls++;
  }
  // A callback can cause another delivery on this thread, so the outer entry is put back
  // afterwards instead of NULL.
  const PNP_NOTIFY_ENTRY* Outer = RunningCallback;
  RunningCallback = Entry.get();
  NTSTATUS Status = Entry->Callback(Notification, Entry->Context);
  RunningCallback = Outer;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, (const void*)Entry->Callback,
           "PnP notification callback returned above PASSIVE_LEVEL", KeGetCurrentIrql());
    // The lock below and the callbacks that follow need PASSIVE_LEVEL again.
    KeLowerIrql(PASSIVE_LEVEL);
  }
  std::lock_guard<std::mutex> Guard(Table().Lock);
  if (--Entry->Calls == 0) {
    Table().CallsDone.notify_all();
  }
  return Status;
}

void ReportInterface(const std::vector<ENTRY>& Entries, const GUID& Event, const GUID& Class,
                     const std::u16string& Name)
{
  // UNICODE_STRING wants a writable buffer. The copy and the notification live on this stack
  // frame, so a callback that needs the name later must copy it.
  std::u16string Copy = Name;
  UNICODE_STRING NameString;
  NameString.Buffer = Copy.data();
  // Lengths are in bytes without a terminator: a name of 40 characters gives 80 for both.
  NameString.Length = NameString.MaximumLength = (USHORT)(Copy.size() * sizeof(WCHAR));
  DEVICE_INTERFACE_CHANGE_NOTIFICATION Notification = {};
  Notification.Version = 1;
  Notification.Size = sizeof(Notification);
  Notification.Event = Event;
  Notification.InterfaceClassGuid = Class;
  Notification.SymbolicLinkName = &NameString;
  for (const ENTRY& Entry : Entries) {
    // The status is dropped, since an arrival or removal cannot be refused.
    Call(Entry, &Notification);
  }
}

std::vector<ENTRY> WatchersOf(const GUID& Class)
{
  return TakeEntries([&Class](const PNP_NOTIFY_ENTRY& Entry) {
    return Entry.Category == EventCategoryDeviceInterfaceChange && IsEqualGUID(Entry.Class, Class);
  });
}

// Changes the link and the flag at once under the lock, then queues the report. Success therefore
// means that the state has changed, not that the watchers have heard of it.
NTSTATUS SetState(const std::u16string& Name, bool Enable)
{
  GUID Class;
  // Copied out for use after the lock is released. Watchers get the name as it was registered,
  // whatever case the caller used.
  std::u16string Canonical;
  {
    std::lock_guard<std::mutex> Guard(Table().Lock);
    PNP_INTERFACE* Interface = FindLocked(Name);
    if (Interface == NULL) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (Interface->Enabled == Enable) {
      // A repeated request queues no report. STATUS_OBJECT_NAME_EXISTS still passes NT_SUCCESS,
      // while disabling a disabled interface is an error.
      return Enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Interfaces of one PDO and class that differ in their reference string share one link; the reference
    // string is the rest of the path and reaches IRP_MJ_CREATE as the FileName.
    std::u16string Link = LinkOf(Interface->Name);
    // With "...#{guid}\a" enabled, enabling "...#{guid}\b" finds the link in place and inserts
    // nothing. Disabling a then leaves the link for b, and disabling b removes it.
    bool Shared = false;
    for (const PNP_INTERFACE& Other : Table().Interfaces) {
      Shared = Shared || (&Other != Interface && Other.Enabled && SameName(LinkOf(Other.Name), Link));
    }
    if (Enable) {
      // The link leads to the PDO's name, so without a PDO there is nothing to point it at.
      if (Interface->Devnode->Pdo == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
      }
      NTSTATUS Status = Shared ? STATUS_SUCCESS : IopInsertName(Link, NULL, &Interface->Devnode->PdoName, NULL);
      if (!NT_SUCCESS(Status)) {
        return Status;
      }
    } else if (!Shared) {
      IopRemoveName(Link, true);
    }
    // Set only after the link step, so a failed insertion leaves the interface disabled and
    // unreported.
    Interface->Enabled = Enable;
    Class = Interface->Class;
    Canonical = Interface->Name;
  }
  PnpLog(std::string("pnp: interface ") + (Enable ? "arrival " : "removal ") + PnpNarrow(Canonical));
  // Delivered by the PnP thread once the operation under way (the publisher's START, say) is over.
  PnpQueueNotification([Enable, Class, Canonical] {
    // Watchers are chosen at delivery, not when the state changed: one registered in between is
    // called, one unregistered in between is not.
    std::vector<ENTRY> Watchers = WatchersOf(Class);
    ReportInterface(Watchers, Enable ? GUID_DEVICE_INTERFACE_ARRIVAL : GUID_DEVICE_INTERFACE_REMOVAL, Class, Canonical);
    ReleaseEntries(Watchers);
    KV_PNP_INTERFACE_BROADCAST Broadcast;
    {
      std::lock_guard<std::mutex> Guard(Table().Lock);
      // Copied so that it runs without the lock and may itself call KvPnpSetInterfaceBroadcast.
      Broadcast = Table().Broadcast;
    }
    if (Broadcast) {
      Broadcast(Enable, Class, Canonical);
    }
  });
  return STATUS_SUCCESS;
}

// The PDO at the bottom of the file's stack, asked the way Windows asks: a TargetDeviceRelation query.
PKV_DEVNODE TargetDevnode(PFILE_OBJECT FileObject)
{
  PDEVICE_OBJECT Top = IoGetRelatedDeviceObject(FileObject);
  ULONG_PTR Information = 0;
  NTSTATUS Status = PnpSendIrpAndWait(
      Top, IRP_MN_QUERY_DEVICE_RELATIONS,
      [FileObject](PIO_STACK_LOCATION Stack) {
        Stack->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
        Stack->FileObject = FileObject;
      },
      &Information);
  auto* Relations = reinterpret_cast<PDEVICE_RELATIONS>(Information);
  // PnpSendIrpAndWait presets STATUS_NOT_SUPPORTED, so a stack that leaves the query unanswered
  // ends here, as does one that reports success without a list.
  if (!NT_SUCCESS(Status) || Relations == NULL) {
    return NULL;
  }
  // A target relation names exactly one device. The lookup comes before the loop below, while the
  // list's reference still holds that device.
  PKV_DEVNODE Devnode = Relations->Count == 1 ? PnpDevnodeOfDevice(Relations->Objects[0]) : NULL;
  // Whoever receives a relations list owns one reference per object and the pool block, also when
  // the count is not the expected one. The block goes last because the loop reads it.
  for (ULONG I = 0; I < Relations->Count; I++) {
    ObDereferenceObject(Relations->Objects[I]);
  }
  ExFreePool(Relations);
  return Devnode;
}

// For QUERY_REMOVE: the first failing callback's status; the entries told so far then get REMOVE_CANCELLED.
NTSTATUS NotifyTargets(const std::vector<ENTRY>& Targets, const GUID& Event)
{
  TARGET_DEVICE_REMOVAL_NOTIFICATION Notification = {};
  Notification.Version = 1;
  Notification.Size = sizeof(Notification);
  Notification.Event = Event;
  // Only the query can be vetoed; for other events the statuses are ignored and every target is
  // told.
  bool Query = IsEqualGUID(Event, GUID_TARGET_DEVICE_QUERY_REMOVE);
  for (size_t I = 0; I < Targets.size(); I++) {
    Notification.FileObject = Targets[I]->FileObject;
    NTSTATUS Status = Call(Targets[I], &Notification);
    if (Query && !NT_SUCCESS(Status)) {
      Notification.Event = GUID_TARGET_DEVICE_REMOVE_CANCELLED;
      for (size_t J = 0; J < I; J++) {
        Notification.FileObject = Targets[J]->FileObject;
        Call(Targets[J], &Notification);
      }
      return Status;
    }
  }
  return STATUS_SUCCESS;
}

// Takes the entry out of the table, so that no later delivery takes it. The Ex form also stops deliveries that
// already took it and waits for a callback of it still running on another thread.
NTSTATUS Unregister(PVOID NotificationEntry, bool Synchronous, const void* Caller)
{
  ENTRY Removed;
  {
    std::unique_lock<std::mutex> Guard(Table().Lock);
    auto& Entries = Table().Entries;
    for (auto It = Entries.begin(); It != Entries.end(); ++It) {
      // The handle is compared, not dereferenced, so a value that no entry has ends in the VfStop
      // below.
      if (It->get() == NotificationEntry) {
        // This copy keeps the entry alive once the table has dropped it, also during the wait.
        Removed = *It;
        Entries.erase(It);
        break;
      }
    }
    if (Removed && Synchronous) {
      Removed->Active.store(false);
      // A callback that unregisters its own entry is itself counted in Calls and cannot return
      // while it waits here, so its call is left out.
      ULONG Own = RunningCallback == Removed.get() ? 1 : 0;
      Table().CallsDone.wait(Guard, [&] { return Removed->Calls == Own; });
    }
  }
  // Tested outside the block, so that VfStop runs without the table lock.
  if (!Removed) {
    VfStop(DRIVER_VERIFIER_DETECTED_VIOLATION, Caller,
           "IoUnregisterPlugPlayNotification of an entry that is not registered", (ULONG_PTR)NotificationEntry);
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

} // namespace

// ---- for the PnP manager -------------------------------------------------------------------------------------

VOID PnpDisableInterfacesOf(PKV_DEVNODE Devnode)
{
  // Names are collected first because SetState takes the lock itself.
  std::vector<std::u16string> Enabled;
  {
    std::lock_guard<std::mutex> Guard(Table().Lock);
    for (const PNP_INTERFACE& Interface : Table().Interfaces) {
      if (Interface.Devnode == Devnode && Interface.Enabled) {
        Enabled.push_back(Interface.Name);
      }
    }
  }
  for (const std::u16string& Name : Enabled) {
    SetState(Name, false);
  }
}

NTSTATUS PnpNotifyTargetDevice(PKV_DEVNODE Devnode, const GUID& Event)
{
  std::vector<ENTRY> Targets = TakeEntries([Devnode](const PNP_NOTIFY_ENTRY& Entry) {
    return Entry.Category == EventCategoryTargetDeviceChange && Entry.Devnode == Devnode;
  });
  // Runs on the caller's thread and returns the answer, unlike interface reports, which are
  // queued. The entries stay referenced through any REMOVE_CANCELLED calls too.
  NTSTATUS Status = NotifyTargets(Targets, Event);
  ReleaseEntries(Targets);
  return Status;
}

// Does not wait for callbacks in progress. Deliveries that already took an entry find it inactive
// in Call and skip it.
ULONG PnpDropNotificationsOfDriver(PDRIVER_OBJECT DriverObject)
{
  std::lock_guard<std::mutex> Guard(Table().Lock);
  ULONG Count = 0;
  auto& Entries = Table().Entries;
  for (auto It = Entries.begin(); It != Entries.end();) {
    if ((*It)->DriverObject == DriverObject) {
      (*It)->Active.store(false);
      It = Entries.erase(It);
      Count++;
    } else {
      ++It;
    }
  }
  return Count;
}

VOID KvPnpSetInterfaceBroadcast(KV_PNP_INTERFACE_BROADCAST Broadcast)
{
  std::lock_guard<std::mutex> Guard(Table().Lock);
  // An empty function turns the broadcast off. A delivery that has already copied the previous one
  // still calls it.
  Table().Broadcast = std::move(Broadcast);
}

// ---- the kernel routines -------------------------------------------------------------------------------------

extern "C" {

NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                         PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
  if (!CheckPassive(KI_CALLER(), "IoRegisterDeviceInterface above PASSIVE_LEVEL")) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  PKV_DEVNODE Devnode = PnpDevnodeOfDevice(PhysicalDeviceObject);
  // PnpDevnodeOfDevice accepts any device of a stack, so the comparison turns away function and
  // filter devices.
  if (Devnode == NULL || Devnode->Pdo != PhysicalDeviceObject || InterfaceClassGuid == NULL) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  std::u16string Name = u"\\??\\";
  for (char16_t C : Devnode->InstancePath) {
    // "ROOT\kvtest\0000" becomes "ROOT#kvtest#0000". After the prefix a backslash must only
    // introduce the reference string, because LinkOf cuts there; a reference containing one is
    // refused below for the same layout.
    Name += C == u'\\' ? u'#' : C;
  }
  Name += u"#" + PnpGuidText(*InterfaceClassGuid, false);
  std::u16string Reference = IopFromUnicodeString(ReferenceString);
  if (!Reference.empty()) {
    if (Reference.find(u'\\') != std::u16string::npos) {
      return STATUS_INVALID_PARAMETER;
    }
    Name += u"\\" + Reference;
  }
  {
    std::lock_guard<std::mutex> Guard(Table().Lock);
    PNP_INTERFACE* Interface = FindLocked(Name);
    if (Interface == NULL) {
      // Starts disabled: no link and no report until IoSetDeviceInterfaceState.
      Table().Interfaces.push_back(PNP_INTERFACE{Name, *InterfaceClassGuid, Devnode, false});
    } else {
      // The same device again after a replug: the name is stable, the devnode is the new one.
      Name = Interface->Name;
      Interface->Devnode = Devnode;
    }
  }
  // In bytes: 40 characters give Length 80 and a buffer and MaximumLength of 82, terminator
  // included.
  USHORT Length = (USHORT)(Name.size() * sizeof(WCHAR));
  auto* Buffer = static_cast<PWSTR>(ExpAllocatePoolFor(PagedPool, Length + sizeof(WCHAR), PnpPoolTag, KI_CALLER()));
  if (Buffer == NULL) {
    // The interface stays registered here; a later call finds its record and only has to allocate
    // the string.
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  memcpy(Buffer, Name.c_str(), Length + sizeof(WCHAR));
  SymbolicLinkName->Buffer = Buffer;
  SymbolicLinkName->Length = Length;
  SymbolicLinkName->MaximumLength = (USHORT)(Length + sizeof(WCHAR));
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
  if (!CheckPassive(KI_CALLER(), "IoSetDeviceInterfaceState above PASSIVE_LEVEL")) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  return SetState(IopFromUnicodeString(SymbolicLinkName), Enable != FALSE);
}

NTSTATUS NTAPI IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                                     PWSTR* SymbolicLinkList)
{
  *SymbolicLinkList = NULL;
  if (!CheckPassive(KI_CALLER(), "IoGetDeviceInterfaces above PASSIVE_LEVEL")) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Each name ends in a NUL and one more closes the list: two names of 40 characters take 41 + 41
  // + 1 = 83 characters, 166 bytes. Without a match the caller still gets success and a list
  // holding just the closing NUL.
  std::u16string List;
  {
    std::lock_guard<std::mutex> Guard(Table().Lock);
    for (const PNP_INTERFACE& Interface : Table().Interfaces) {
      bool Wanted = IsEqualGUID(Interface.Class, *InterfaceClassGuid) &&
                    (Interface.Enabled || (Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE)) &&
                    (PhysicalDeviceObject == NULL || Interface.Devnode->Pdo == PhysicalDeviceObject);
      if (Wanted) {
        List += Interface.Name;
        List += u'\0';
      }
    }
  }
  List += u'\0';
  auto* Buffer =
      static_cast<PWSTR>(ExpAllocatePoolFor(PagedPool, List.size() * sizeof(WCHAR), PnpPoolTag, KI_CALLER()));
  if (Buffer == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Copied by size, since the text has NULs inside.
  memcpy(Buffer, List.data(), List.size() * sizeof(WCHAR));
  *SymbolicLinkList = Buffer;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags,
                                              PVOID EventCategoryData, PDRIVER_OBJECT DriverObject,
                                              PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                              PVOID* NotificationEntry)
{
  *NotificationEntry = NULL;
  if (!CheckPassive(KI_CALLER(), "IoRegisterPlugPlayNotification above PASSIVE_LEVEL")) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (CallbackRoutine == NULL || EventCategoryData == NULL) {
    return STATUS_INVALID_PARAMETER;
  }
  auto Entry = std::make_shared<PNP_NOTIFY_ENTRY>();
  Entry->Category = EventCategory;
  Entry->Class = {};
  Entry->FileObject = NULL;
  Entry->Devnode = NULL;
  Entry->DriverObject = DriverObject;
  Entry->Callback = CallbackRoutine;
  Entry->Context = Context;
  std::vector<std::u16string> Existing;
  switch (EventCategory) {
  case EventCategoryDeviceInterfaceChange: {
    Entry->Class = *static_cast<const GUID*>(EventCategoryData);
    // Adding the entry and listing the enabled interfaces under one lock leaves no gap: an
    // interface enabled before is in the list, and one enabled later finds the entry at its
    // delivery.
    std::lock_guard<std::mutex> Guard(Table().Lock);
    Table().Entries.push_back(Entry);
    if (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) {
      for (const PNP_INTERFACE& Interface : Table().Interfaces) {
        if (Interface.Enabled && IsEqualGUID(Interface.Class, Entry->Class)) {
          Existing.push_back(Interface.Name);
        }
      }
    }
    break;
  }
  case EventCategoryTargetDeviceChange: {
    Entry->FileObject = static_cast<PFILE_OBJECT>(EventCategoryData);
    // Sends an IRP through the drivers of the stack, so it must come before the lock is taken.
    Entry->Devnode = TargetDevnode(Entry->FileObject);
    if (Entry->Devnode == NULL) {
      return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::lock_guard<std::mutex> Guard(Table().Lock);
    Table().Entries.push_back(Entry);
    break;
  }
  default:
    return STATUS_INVALID_PARAMETER;
  }
  *NotificationEntry = Entry.get();
  // Reported on the caller's thread before the routine returns, and after the handle is stored, so
  // the callback can already use it to unregister. If it does so with the Ex form, Call skips the
  // remaining names.
  for (const std::u16string& Name : Existing) {
    // This entry did not come from TakeEntries and holds no extra driver reference, hence no
    // ReleaseEntries.
    ReportInterface({Entry}, GUID_DEVICE_INTERFACE_ARRIVAL, Entry->Class, Name);
  }
  return STATUS_SUCCESS;
}

// May return while the callback is still running on another thread, so the caller cannot free its
// context on the strength of this return.
NTSTATUS NTAPI IoUnregisterPlugPlayNotification(PVOID NotificationEntry)
{
  return Unregister(NotificationEntry, false, KI_CALLER());
}

// May block until a running callback returns, so the caller must not hold a lock which that
// callback needs.
NTSTATUS NTAPI IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry)
{
  return Unregister(NotificationEntry, true, KI_CALLER());
}

} // extern "C"

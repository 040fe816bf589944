/*
 * Runs an in-process driver whose requests all pass through one dispatch routine, which finds the
 * test's BENCH_DEVICE through the device extension, logs the request and calls the handler set for
 * it, or completes it with success. SetUp installs the stop hook and then creates the driver.
 * Devices and links made by a test are remembered, so that TearDown can remove them before it
 * unloads the driver. Stops collect in a list under StopLock, and those still there at the end
 * fail the test.
 */
#include "IoTestSupport.h"

namespace {

NTSTATUS NTAPI BenchDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  auto* Bench = *static_cast<BENCH_DEVICE**>(DeviceObject->DeviceExtension);
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  DISPATCH_HANDLER Handler;
  {
    // Guards the log and the handler table. The handler is copied and called after the lock is
    // released, since it may block or send another request to this device, and the mutex is not
    // recursive.
    std::lock_guard<std::mutex> Guard(Bench->Lock);
    Bench->Seen.push_back(Stack->MajorFunction);
    if (Stack->MajorFunction == IRP_MJ_CREATE) {
      Bench->CreateNames.emplace_back(Stack->FileObject->FileName.Buffer,
                                      Stack->FileObject->FileName.Length / sizeof(WCHAR));
    }
    Handler = Bench->Handler[Stack->MajorFunction];
  }
  if (Handler) {
    return Handler(DeviceObject, Irp);
  }
  return CompleteIrp(Irp, STATUS_SUCCESS);
}

VOID NTAPI BenchUnload(PDRIVER_OBJECT DriverObject)
{
  UNREFERENCED_PARAMETER(DriverObject);
}

NTSTATUS NTAPI BenchEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
  UNREFERENCED_PARAMETER(RegistryPath);
  for (PDRIVER_DISPATCH& Entry : DriverObject->MajorFunction) {
    Entry = BenchDispatch;
  }
  DriverObject->DriverUnload = BenchUnload;
  return STATUS_SUCCESS;
}

} // namespace

// Returns the argument and does not read Irp again, which may be freed once it is completed.
NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

// The result points into Text, so Text must outlive it.
UNICODE_STRING Ustr(const char16_t* Text)
{
  UNICODE_STRING String;
  RtlInitUnicodeString(&String, Text);
  return String;
}

std::string Narrow(const std::u16string& Text)
{
  return std::string(Text.begin(), Text.end());
}

void IoBench::SetUp()
{
  KiSetStopHook([this](const KI_STOP& Stop) {
    std::lock_guard<std::mutex> Guard(StopLock);
    StopList.push_back(Stop);
  });
  ASSERT_EQ(KvCreateDriver(u"iobench", BenchEntry, &Driver), STATUS_SUCCESS);
}

void IoBench::TearDown()
{
  for (const std::u16string& Link : Links) {
    UNICODE_STRING Name = Ustr(Link.c_str());
    IoDeleteSymbolicLink(&Name);
  }
  // Newest first takes a stack down from its top, provided the lower devices were created first.
  for (auto It = Devices.rbegin(); It != Devices.rend(); ++It) {
    if ((*It)->Device != NULL) {
      PDEVICE_OBJECT Lower = IoGetLowerDeviceObject((*It)->Device);
      if (Lower != NULL) {
        IoDetachDevice(Lower);
        // Drops the reference that IoGetLowerDeviceObject took.
        ObDereferenceObject(Lower);
      }
      IoDeleteDevice((*It)->Device);
    }
  }
  EXPECT_EQ(KvUnloadDriver(Driver), STATUS_SUCCESS);
  // The hook captures this, so it must go before the fixture does; after that StopList can be read
  // without the lock.
  KiSetStopHook(nullptr);
  KvIoClearIrpFailures();
  for (const KI_STOP& Stop : StopList) {
    ADD_FAILURE() << "unexpected stop: " << Stop.Line;
  }
}

BENCH_DEVICE* IoBench::CreateDevice(const char16_t* Name, ULONG Flags, BOOLEAN Exclusive)
{
  auto Bench = std::make_unique<BENCH_DEVICE>();
  UNICODE_STRING DeviceName = Ustr(Name != NULL ? Name : u"");
  PDEVICE_OBJECT Device = NULL;
  NTSTATUS Status = IoCreateDevice(Driver, sizeof(BENCH_DEVICE*), Name != NULL ? &DeviceName : NULL,
                                   FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, Exclusive, &Device);
  EXPECT_EQ(Status, STATUS_SUCCESS);
  if (!NT_SUCCESS(Status)) {
    return NULL;
  }
  *static_cast<BENCH_DEVICE**>(Device->DeviceExtension) = Bench.get();
  Device->Flags |= Flags;
  // Clears the flag even when Flags contains it; a test that needs an initializing device sets it
  // afterwards.
  Device->Flags &= ~DO_DEVICE_INITIALIZING;
  Bench->Device = Device;
  Devices.push_back(std::move(Bench));
  return Devices.back().get();
}

// The BENCH_DEVICE stays, so its log remains readable; the NULL keeps TearDown from deleting the
// device twice.
void IoBench::DeleteDevice(BENCH_DEVICE* Device)
{
  IoDeleteDevice(Device->Device);
  Device->Device = NULL;
}

NTSTATUS IoBench::CreateLink(const char16_t* Link, const char16_t* Target)
{
  UNICODE_STRING LinkName = Ustr(Link);
  UNICODE_STRING TargetName = Ustr(Target);
  NTSTATUS Status = IoCreateSymbolicLink(&LinkName, &TargetName);
  if (NT_SUCCESS(Status)) {
    Links.push_back(Link);
  }
  return Status;
}

void IoBench::DeleteLink(const char16_t* Link)
{
  UNICODE_STRING Name = Ustr(Link);
  EXPECT_EQ(IoDeleteSymbolicLink(&Name), STATUS_SUCCESS);
  std::erase(Links, std::u16string(Link));
}

std::vector<KI_STOP> IoBench::Stops()
{
  std::lock_guard<std::mutex> Guard(StopLock);
  return StopList;
}

bool IoBench::Stopped(const std::string& RuleFragment)
{
  std::lock_guard<std::mutex> Guard(StopLock);
  for (const KI_STOP& Stop : StopList) {
    if (Stop.Rule.find(RuleFragment) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void IoBench::ForgetStops()
{
  std::lock_guard<std::mutex> Guard(StopLock);
  StopList.clear();
}

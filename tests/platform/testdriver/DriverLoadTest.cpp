// The loader with a real driver image: load, devices and links, requests completed at once and later through
// a lower device, cancel, what a PC's power-off gives up, process exit, unload, and each leak the unload check finds.
#include <gtest/gtest.h>

#include <wdm.h>

#include <dlfcn.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestDriverCodes.h"
#include "io_manager.h"
#include "io_user.h"
#include "ke_control.h"
#include "ldr_loader.h"
#include "ldr_module.h"

namespace {

// Results of user requests, waited for the way a user-mode thread waits for an overlapped request.
class RESULTS {
public:
  // Handed to the user requests as their completion callback, with the slot as context. It can run
  // inside the call that sent the request or later on a driver's thread, hence the lock. Done is
  // set together with the result, so a waiter that sees it also sees Status and Information.
  static VOID Callback(PVOID Context, NTSTATUS Status, ULONG_PTR Information)
  {
    auto* Slot = static_cast<SLOT*>(Context);
    std::lock_guard<std::mutex> Guard(Slot->Owner->Lock);
    Slot->Status = Status;
    Slot->Information = Information;
    Slot->Done = true;
    Slot->Owner->Changed.notify_all();
  }

  struct SLOT {
    // The callback is static, so the slot itself leads back to the lock and the condition
    // variable.
    RESULTS* Owner;
    bool Done = false;
    NTSTATUS Status = STATUS_PENDING;
    ULONG_PTR Information = 0;
  };

  // Each slot has its own allocation, because its address is out with a request while Slots may
  // grow and move its elements. Slots are freed only with the fixture, after TearDown has ended
  // the process, so a late callback still finds its slot.
  SLOT* New()
  {
    Slots.push_back(std::make_unique<SLOT>());
    Slots.back()->Owner = this;
    return Slots.back().get();
  }

  // The predicate also covers a request that ended before the wait began. A request that never
  // ends fails the test after 10 seconds instead of hanging it.
  void Wait(SLOT* Slot)
  {
    std::unique_lock<std::mutex> Guard(Lock);
    ASSERT_TRUE(Changed.wait_for(Guard, std::chrono::seconds(10), [Slot] { return Slot->Done; }));
  }

private:
  // Guards the contents of the slots; the vector itself is touched only by New.
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::unique_ptr<SLOT>> Slots;
};

// Each test gets a freshly loaded driver and a process to send requests from. A test that ends
// either of them itself sets the pointer to NULL, and TearDown cleans up what is left. A stop
// nobody collected with UnloadStops fails the test.
class TestDriver : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Set before the load, so that a stop during the load is recorded too. Stops may be reported
    // from other threads, so the list has a lock.
    KiSetStopHook([this](const KI_STOP& Stop) {
      std::lock_guard<std::mutex> Guard(StopLock);
      Stops.push_back(Stop);
    });
    ASSERT_EQ(KvLoadDriver(KVTESTDRV_PATH, u"kvtestdrv", &Driver), STATUS_SUCCESS);
    Process = KvIoCreateProcess(77, FALSE);
  }

  void TearDown() override
  {
    // The process goes first: its open files would make the unload answer STATUS_DEVICE_BUSY.
    if (Process != NULL) {
      KvIoTerminateProcess(Process);
    }
    if (Driver != NULL) {
      EXPECT_EQ(KvUnloadDriver(Driver), STATUS_SUCCESS);
    }
    // Removed after the unload, whose check can still report stops, and before the list is read
    // without the lock. The hook captures this fixture and must not outlive it.
    KiSetStopHook(nullptr);
    for (const KI_STOP& Stop : Stops) {
      ADD_FAILURE() << "unexpected stop: " << Stop.Line;
    }
  }

  // The length is passed in UTF-16 units, not in bytes. The handle belongs to Process, and ending
  // the process closes it.
  HANDLE Open(const std::u16string& Path = u"\\\\.\\KvTest0")
  {
    HANDLE Handle = NULL;
    EXPECT_EQ(KvIoUserCreateFile(Process, Path.data(), (ULONG)Path.size(), GENERIC_READ | GENERIC_WRITE, 0, &Handle),
              STATUS_SUCCESS);
    return Handle;
  }

  // Out and Slot have to stay valid until the request has ended, which for STATUS_PENDING is after
  // this call returns.
  NTSTATUS Ioctl(HANDLE Handle, ULONG Code, const void* In, ULONG InLength, void* Out, ULONG OutLength,
                 RESULTS::SLOT* Slot)
  {
    return KvIoUserDeviceIoControl(Process, Handle, Code, In, InLength, Out, OutLength, 1, RESULTS::Callback, Slot);
  }

  // Unloads and returns the stops the unload made.
  std::vector<KI_STOP> UnloadStops()
  {
    // Closes the files still open, so that the unload runs at once.
    KvIoTerminateProcess(Process);
    Process = NULL;
    EXPECT_EQ(KvUnloadDriver(Driver), STATUS_SUCCESS);
    Driver = NULL;
    std::lock_guard<std::mutex> Guard(StopLock);
    std::vector<KI_STOP> Made;
    // Empties the fixture's list, so that TearDown does not report these expected stops as
    // failures.
    Made.swap(Stops);
    return Made;
  }

  PDRIVER_OBJECT Driver = NULL;
  PKV_PROCESS Process = NULL;
  RESULTS Results;
  std::mutex StopLock;
  std::vector<KI_STOP> Stops;
};

} // namespace

TEST_F(TestDriver, LoadsWithItsServiceKeyAndReadyDevices)
{
  EXPECT_EQ(KvFindDriver(u"kvtestdrv"), Driver);
  EXPECT_STREQ(KvDriverModuleName(Driver), "kvtestdrv");
  // Length counts bytes: the 9 characters of "kvtestdrv" are 18 bytes, halved for the string.
  EXPECT_EQ(std::u16string(Driver->DriverExtension->ServiceKeyName.Buffer,
                           Driver->DriverExtension->ServiceKeyName.Length / 2),
            u"kvtestdrv");
  int Devices = 0;
  for (PDEVICE_OBJECT Device = Driver->DeviceObject; Device != NULL; Device = Device->NextDevice) {
    // A device that still carries this flag after the load is not ready to be opened.
    EXPECT_FALSE(Device->Flags & DO_DEVICE_INITIALIZING);
    Devices++;
  }
  EXPECT_EQ(Devices, 2);

  HANDLE Handle = Open();
  WCHAR Path[128];
  RESULTS::SLOT* Slot = Results.New();
  EXPECT_EQ(Ioctl(Handle, IOCTL_KVTEST_REGISTRY_PATH, NULL, 0, Path, sizeof(Path), Slot), STATUS_SUCCESS);
  // Information is the number of bytes returned, so it is halved as well.
  EXPECT_EQ(std::u16string(Path, Slot->Information / 2),
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvtestdrv");
}

TEST_F(TestDriver, ModuleTableNamesTheImageOfAnAddress)
{
  // The address of a dispatch routine is certain to lie inside the driver's image.
  const void* InImage = (const void*)Driver->MajorFunction[IRP_MJ_CREATE];
  EXPECT_STREQ(KvModuleNameOfAddress(InImage), "kvtestdrv");
  // The last byte still belongs to the image: the range runs from DriverStart up to, but not
  // including, DriverStart + DriverSize.
  EXPECT_STREQ(KvModuleNameOfAddress((const UCHAR*)Driver->DriverStart + Driver->DriverSize - 1), "kvtestdrv");
  // This function is part of the test program, which is not a driver module.
  EXPECT_EQ(KvModuleNameOfAddress((const void*)&KvLoadDriver), nullptr);
  const char* Name = KvModuleNameOfAddress(InImage);
  EXPECT_EQ(KvUnloadDriver(Driver), STATUS_SUCCESS);
  Driver = NULL;
  // The image stays mapped only when an earlier load leaked objects into it (the leak cases below, repeated).
  void* StillMapped = dlopen(KVTESTDRV_PATH, RTLD_NOW | RTLD_NOLOAD);
  // The name must be gone exactly when the image is unmapped, so the two conditions are compared
  // with each other instead of expecting a fixed answer.
  EXPECT_EQ(KvModuleNameOfAddress(InImage) == nullptr, StillMapped == NULL);
  if (StillMapped != NULL) {
    // A successful dlopen adds a reference even with RTLD_NOLOAD; without this it would keep the
    // image mapped.
    dlclose(StillMapped);
  }
  // The name outlives the image, for lines printed about it later.
  EXPECT_STREQ(Name, "kvtestdrv");
}

TEST_F(TestDriver, CompletesAtOnceLaterAndThroughItsLowerDevice)
{
  HANDLE Handle = Open();
  char Out[32] = {};
  RESULTS::SLOT* Echo = Results.New();
  EXPECT_EQ(Ioctl(Handle, IOCTL_KVTEST_ECHO, "abc", 3, Out, sizeof(Out), Echo), STATUS_SUCCESS);
  // No wait is needed: a request completed at once has called back before the call returns. The 3
  // bytes sent have no terminator, so the answer is cut by Information.
  EXPECT_TRUE(Echo->Done);
  EXPECT_EQ(std::string(Out, Echo->Information), "abc");

  char Later[32] = {};
  RESULTS::SLOT* Async = Results.New();
  EXPECT_EQ(Ioctl(Handle, IOCTL_KVTEST_ECHO_LATER, "later", 5, Later, sizeof(Later), Async), STATUS_PENDING);
  // The driver still writes to Later and the slot until this returns; neither may be read before.
  Results.Wait(Async);
  EXPECT_EQ(Async->Status, STATUS_SUCCESS);
  EXPECT_EQ(std::string(Later, Async->Information), "later");

  char Lower[32] = {};
  RESULTS::SLOT* Asked = Results.New();
  EXPECT_EQ(Ioctl(Handle, IOCTL_KVTEST_ASK_LOWER, NULL, 0, Lower, sizeof(Lower), Asked), STATUS_SUCCESS);
  EXPECT_EQ(std::string(Lower, Asked->Information), KVTEST_LOWER_ANSWER);

  char Read[8] = {};
  RESULTS::SLOT* ReadSlot = Results.New();
  EXPECT_EQ(KvIoUserRead(Process, Handle, Read, sizeof(Read), NULL, 1, RESULTS::Callback, ReadSlot), STATUS_SUCCESS);
  // The answer fills all 8 bytes and leaves no room for a terminator, so the length has to come
  // from Information.
  EXPECT_EQ(std::string(Read, ReadSlot->Information), "read fro");
}

TEST_F(TestDriver, WaitingRequestEndsByCancelOrWithTheProcess)
{
  HANDLE Handle = Open();
  RESULTS::SLOT* Waiting = Results.New();
  EXPECT_EQ(Ioctl(Handle, IOCTL_KVTEST_WAIT, NULL, 0, NULL, 0, Waiting), STATUS_PENDING);
  EXPECT_EQ(KvIoUserCancel(Process, Handle, 0, NULL), STATUS_SUCCESS);
  Results.Wait(Waiting);
  EXPECT_EQ(Waiting->Status, STATUS_CANCELLED);

  RESULTS::SLOT* Orphan = Results.New();
  EXPECT_EQ(Ioctl(Handle, IOCTL_KVTEST_WAIT, NULL, 0, NULL, 0, Orphan), STATUS_PENDING);
  KvIoTerminateProcess(Process);
  Process = NULL;
  // The exit ends the request without calling back. The slot stays in Results, so it can still be
  // read.
  EXPECT_FALSE(Orphan->Done);
}

// A PC's power-off gives up what its drivers hold cancelable: a request held when it starts, and one a driver sends
// while it lasts (a driver that heard of the power-off late); once it has stopped, requests are held again.
TEST_F(TestDriver, GivingUpCancelsDriverRequestsHeldAndSentUntilItStops)
{
  HANDLE Handle = Open();
  RESULTS::SLOT* Held = Results.New();
  EXPECT_EQ(Ioctl(Handle, IOCTL_KVTEST_WAIT_LOWER, NULL, 0, NULL, 0, Held), STATUS_PENDING);
  KvIoStartGivingUpDriverRequests();
  // The request was pending before the giving up began, so starting it must also reach what is
  // already held.
  Results.Wait(Held);
  EXPECT_EQ(Held->Status, STATUS_CANCELLED);

  RESULTS::SLOT* SentLate = Results.New();
  // The result of the call is not checked, since the request may be cancelled before or after it
  // returns. The slot holds the outcome either way.
  Ioctl(Handle, IOCTL_KVTEST_WAIT_LOWER, NULL, 0, NULL, 0, SentLate);
  Results.Wait(SentLate);
  EXPECT_EQ(SentLate->Status, STATUS_CANCELLED);
  // Without this the next request would be cancelled like the last one instead of staying pending.
  KvIoStopGivingUpDriverRequests();

  RESULTS::SLOT* After = Results.New();
  EXPECT_EQ(Ioctl(Handle, IOCTL_KVTEST_WAIT_LOWER, NULL, 0, NULL, 0, After), STATUS_PENDING);
  EXPECT_FALSE(After->Done);
  // Cancels what is held at this moment, so the request has ended before TearDown.
  KvIoCancelDriverRequests();
  Results.Wait(After);
  EXPECT_EQ(After->Status, STATUS_CANCELLED);
}

// The driver's own thread ends the request and is held in its callback, as a preempted thread would be, while the
// process exits: the exit waits for the end of that request, so that closing the handle drops the file's last
// reference and the driver has no file open once the exit returns.
TEST_F(TestDriver, ProcessExitBehindARequestStillEndingOnAnotherThreadClosesItsFile)
{
  // Lives on the test's stack, like Out. The exit's wait for the request keeps both valid for as
  // long as the callback uses them.
  struct HELD {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Called = false;
  } Held;
  // Captures nothing, so it converts to a plain function pointer and reaches Held through the
  // context.
  const auto Callback = [](PVOID Context, NTSTATUS, ULONG_PTR) {
    auto* Self = static_cast<HELD*>(Context);
    {
      std::lock_guard<std::mutex> Guard(Self->Lock);
      Self->Called = true;
    }
    Self->Changed.notify_all();
    // Sleeps after the lock is released: the test thread can go on to end the process while this
    // callback has not yet returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  HANDLE Handle = Open();
  char Out[8] = {};
  ASSERT_EQ(
      KvIoUserDeviceIoControl(Process, Handle, IOCTL_KVTEST_ECHO_LATER, "x", 1, Out, sizeof(Out), 1, Callback, &Held),
      STATUS_PENDING);
  {
    std::unique_lock<std::mutex> Guard(Held.Lock);
    // The process is ended only once the callback has been entered; otherwise the exit could meet
    // a request that is still waiting.
    ASSERT_TRUE(Held.Changed.wait_for(Guard, std::chrono::seconds(10), [&Held] { return Held.Called; }));
  }
  KvIoTerminateProcess(Process);
  Process = NULL;
  // An open file would give STATUS_DEVICE_BUSY here, so success shows that the exit closed it.
  EXPECT_EQ(KvUnloadDriver(Driver), STATUS_SUCCESS) << "the request's file was still open";
  Driver = NULL;
}

TEST_F(TestDriver, StaysWhileAFileIsOpenAndGoesAtItsLastClose)
{
  HANDLE Handle = Open(u"\\\\.\\KvTest0\\debug");
  // The answer is not final: the driver stays for now, but the unload remains requested and
  // completes after the last close.
  EXPECT_EQ(KvUnloadDriver(Driver), STATUS_DEVICE_BUSY);
  EXPECT_EQ(KvFindDriver(u"kvtestdrv"), Driver);
  // While the unload waits for that file, no other is opened.
  const std::u16string Path = u"\\\\.\\KvTest0";
  HANDLE Refused = NULL;
  EXPECT_EQ(KvIoUserCreateFile(Process, Path.data(), (ULONG)Path.size(), GENERIC_READ, 0, &Refused),
            STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(Refused, nullptr);
  EXPECT_EQ(KvIoUserClose(Process, Handle), STATUS_SUCCESS);
  // The unload may finish after the close has returned, so the test polls, for at least 5 seconds
  // before it gives up.
  for (int I = 0; I < 5000 && KvFindDriver(u"kvtestdrv") != NULL; I++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(KvFindDriver(u"kvtestdrv"), nullptr) << "the unload refused while the file was open";
  // The pending unload has already freed the driver; TearDown must not unload it again.
  Driver = NULL;
}

// Tidy receives the address of the output buffer into which the driver wrote pointers to what it
// leaked, hence the extra level of indirection in the casts.
struct LEAK_CASE {
  const char* Name;
  ULONG Code;
  const char* Rule;
  void (*Tidy)(PVOID Leaked);
};

TEST_F(TestDriver, UnloadNamesEachLeakAndTheModule)
{
  // Each rule text is compared whole, including its counts and names.
  const LEAK_CASE Cases[] = {
      {"pool block", IOCTL_KVTEST_LEAK_POOL, "pool blocks left at unload: tag nplt, 1 blocks, 24 bytes",
       [](PVOID Block) { ExFreePool(*static_cast<PVOID*>(Block)); }},
      {"symbolic link", IOCTL_KVTEST_LEAK_LINK, "symbolic link left at unload: \\??\\KvTestLeak",
       [](PVOID) {
         // The link is removed by its name, so this case needs nothing from the buffer.
         UNICODE_STRING Link = RTL_CONSTANT_STRING(KVTEST_LEAKED_LINK);
         EXPECT_EQ(IoDeleteSymbolicLink(&Link), STATUS_SUCCESS);
       }},
      {"IRP", IOCTL_KVTEST_LEAK_IRP, "IRPs not freed at unload: 1",
       [](PVOID Irp) { IoFreeIrp(*static_cast<PIRP*>(Irp)); }},
      {"timer", IOCTL_KVTEST_LEAK_TIMER, "periodic timer set with a DPC of the module at unload",
       [](PVOID Timer) { EXPECT_TRUE(KeCancelTimer(*static_cast<PKTIMER*>(Timer))); }},
      {"system thread", IOCTL_KVTEST_LEAK_THREAD, "system thread running at unload",
       [](PVOID Leaked) {
         // The driver returns two pointers here: the event that lets the thread end, then the
         // thread object.
         PVOID* Thread = static_cast<PVOID*>(Leaked);
         KeSetEvent(static_cast<PKEVENT>(Thread[0]), IO_NO_INCREMENT, FALSE);
         LARGE_INTEGER Bound;
         // Negative means relative, in units of 100 ns: 10000 * 10000 units are 10 seconds.
         Bound.QuadPart = -10000LL * 10000;
         EXPECT_EQ(KeWaitForSingleObject(Thread[1], Executive, KernelMode, FALSE, &Bound), STATUS_SUCCESS);
         // Gives back the reference to the thread object, after the wait that still needed it.
         ObDereferenceObject(Thread[1]);
       }},
      {"key handle", IOCTL_KVTEST_LEAK_KEY, "handle left open at unload: Key",
       [](PVOID Key) { EXPECT_EQ(ZwClose(*static_cast<PHANDLE>(Key)), STATUS_SUCCESS); }},
  };
  for (const LEAK_CASE& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The first case uses the driver from SetUp. UnloadStops sets both pointers to NULL, so each
    // later case loads the driver and makes a process again.
    if (Driver == NULL) {
      ASSERT_EQ(KvLoadDriver(KVTESTDRV_PATH, u"kvtestdrv", &Driver), STATUS_SUCCESS);
      Process = KvIoCreateProcess(78, FALSE);
    }
    HANDLE Handle = Open();
    // Two entries for the thread case; the other cases use at most the first.
    PVOID Leaked[2] = {};
    RESULTS::SLOT* Slot = Results.New();
    EXPECT_EQ(Ioctl(Handle, Case.Code, NULL, 0, Leaked, sizeof(Leaked), Slot), STATUS_SUCCESS);
    // Taken before the unload, after which Driver can no longer be read.
    const void* InImage = (const void*)Driver->MajorFunction[IRP_MJ_CREATE];
    std::vector<KI_STOP> Made = UnloadStops();
    // One leak must make exactly one stop; the lines below index it, so another count ends the
    // test here.
    ASSERT_EQ(Made.size(), 1u);
    EXPECT_EQ(Made[0].Rule, Case.Rule) << Made[0].Line;
    EXPECT_EQ(Made[0].Module, "kvtestdrv");
    // What is left may still point into the image, so it stays mapped.
    EXPECT_STREQ(KvModuleNameOfAddress(InImage), "kvtestdrv");
    // Only after the stop has been checked, and before the next load, so that the next case starts
    // without this leak.
    Case.Tidy(Leaked);
  }
}

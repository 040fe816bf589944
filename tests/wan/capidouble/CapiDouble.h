// A double of kvcapi's kernel interface: a driver of the test process (KvCreateDriver) that creates
// "\Device\CAPI201" and answers what kvmpa's CAPI port sends it. Each open is one application. Register answers
// the lowest free ID 1..16, a put is recorded and completed in the caller's thread, and a get is pended in a
// cancel-safe queue until the test injects a message, which the double's one worker thread delivers. Close
// releases the application and completes its waiting get with STATUS_CANCELLED.
#pragma once

#include <wdm.h>

#include <functional>
#include <string>
#include <vector>

namespace capidouble {

struct PUT {
  std::vector<UCHAR> Message;
  // A DATA_B3_REQ's data, copied from b3Data before the put completed.
  std::vector<UCHAR> Data;
  KIRQL Irql = PASSIVE_LEVEL;
};

NTSTATUS Create();
// Stops the worker and unloads the double; gets still queued are completed with STATUS_CANCELLED.
NTSTATUS Destroy();

// ---- knobs (each stays until changed; Create resets them) -------------------------------------------------------

// The register answer: a status other than success refuses it, AnswerZero answers application ID 0.
void SetRegisterAnswer(NTSTATUS Status, bool AnswerZero = false);
// Register and the information requests pend, and a thread of the double answers each once the caller waits in
// the kernel (bounded), as a driver that completes them later would.
void AnswerRequestsOnceTheCallerWaits(bool Later);
// The status every put completes with.
void SetPutStatus(NTSTATUS Status);
// The worker completes gets at DISPATCH_LEVEL instead of PASSIVE_LEVEL (completion routines run at DISPATCH_LEVEL
// either way).
void CompleteGetsAtDispatch(bool AtDispatch);
// Close leaves a waiting get in the queue: only a cancel ends it.
void KeepGetsAtClose(bool Keep);
// The worker delivers nothing while held; releasing lets it go on.
void HoldCompletions(bool Hold);
// Every DATA_B3_REQ put is answered with a DATA_B3_CONF (info 0) of its handle.
void ConfirmDataAtOnce(bool AtOnce);
// Holds Held (run on a thread of its own) inside its put of CommandWord (0x8304, a DISCONNECT_RESP), after the put
// was recorded and outside any kernel wait; runs Operation on another thread; releases the put once Operation blocks
// in a kernel wait or has finished (bounded), and returns when both have finished. True when Operation was blocked
// and not finished at the release.
bool BlockedWhileHeldAtPut(USHORT CommandWord, const std::function<void()>& Held,
                           const std::function<void()>& Operation);

// ---- what the applications did -----------------------------------------------------------------------------------

// IDs of the registered applications still open, in ID order.
std::vector<ULONG> Applications();
// Opens not yet closed (registered or not), and applications released by close since Create.
ULONG Opens();
ULONG Releases();
// The register record an application gave.
std::vector<UCHAR> RegisterRecord(ULONG AppId);
// Gets waiting in the queue, of every application and of those already closed.
ULONG QueuedGets();
// Waits (real time, bounded) until the application has a put that the test has not read, and takes it.
bool WaitPut(ULONG AppId, PUT* Put, ULONG TimeoutMilliseconds = 5000);
// The unread puts of an application, taken.
std::vector<PUT> TakePuts(ULONG AppId);
// Waits until an application with this ID is registered.
bool WaitRegistered(ULONG AppId, ULONG TimeoutMilliseconds = 5000);

// ---- what the applications get -----------------------------------------------------------------------------------

// A message for the application's next get; Data go behind b3Data (a DATA_B3_IND's data, its pointer at offset
// 12 set to the double's copy).
void Inject(ULONG AppId, const std::vector<UCHAR>& Message, const std::vector<UCHAR>& Data = {});
// A get that completes with an error status, or with success and no message.
void InjectFailure(ULONG AppId, NTSTATUS Status);
void InjectEmpty(ULONG AppId);
// Waits until every injected entry of the application was delivered, its completion routine returned.
bool WaitDelivered(ULONG AppId, ULONG TimeoutMilliseconds = 5000);

} // namespace capidouble

// The PnP minors of KPnpDevice as a table: for each minor, the policy words that decide it, the device's state
// before and what is open or in flight, against what the sender and the bus PDO see: which probe handler ran,
// whether the IRP went down (and whether the framework waited for the lower stack before the handler), the
// status the sender got, what became of a held read, and the PnP state after.
#include <stdio.h>

#include "KPnpDevice.h"
#include "ProbeTest.h"
#include "io_internal.h"

namespace {

// The KPnpDevice defaults (general 0x7F, query-stop 0x3, query-remove 0x1, hold 0xDF, forward and complete
// 0x1FF), and the words a CKernelPnpDevice runs with (query-remove 0, hold 0xD7, forward 0x15B, complete 0x17F).
constexpr KPnpPolicies BaseWords = {
    .general = PNP_FAIL_IO_WHEN_REMOVED | PNP_FAIL_IO_WHEN_NOT_STARTED | PNP_DELETE_AT_REMOVE |
               PNP_WAIT_REQUESTS_AT_REMOVE | PNP_DETACH_AT_REMOVE | PNP_KEEP_DEVICE_OBJECT | PNP_MANAGE_INTERFACES,
    .removalTimeout = 0,
    .queryStop = QUERY_REFUSE_WHILE_OPEN | QUERY_REFUSE_WHILE_BUSY,
    .queryRemove = QUERY_REFUSE_WHILE_OPEN,
    .hold = HOLD_WHILE_REMOVE_PENDING | HOLD_WHILE_STOP_PENDING | HOLD_WHILE_NOT_STARTED | HOLD_CANCEL_AT_CLEANUP |
            HOLD_FAIL_AT_REMOVE | HOLD_REPLAY_AT_CANCEL_STOP | HOLD_REPLAY_AT_CANCEL_REMOVE,
    .forward = FORWARD_START | FORWARD_CANCEL_STOP | FORWARD_CANCEL_REMOVE | FORWARD_QUERY_STOP | FORWARD_STOP |
               FORWARD_QUERY_REMOVE | FORWARD_REMOVE | FORWARD_QUERY_PNP_DEVICE_STATE | FORWARD_SURPRISE_REMOVAL,
    .complete = COMPLETE_START | COMPLETE_STOP | COMPLETE_QUERY_REMOVE | COMPLETE_QUERY_STOP | COMPLETE_CANCEL_REMOVE |
                COMPLETE_CANCEL_STOP | COMPLETE_REMOVE | COMPLETE_QUERY_PNP_DEVICE_STATE | COMPLETE_SURPRISE_REMOVAL,
};
constexpr KPnpPolicies FrameworkDeviceWords = without(
    without(without(without(BaseWords, &KPnpPolicies::queryRemove, QUERY_REFUSE_WHILE_OPEN), &KPnpPolicies::hold,
                    HOLD_CANCEL_AT_CLEANUP),
            &KPnpPolicies::forward, FORWARD_CANCEL_REMOVE | FORWARD_QUERY_REMOVE | FORWARD_QUERY_PNP_DEVICE_STATE),
    &KPnpPolicies::complete, COMPLETE_QUERY_PNP_DEVICE_STATE);

enum class Before { NotStarted, Started, StopPending, RemovePending, SurpriseRemoved };

// Where the IRP went below the probe device.
enum class Down {
  Never,         // the bus PDO never saw it
  AfterHandler,  // passed down after the handler ran (or by the handler's DefaultPnP)
  BeforeHandler, // passed down and waited for before the handler; the lower stack's failure ends it there
};

constexpr ULONG Deleted = ~0u;
constexpr NTSTATUS StillHeld = STATUS_PENDING;
constexpr NTSTATUS StillCurrent = STATUS_PENDING;
constexpr NTSTATUS NoRefusal = STATUS_SUCCESS;

struct Row {
  const char* name;
  UCHAR minor;
  Before before;
  KPnpPolicies words = BaseWords;
  bool openHandle = false;
  bool readInFlight = false;   // a read the probe keeps current: request count 3
  bool heldRead = false;       // a read sent in the state before, held there
  bool startIoCurrent = false; // a read the probe's StartIo keeps as the DEVICE_OBJECT's CurrentIrp: count 3
  NTSTATUS handlerRefuses = NoRefusal;
  NTSTATUS lowerAnswers = STATUS_PENDING; // the PDO's status for the minor; STATUS_PENDING: its own
  // Expected:
  const char* handlers; // the probe's handler lines with their results, "|" between them; "" none
  Down down;
  NTSTATUS senderSees;
  ULONG stateAfter; // PnP state flags, Deleted when the device is gone
  NTSTATUS heldReadEnds = StillHeld;
  bool removalWaits = false; // WaitStop with the REMOVE's own count dropped, then WaitRemove at 0
  NTSTATUS startIoEnds = StillCurrent;
  bool deviceObjectStays = false; // the device is deleted, its DEVICE_OBJECT left to another owner
};

void PrintTo(const Row& row, std::ostream* out)
{
  *out << row.name;
}

void PrintTo(Down down, std::ostream* out)
{
  static const char* const names[] = {"Never", "AfterHandler", "BeforeHandler"};
  *out << names[static_cast<int>(down)];
}

// Statuses and state flags as they are written: in hex.
std::string hex(ULONG value)
{
  char text[16];
  snprintf(text, sizeof(text), "%X", value);
  return text;
}

const Row Rows[] = {
    // START
    {.name = "StartPassesDownAndWaitsBeforeTheHandlerThenCompletes",
     .minor = IRP_MN_START_DEVICE,
     .before = Before::NotStarted,
     .handlers = "OnStartDevice 0",
     .down = Down::BeforeHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED},
    {.name = "StartFailedBelowEndsWithoutTheHandler",
     .minor = IRP_MN_START_DEVICE,
     .before = Before::NotStarted,
     .lowerAnswers = STATUS_UNSUCCESSFUL,
     .handlers = "",
     .down = Down::BeforeHandler,
     .senderSees = STATUS_UNSUCCESSFUL,
     .stateAfter = 0},
    {.name = "StartRefusedByTheHandlerLeavesTheDeviceNotStarted",
     .minor = IRP_MN_START_DEVICE,
     .before = Before::NotStarted,
     .heldRead = true,
     .handlerRefuses = STATUS_INSUFFICIENT_RESOURCES,
     .handlers = "OnStartDevice C000009A",
     .down = Down::BeforeHandler,
     .senderSees = STATUS_INSUFFICIENT_RESOURCES,
     .stateAfter = 0},
    {.name = "StartWithoutForwardIsCompletedWithoutGoingDownAndReplaysHeldReads",
     .minor = IRP_MN_START_DEVICE,
     .before = Before::NotStarted,
     .words = without(BaseWords, &KPnpPolicies::forward, FORWARD_START),
     .heldRead = true,
     .handlers = "OnStartDevice 0|Read",
     .down = Down::Never,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED,
     .heldReadEnds = STATUS_SUCCESS},
    {.name = "StartWithoutForwardOrCompleteIsLeftToDefaultPnP",
     .minor = IRP_MN_START_DEVICE,
     .before = Before::NotStarted,
     .words =
         without(without(BaseWords, &KPnpPolicies::forward, FORWARD_START), &KPnpPolicies::complete, COMPLETE_START),
     .handlers = "DefaultPnP 0|OnStartDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED},

    // QUERY_STOP
    {.name = "QueryStopOfAStartedDeviceGoesDown",
     .minor = IRP_MN_QUERY_STOP_DEVICE,
     .before = Before::Started,
     .handlers = "OnQueryStopDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED | PNP_STOP_PENDING},
    {.name = "QueryStopWithAHandleOpenIsRefused",
     .minor = IRP_MN_QUERY_STOP_DEVICE,
     .before = Before::Started,
     .openHandle = true,
     .handlers = "",
     .down = Down::Never,
     .senderSees = STATUS_DEVICE_BUSY,
     .stateAfter = PNP_STARTED},
    {.name = "QueryStopWithAHandleOpenWithoutQueryStop1",
     .minor = IRP_MN_QUERY_STOP_DEVICE,
     .before = Before::Started,
     .words = without(BaseWords, &KPnpPolicies::queryStop, QUERY_REFUSE_WHILE_OPEN),
     .openHandle = true,
     .handlers = "OnQueryStopDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED | PNP_STOP_PENDING},
    {.name = "QueryStopWithARequestInFlightIsRefused",
     .minor = IRP_MN_QUERY_STOP_DEVICE,
     .before = Before::Started,
     .readInFlight = true,
     .handlers = "",
     .down = Down::Never,
     .senderSees = STATUS_DEVICE_BUSY,
     .stateAfter = PNP_STARTED},
    {.name = "QueryStopWithARequestInFlightWithoutQueryStop2",
     .minor = IRP_MN_QUERY_STOP_DEVICE,
     .before = Before::Started,
     .words = without(BaseWords, &KPnpPolicies::queryStop, QUERY_REFUSE_WHILE_BUSY),
     .readInFlight = true,
     .handlers = "OnQueryStopDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED | PNP_STOP_PENDING},
    {.name = "QueryStopOfANotStartedDeviceIsCompletedWithoutGoingDown",
     .minor = IRP_MN_QUERY_STOP_DEVICE,
     .before = Before::NotStarted,
     .handlers = "OnQueryStopDevice 0",
     .down = Down::Never,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STOP_PENDING},
    {.name = "QueryStopRefusedByTheHandlerIsCompletedWithItsStatus",
     .minor = IRP_MN_QUERY_STOP_DEVICE,
     .before = Before::Started,
     .handlerRefuses = STATUS_UNSUCCESSFUL,
     .handlers = "OnQueryStopDevice C0000001",
     .down = Down::Never,
     .senderSees = STATUS_UNSUCCESSFUL,
     .stateAfter = PNP_STARTED},
    {.name = "QueryStopUnderQueryStop8CancelsTheStartIoIrp",
     .minor = IRP_MN_QUERY_STOP_DEVICE,
     .before = Before::Started,
     .words = with(BaseWords, &KPnpPolicies::queryStop, QUERY_CANCEL_CURRENT_IRP),
     .startIoCurrent = true,
     .handlers = "OnQueryStopDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED | PNP_STOP_PENDING,
     .startIoEnds = STATUS_CANCELLED},
    {.name = "QueryStopWithoutQueryStop8KeepsTheStartIoIrpCurrent",
     .minor = IRP_MN_QUERY_STOP_DEVICE,
     .before = Before::Started,
     .words = with(BaseWords, &KPnpPolicies::queryStop, 0),
     .startIoCurrent = true,
     .handlers = "OnQueryStopDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED | PNP_STOP_PENDING},
    {.name = "QueryStopRefusedUnderQueryStop8KeepsTheStartIoIrpCurrent",
     .minor = IRP_MN_QUERY_STOP_DEVICE,
     .before = Before::Started,
     .words = with(BaseWords, &KPnpPolicies::queryStop, QUERY_CANCEL_CURRENT_IRP),
     .startIoCurrent = true,
     .handlerRefuses = STATUS_UNSUCCESSFUL,
     .handlers = "OnQueryStopDevice C0000001",
     .down = Down::Never,
     .senderSees = STATUS_UNSUCCESSFUL,
     .stateAfter = PNP_STARTED},
    {.name = "QueryStopWithoutForwardOrCompleteIsLeftToDefaultPnP",
     .minor = IRP_MN_QUERY_STOP_DEVICE,
     .before = Before::Started,
     .words = without(without(BaseWords, &KPnpPolicies::forward, FORWARD_QUERY_STOP), &KPnpPolicies::complete,
                      COMPLETE_QUERY_STOP),
     .handlers = "DefaultPnP 5|OnQueryStopDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED | PNP_STOP_PENDING},

    // CANCEL_STOP
    {.name = "CancelStopPassesDownAndWaitsBeforeTheHandlerAndReplaysHeldReads",
     .minor = IRP_MN_CANCEL_STOP_DEVICE,
     .before = Before::StopPending,
     .heldRead = true,
     .handlers = "OnCancelStopDevice 0|Read",
     .down = Down::BeforeHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED,
     .heldReadEnds = STATUS_SUCCESS},
    {.name = "CancelStopFailedBelowEndsWithoutTheHandlerAndKeepsTheStopPending",
     .minor = IRP_MN_CANCEL_STOP_DEVICE,
     .before = Before::StopPending,
     .heldRead = true,
     .lowerAnswers = STATUS_UNSUCCESSFUL,
     .handlers = "",
     .down = Down::BeforeHandler,
     .senderSees = STATUS_UNSUCCESSFUL,
     .stateAfter = PNP_STARTED | PNP_STOP_PENDING},
    {.name = "CancelStopWithoutForwardOrReplayIsCompletedAndKeepsTheHeldRead",
     .minor = IRP_MN_CANCEL_STOP_DEVICE,
     .before = Before::StopPending,
     .words = without(without(BaseWords, &KPnpPolicies::forward, FORWARD_CANCEL_STOP), &KPnpPolicies::hold,
                      HOLD_REPLAY_AT_CANCEL_STOP),
     .heldRead = true,
     .handlers = "OnCancelStopDevice 0",
     .down = Down::Never,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED},

    // STOP
    {.name = "StopOfAStartedDeviceGoesDownAndKeepsHeldReadsForTheNextStart",
     .minor = IRP_MN_STOP_DEVICE,
     .before = Before::StopPending,
     .heldRead = true,
     .handlers = "OnStopDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = 0},
    {.name = "StopUnderHold20CancelsHeldReadsWithoutFile",
     .minor = IRP_MN_STOP_DEVICE,
     .before = Before::StopPending,
     .words = plus(BaseWords, &KPnpPolicies::hold, HOLD_CANCEL_FILELESS_AT_STOP),
     .heldRead = true,
     .handlers = "OnStopDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = 0,
     .heldReadEnds = STATUS_CANCELLED},
    {.name = "StopOfANotStartedDeviceIsCompletedWithoutGoingDown",
     .minor = IRP_MN_STOP_DEVICE,
     .before = Before::NotStarted,
     .handlers = "OnStopDevice 0",
     .down = Down::Never,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = 0},
    {.name = "StopWithoutForwardOrCompleteIsLeftToDefaultPnP",
     .minor = IRP_MN_STOP_DEVICE,
     .before = Before::StopPending,
     .words = without(without(BaseWords, &KPnpPolicies::forward, FORWARD_STOP), &KPnpPolicies::complete, COMPLETE_STOP),
     .handlers = "DefaultPnP 4|OnStopDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = 0},

    // QUERY_REMOVE
    {.name = "QueryRemoveOfAStartedDeviceGoesDown",
     .minor = IRP_MN_QUERY_REMOVE_DEVICE,
     .before = Before::Started,
     .handlers = "OnQueryRemoveDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED | PNP_REMOVE_PENDING},
    {.name = "QueryRemoveWithAHandleOpenIsRefused",
     .minor = IRP_MN_QUERY_REMOVE_DEVICE,
     .before = Before::Started,
     .openHandle = true,
     .handlers = "",
     .down = Down::Never,
     .senderSees = STATUS_DEVICE_BUSY,
     .stateAfter = PNP_STARTED},
    {.name = "QueryRemoveWithAHandleOpenUnderFrameworkDeviceWordsGoesDown",
     .minor = IRP_MN_QUERY_REMOVE_DEVICE,
     .before = Before::Started,
     .words = FrameworkDeviceWords,
     .openHandle = true,
     .handlers = "OnQueryRemoveDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED | PNP_REMOVE_PENDING},
    {.name = "QueryRemoveWithARequestInFlightUnderQueryRemove2IsRefused",
     .minor = IRP_MN_QUERY_REMOVE_DEVICE,
     .before = Before::Started,
     .words = with(BaseWords, &KPnpPolicies::queryRemove, QUERY_REFUSE_WHILE_BUSY),
     .readInFlight = true,
     .handlers = "",
     .down = Down::Never,
     .senderSees = STATUS_DEVICE_BUSY,
     .stateAfter = PNP_STARTED},
    {.name = "QueryRemoveRefusedByTheHandlerIsCompletedWithItsStatus",
     .minor = IRP_MN_QUERY_REMOVE_DEVICE,
     .before = Before::Started,
     .words = FrameworkDeviceWords,
     .handlerRefuses = STATUS_DEVICE_BUSY,
     .handlers = "OnQueryRemoveDevice 80000011",
     .down = Down::Never,
     .senderSees = STATUS_DEVICE_BUSY,
     .stateAfter = PNP_STARTED},
    {.name = "QueryRemoveUnderQueryRemove8CancelsTheStartIoIrp",
     .minor = IRP_MN_QUERY_REMOVE_DEVICE,
     .before = Before::Started,
     .words = with(BaseWords, &KPnpPolicies::queryRemove, QUERY_CANCEL_CURRENT_IRP),
     .startIoCurrent = true,
     .handlers = "OnQueryRemoveDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED | PNP_REMOVE_PENDING,
     .startIoEnds = STATUS_CANCELLED},
    {.name = "QueryRemoveUnderFrameworkDeviceWordsKeepsTheStartIoIrpCurrent",
     .minor = IRP_MN_QUERY_REMOVE_DEVICE,
     .before = Before::Started,
     .words = FrameworkDeviceWords,
     .startIoCurrent = true,
     .handlers = "OnQueryRemoveDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED | PNP_REMOVE_PENDING},
    {.name = "QueryRemoveWithoutForwardOrCompleteIsLeftToDefaultPnP",
     .minor = IRP_MN_QUERY_REMOVE_DEVICE,
     .before = Before::Started,
     .words = without(without(BaseWords, &KPnpPolicies::forward, FORWARD_QUERY_REMOVE), &KPnpPolicies::complete,
                      COMPLETE_QUERY_REMOVE),
     .handlers = "DefaultPnP 1|OnQueryRemoveDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED | PNP_REMOVE_PENDING},

    // CANCEL_REMOVE
    {.name = "CancelRemovePassesDownAndWaitsBeforeTheHandlerAndReplaysHeldReads",
     .minor = IRP_MN_CANCEL_REMOVE_DEVICE,
     .before = Before::RemovePending,
     .heldRead = true,
     .handlers = "OnCancelRemoveDevice 0|Read",
     .down = Down::BeforeHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED,
     .heldReadEnds = STATUS_SUCCESS},
    {.name = "CancelRemoveUnderFrameworkDeviceWordsIsCompletedWithoutGoingDown",
     .minor = IRP_MN_CANCEL_REMOVE_DEVICE,
     .before = Before::RemovePending,
     .words = FrameworkDeviceWords,
     .heldRead = true,
     .handlers = "OnCancelRemoveDevice 0|Read",
     .down = Down::Never,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED,
     .heldReadEnds = STATUS_SUCCESS},
    {.name = "CancelRemoveFailedBelowEndsWithoutTheHandlerAndKeepsTheRemovePending",
     .minor = IRP_MN_CANCEL_REMOVE_DEVICE,
     .before = Before::RemovePending,
     .lowerAnswers = STATUS_UNSUCCESSFUL,
     .handlers = "",
     .down = Down::BeforeHandler,
     .senderSees = STATUS_UNSUCCESSFUL,
     .stateAfter = PNP_STARTED | PNP_REMOVE_PENDING},

    // SURPRISE_REMOVAL
    {.name = "SurpriseRemovalGoesDownAndFailsHeldReads",
     .minor = IRP_MN_SURPRISE_REMOVAL,
     .before = Before::RemovePending,
     .heldRead = true,
     .handlers = "OnSurpriseRemoval 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_SURPRISE_REMOVED,
     .heldReadEnds = STATUS_DELETE_PENDING},
    {.name = "SurpriseRemovalOfAStartedDeviceWithAHandleOpen",
     .minor = IRP_MN_SURPRISE_REMOVAL,
     .before = Before::Started,
     .openHandle = true,
     .handlers = "OnSurpriseRemoval 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_SURPRISE_REMOVED},
    {.name = "SurpriseRemovalWithoutForwardOrCompleteIsLeftToDefaultPnP",
     .minor = IRP_MN_SURPRISE_REMOVAL,
     .before = Before::Started,
     .words = without(without(BaseWords, &KPnpPolicies::forward, FORWARD_SURPRISE_REMOVAL), &KPnpPolicies::complete,
                      COMPLETE_SURPRISE_REMOVAL),
     .handlers = "DefaultPnP 17|OnSurpriseRemoval 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_SURPRISE_REMOVED},
    {.name = "QueryStopAfterSurpriseRemovalIsFailedBeforeAnyHandler",
     .minor = IRP_MN_QUERY_STOP_DEVICE,
     .before = Before::SurpriseRemoved,
     .handlers = "",
     .down = Down::Never,
     .senderSees = STATUS_DELETE_PENDING,
     .stateAfter = PNP_SURPRISE_REMOVED},

    // REMOVE
    {.name = "RemoveGoesDownWaitsAndDeletesTheDevice",
     .minor = IRP_MN_REMOVE_DEVICE,
     .before = Before::RemovePending,
     .heldRead = true,
     .handlers = "OnRemoveDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = Deleted,
     .heldReadEnds = STATUS_DELETE_PENDING,
     .removalWaits = true},
    {.name = "RemoveAfterSurpriseRemovalStillReachesTheHandler",
     .minor = IRP_MN_REMOVE_DEVICE,
     .before = Before::SurpriseRemoved,
     .handlers = "OnRemoveDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = Deleted,
     .removalWaits = true},
    {.name = "RemoveWithAHandleOpenKeepsTheDeviceForTheLastClose",
     .minor = IRP_MN_REMOVE_DEVICE,
     .before = Before::SurpriseRemoved,
     .openHandle = true,
     .handlers = "OnRemoveDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_REMOVED | PNP_SURPRISE_REMOVED,
     .removalWaits = true},
    {.name = "RemoveOfANotStartedDeviceGoesDownAndDeletesIt",
     .minor = IRP_MN_REMOVE_DEVICE,
     .before = Before::NotStarted,
     .heldRead = true,
     .handlers = "OnRemoveDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = Deleted,
     .heldReadEnds = STATUS_DELETE_PENDING,
     .removalWaits = true},
    {.name = "RemoveWithoutHold10StillEndsTheHeldReadWithTheDevice",
     .minor = IRP_MN_REMOVE_DEVICE,
     .before = Before::RemovePending,
     .words = without(BaseWords, &KPnpPolicies::hold, HOLD_FAIL_AT_REMOVE),
     .heldRead = true,
     .handlers = "OnRemoveDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = Deleted,
     .heldReadEnds = STATUS_DELETE_PENDING,
     .removalWaits = true},
    {.name = "RemoveWithoutGeneral8DoesNotWait",
     .minor = IRP_MN_REMOVE_DEVICE,
     .before = Before::RemovePending,
     .words = without(BaseWords, &KPnpPolicies::general, PNP_WAIT_REQUESTS_AT_REMOVE),
     .handlers = "OnRemoveDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = Deleted},
    {.name = "RemoveWithoutGeneral20LeavesTheDeviceObjectToItsOwner",
     .minor = IRP_MN_REMOVE_DEVICE,
     .before = Before::RemovePending,
     .words = without(BaseWords, &KPnpPolicies::general, PNP_KEEP_DEVICE_OBJECT),
     .handlers = "OnRemoveDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = Deleted,
     .removalWaits = true,
     .deviceObjectStays = true},
    {.name = "RemoveWithoutGeneral20WithAHandleOpenLeavesTheDeviceObjectAfterTheLastClose",
     .minor = IRP_MN_REMOVE_DEVICE,
     .before = Before::SurpriseRemoved,
     .words = without(BaseWords, &KPnpPolicies::general, PNP_KEEP_DEVICE_OBJECT),
     .openHandle = true,
     .handlers = "OnRemoveDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_REMOVED | PNP_SURPRISE_REMOVED,
     .removalWaits = true,
     .deviceObjectStays = true},
    {.name = "RemoveWithoutForwardOrCompleteIsLeftToDefaultPnP",
     .minor = IRP_MN_REMOVE_DEVICE,
     .before = Before::RemovePending,
     .words =
         without(without(BaseWords, &KPnpPolicies::forward, FORWARD_REMOVE), &KPnpPolicies::complete, COMPLETE_REMOVE),
     .handlers = "DefaultPnP 2|OnRemoveDevice 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = Deleted,
     .removalWaits = true},

    // QUERY_PNP_DEVICE_STATE
    {.name = "QueryDeviceStateOfAStartedDeviceGoesDown",
     .minor = IRP_MN_QUERY_PNP_DEVICE_STATE,
     .before = Before::Started,
     .handlers = "OnQueryPnpDeviceState 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED},
    {.name = "QueryDeviceStateWhileStopPendingIsAnsweredWithoutGoingDown",
     .minor = IRP_MN_QUERY_PNP_DEVICE_STATE,
     .before = Before::StopPending,
     .handlers = "OnQueryPnpDeviceState 0",
     .down = Down::Never,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED | PNP_STOP_PENDING},
    {.name = "QueryDeviceStateUnderFrameworkDeviceWordsIsLeftToDefaultPnP",
     .minor = IRP_MN_QUERY_PNP_DEVICE_STATE,
     .before = Before::StopPending,
     .words = FrameworkDeviceWords,
     .handlers = "DefaultPnP 14|OnQueryPnpDeviceState 0",
     .down = Down::AfterHandler,
     .senderSees = STATUS_SUCCESS,
     .stateAfter = PNP_STARTED | PNP_STOP_PENDING},

    // minors without a handler of their own
    {.name = "UnknownMinorGoesToDefaultPnP",
     .minor = 0x18,
     .before = Before::Started,
     .handlers = "DefaultPnP 18",
     .down = Down::AfterHandler,
     .senderSees = STATUS_NOT_SUPPORTED,
     .stateAfter = PNP_STARTED},
    {.name = "UnknownMinorAfterSurpriseRemovalIsFailed",
     .minor = 0x18,
     .before = Before::SurpriseRemoved,
     .handlers = "",
     .down = Down::Never,
     .senderSees = STATUS_DELETE_PENDING,
     .stateAfter = PNP_SURPRISE_REMOVED},
};

// What the probe traced while the row's IRP was handled.
struct Traced {
  std::string handlers;
  // The IRP's status when the first handler got it: still the sender's STATUS_NOT_SUPPORTED unless the lower
  // stack had answered already.
  NTSTATUS firstEntryStatus = STATUS_NOT_SUPPORTED;
  bool waitStopAtOne = false;
  bool waitRemoveAtZero = false;
};

Traced traced()
{
  Traced result;
  const std::string atEntry = ", irp ";
  for (const std::string& line : kvdbg::DbgCapturedTexts()) {
    result.waitStopAtOne |= line.find("WaitStop() ..., 1 request outstanding") != std::string::npos;
    result.waitRemoveAtZero |= line.find("WaitRemove() ..., 0 request outstanding") != std::string::npos;
    size_t probe = line.find("probe ");
    if (probe == std::string::npos) {
      continue;
    }
    std::string text = line.substr(probe + 6);
    size_t entry = text.find(atEntry);
    if (entry != std::string::npos) {
      if (result.handlers.empty()) {
        result.firstEntryStatus = static_cast<NTSTATUS>(std::stoul(text.substr(entry + atEntry.size()), nullptr, 16));
      }
      text.resize(entry);
    }
    result.handlers += (result.handlers.empty() ? "" : "|") + text;
  }
  return result;
}

size_t pdoSaw(PKV_DEVNODE devnode, UCHAR minor)
{
  size_t count = 0;
  for (const KV_PDO_IRP& irp : KvPnpPdoIrps(devnode)) {
    count += irp.MajorFunction == IRP_MJ_PNP && irp.MinorFunction == minor ? 1 : 0;
  }
  return count;
}

class PnpPolicyTableTest : public ProbeTest, public ::testing::WithParamInterface<Row> {
protected:
  void SetUp() override
  {
    startDriver();
    m_devnode = plug(u"0500");
    ASSERT_NE(nullptr, m_devnode);
    m_pdo = KvPnpPhysicalDevice(m_devnode);
    m_probe = probeOf(m_pdo);
    ASSERT_NE(nullptr, m_probe);
  }

  // The device detaches at REMOVE, so it is asked directly; a deleted one traced its deletion.
  ULONG stateAfter() const
  {
    return countTraced("IRP_MN_REMOVE-DEVICE delete device instance") > 0 ? Deleted : m_probe->PnpState();
  }

  void TearDown() override
  {
    if (KPnpDevice* device = probeOf(m_pdo)) {
      // What the row left held is failed by the removal at the end.
      device->PnpPolicy() = BaseWords;
    }
    if (m_file != nullptr) {
      ObDereferenceObject(m_file);
    }
    ProbeTest::TearDown();
    EXPECT_TRUE(m_heldRead.irp == nullptr || m_heldRead.done) << "a held read was lost";
    EXPECT_TRUE(m_startIo.irp == nullptr || m_startIo.done) << "a start-I/O read was lost";
  }

  // The state a row starts from, reached with the default words except that open handles and requests in
  // flight do not veto the queries.
  void enter(Before before)
  {
    KPnpPolicies& words = probeOf(m_pdo)->PnpPolicy();
    words = with(with(BaseWords, &KPnpPolicies::queryStop, 0), &KPnpPolicies::queryRemove, 0);
    switch (before) {
    case Before::NotStarted:
      ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_QUERY_STOP_DEVICE));
      ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_STOP_DEVICE));
      ASSERT_EQ(0u, probePnpState(m_pdo));
      break;
    case Before::Started:
      break;
    case Before::StopPending:
      ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_QUERY_STOP_DEVICE));
      break;
    case Before::RemovePending:
      ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_QUERY_REMOVE_DEVICE));
      break;
    case Before::SurpriseRemoved:
      ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_SURPRISE_REMOVAL));
      break;
    }
  }

  static Down wentDown(size_t atPdo, const Traced& probe)
  {
    if (atPdo == 0) {
      return Down::Never;
    }
    return probe.handlers.empty() || probe.firstEntryStatus != STATUS_NOT_SUPPORTED ? Down::BeforeHandler
                                                                                    : Down::AfterHandler;
  }

  PKV_DEVNODE m_devnode = nullptr;
  PDEVICE_OBJECT m_pdo = nullptr;
  KPnpDevice* m_probe = nullptr;
  PFILE_OBJECT m_file = nullptr;
  ProbeRequest m_heldRead;
  ProbeRequest m_startIo;
};

TEST_P(PnpPolicyTableTest, MinorUnderPolicyWords)
{
  const Row& row = GetParam();
  PDEVICE_OBJECT device = IoGetAttachedDevice(m_pdo);
  if (row.openHandle) {
    ASSERT_EQ(STATUS_SUCCESS, open(u"\\Device\\FwPnpProbe1", &m_file, &device));
  }
  ProbeRequest inFlight;
  if (row.readInFlight) {
    inFlight.send(IRP_MJ_READ, device, nullptr, "", QueuedReadLength);
    ASSERT_FALSE(inFlight.done);
    ASSERT_EQ(2u, probeRequestCount(m_pdo));
  }
  ASSERT_NO_FATAL_FAILURE(enter(row.before));
  if (row.startIoCurrent) {
    m_startIo.send(IRP_MJ_READ, device, nullptr, "", StartIoReadLength);
    ASSERT_FALSE(m_startIo.done);
    ASSERT_EQ(m_startIo.irp, device->CurrentIrp);
  }
  if (row.heldRead) {
    m_heldRead.send(IRP_MJ_READ, device, nullptr, "", 8);
    ASSERT_FALSE(m_heldRead.done);
    ASSERT_EQ(1u, probeHeldCount(m_pdo));
  }
  ULONG countBefore = probeRequestCount(m_pdo);
  probeOf(m_pdo)->PnpPolicy() = row.words;
  probeRefusePnp(m_pdo, row.minor, row.handlerRefuses);
  KvPnpSetPdoPnpResult(m_devnode, row.minor, row.lowerAnswers);
  KvPnpClearPdoIrps(m_devnode);
  kvdbg::DbgClearCapture();

  NTSTATUS status = sendPnp(m_pdo, row.minor);

  KvPnpSetPdoPnpResult(m_devnode, row.minor, STATUS_PENDING);
  Traced probe = traced();
  size_t atPdo = pdoSaw(m_devnode, row.minor);
  EXPECT_EQ(hex(row.senderSees), hex(status));
  EXPECT_EQ(row.handlers, probe.handlers);
  EXPECT_LE(atPdo, 1u) << "the IRP went down twice";
  EXPECT_EQ(row.down, wentDown(atPdo, probe));
  EXPECT_EQ(hex(row.stateAfter), hex(stateAfter()));
  if (row.heldRead) {
    EXPECT_EQ(row.heldReadEnds != StillHeld, m_heldRead.done);
    if (row.heldReadEnds != StillHeld) {
      EXPECT_EQ(hex(row.heldReadEnds), hex(m_heldRead.status));
    }
  }
  EXPECT_EQ(row.removalWaits, probe.waitStopAtOne);
  EXPECT_EQ(row.removalWaits, probe.waitRemoveAtZero);
  if (row.stateAfter != Deleted) {
    // REMOVE also drops the idle count of the device, a cancelled start-I/O IRP its own.
    ULONG dropped = (row.minor == IRP_MN_REMOVE_DEVICE ? 1 : 0) + (row.startIoEnds != StillCurrent ? 1 : 0);
    EXPECT_EQ(countBefore - dropped, m_probe->RequestCount()) << "a count left behind or dropped twice";
  }
  if (row.startIoCurrent) {
    EXPECT_EQ(hex(row.startIoEnds), hex(m_startIo.done ? m_startIo.status : StillCurrent));
    if (row.startIoEnds != StillCurrent) {
      EXPECT_EQ(0u, m_startIo.information);
      EXPECT_EQ(nullptr, device->CurrentIrp);
      EXPECT_FALSE(probeEndStartIo(m_pdo, STATUS_SUCCESS)) << "the cancelled IRP was still current";
    } else {
      EXPECT_EQ(m_startIo.irp, device->CurrentIrp);
      EXPECT_TRUE(probeEndStartIo(m_pdo, STATUS_SUCCESS));
      EXPECT_EQ(hex(STATUS_SUCCESS), hex(m_startIo.status));
    }
    EXPECT_EQ(1u, probeRequestCount(m_pdo));
  }
  if (row.readInFlight) {
    probeCompleteRead(m_pdo, STATUS_SUCCESS, 0);
    EXPECT_TRUE(inFlight.done);
    EXPECT_EQ(1u, probeRequestCount(m_pdo));
  }
  bool removedButOpen = row.stateAfter != Deleted && (row.stateAfter & PNP_REMOVED);
  if (removedButOpen) {
    // The last CLOSE deletes the removed device (the unload's leak check sees one left).
    ObDereferenceObject(m_file);
    m_file = nullptr;
  }
  if (row.deviceObjectStays) {
    // Off the stack but not deleted: the test is the owner that deletes it.
    EXPECT_EQ(nullptr, probeOf(m_pdo));
    EXPECT_FALSE(device->DeviceObjectExtension->DeletePending);
    IoDeleteDevice(device);
  }
  if (removedButOpen || row.deviceObjectStays) {
    PFILE_OBJECT again = nullptr;
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, open(u"\\Device\\FwPnpProbe1", &again, &device))
        << "the device object is gone";
  }
}

std::string rowName(const ::testing::TestParamInfo<Row>& info)
{
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Minors, PnpPolicyTableTest, ::testing::ValuesIn(Rows), rowName);

} // namespace

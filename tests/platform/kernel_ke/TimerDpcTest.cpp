/*
 * Tests when timers expire and when, where and in what order DPCs run, mostly on a clock the test
 * moves by hand so that times can be compared exactly. A timer or a direct call queues a DPC, its
 * routine notes the time, thread or processor in a record passed as context, and the test reads
 * that record after the clock has moved or the queue has been flushed. Objects sit on the stack or
 * in vectors while the kernel keeps their addresses, so they must be idle before they go away.
 * DpcThreadGate holds the DPC threads for tests that need something to stay queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wdm.h>

#include "StopRecorder.h"

namespace {

// Kernel times count units of 100 ns, so 10000 of them make one millisecond.
constexpr LONGLONG Ms = 10000;

// A negative value is relative to now and a positive one is an absolute system time.
LARGE_INTEGER Due(LONGLONG Value)
{
  LARGE_INTEGER Time;
  Time.QuadPart = Value;
  return Time;
}

// What the DPCs of a test did, in order: name and the interrupt time in ms at which each ran.
struct DPC_LOG {
  // DPCs can run on several threads at once, and the test's own thread takes the entries.
  std::mutex Lock;
  std::vector<std::string> Entries;
  void Add(const std::string& Entry)
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Entries.push_back(Entry);
  }
  std::vector<std::string> Take()
  {
    std::lock_guard<std::mutex> Guard(Lock);
    // Moving out leaves the log empty, so a second Take gives only what was added since the first.
    return std::move(Entries);
  }
};

// A RanOn that still equals a default id means the DPC never ran, and then Irql says nothing.
struct NAMED_DPC {
  KDPC Dpc;
  const char* Name;
  DPC_LOG* Log;
  KIRQL Irql = PASSIVE_LEVEL;
  std::thread::id RanOn;
};

VOID NTAPI LogDpc(PKDPC Dpc, PVOID Context, PVOID, PVOID)
{
  NAMED_DPC* Named = static_cast<NAMED_DPC*>(Context);
  EXPECT_EQ(&Named->Dpc, Dpc);
  Named->Irql = KeGetCurrentIrql();
  Named->RanOn = std::this_thread::get_id();
  // The division drops fractions of a millisecond: an interrupt time of 1000000 is logged as
  // "a@100" for a DPC named a.
  Named->Log->Add(std::string(Named->Name) + "@" + std::to_string(KeQueryInterruptTime() / Ms));
}

// Hands the kernel the address of Named, both as DPC and as context, so Named must not be moved or
// copied afterwards. Log must outlive the DPC's last run.
void InitNamed(NAMED_DPC& Named, const char* Name, DPC_LOG& Log)
{
  Named.Name = Name;
  Named.Log = &Log;
  KeInitializeDpc(&Named.Dpc, LogDpc, &Named);
}

class ManualClockTimers : public ::testing::Test {
protected:
  void SetUp() override { KiUseManualClock(0); }
  // The clock is shared by the whole process, so later tests need the real one back.
  void TearDown() override { KiUseRealClock(); }
  DPC_LOG Log;
};

// Holds every DPC thread inside a DPC until released, so that what is queued behind them stays queued.
class DpcThreadGate {
public:
  DpcThreadGate() : Holds_(KeQueryActiveProcessorCount(NULL))
  {
    for (ULONG i = 0; i < Holds_.size(); i++) {
      KeInitializeDpc(&Holds_[i], Hold, this);
      // Set before queueing, so that one holding DPC goes to each processor.
      KeSetTargetProcessorDpc(&Holds_[i], (CCHAR)i);
      KeInsertQueueDpc(&Holds_[i], NULL, NULL);
    }
    // The constructor returns only when all holders are running. Before that, a DPC queued by the
    // test could still slip through.
    while (Entered_.load() != Holds_.size()) {
      std::this_thread::yield();
    }
  }
  ~DpcThreadGate() { Release(); }
  // May be called early, since the destructor's second call finds the gate open. It flushes, so it
  // must be called at PASSIVE_LEVEL.
  void Release()
  {
    // Opened before the flush, which would otherwise wait for holders that never finish. After the
    // flush the DPCs queued behind them have run too, so a test can check its log right after the
    // gate's scope.
    Open_ = true;
    KeFlushQueuedDpcs();
  }

private:
  static VOID NTAPI Hold(PKDPC, PVOID Context, PVOID, PVOID)
  {
    DpcThreadGate* Gate = static_cast<DpcThreadGate*>(Context);
    Gate->Entered_++;
    while (!Gate->Open_.load()) {
      std::this_thread::yield();
    }
  }
  std::vector<KDPC> Holds_;
  std::atomic<size_t> Entered_{0};
  std::atomic<bool> Open_{false};
};

} // namespace

// ---- timers --------------------------------------------------------------------------------------------------

struct TIMER_SETTING {
  const char* Name;
  LONGLONG DueMs; // relative
  LONG PeriodMs;
  LONGLONG CancelAtMs; // 0: never
};

struct TIMER_CASE {
  const char* Name;
  std::vector<TIMER_SETTING> Timers;
  LONGLONG AdvanceMs;
  std::vector<std::string> Expected;
};

class TimerOrder : public ManualClockTimers, public ::testing::WithParamInterface<TIMER_CASE> {};

TEST_P(TimerOrder, DpcsRunInDueOrderAtTheirDueTimes)
{
  const TIMER_CASE& Case = GetParam();
  // Both vectors get their full size here and never grow, because the kernel holds the addresses
  // of their elements.
  std::vector<KTIMER> Timers(Case.Timers.size());
  std::vector<NAMED_DPC> Dpcs(Case.Timers.size());
  for (size_t i = 0; i < Case.Timers.size(); i++) {
    const TIMER_SETTING& Setting = Case.Timers[i];
    KeInitializeTimer(&Timers[i]);
    InitNamed(Dpcs[i], Setting.Name, Log);
    // A due time of 100 ms becomes -1000000. The result is false because none of these timers was
    // set before.
    EXPECT_FALSE(KeSetTimerEx(&Timers[i], Due(-Setting.DueMs * Ms), Setting.PeriodMs, &Dpcs[i].Dpc));
  }
  // Cancels happen between clock steps, in time order.
  LONGLONG Now = 0;
  for (;;) {
    // Finds the earliest cancel still ahead of Now, with 0 for none. The strict comparison skips
    // the timers that are never cancelled as well as the cancels already done.
    LONGLONG NextCancel = 0;
    for (const TIMER_SETTING& Setting : Case.Timers) {
      if (Setting.CancelAtMs > Now && (NextCancel == 0 || Setting.CancelAtMs < NextCancel)) {
        NextCancel = Setting.CancelAtMs;
      }
    }
    if (NextCancel == 0 || NextCancel > Case.AdvanceMs) {
      break;
    }
    // For CancelPeriodic this advances 35 ms, giving ticks at 10, 20 and 30, and then cancels. The
    // next pass finds no cancel, and the last 65 ms add nothing.
    KiAdvanceClock((NextCancel - Now) * Ms);
    Now = NextCancel;
    for (size_t i = 0; i < Case.Timers.size(); i++) {
      if (Case.Timers[i].CancelAtMs == Now) {
        KeCancelTimer(&Timers[i]);
      }
    }
  }
  KiAdvanceClock((Case.AdvanceMs - Now) * Ms);
  // Read without a flush, so the test relies on KiAdvanceClock returning only after the DPCs that
  // fell due have run.
  EXPECT_EQ(Log.Take(), Case.Expected);
  for (size_t i = 0; i < Case.Timers.size(); i++) {
    // Periodic timers are still set at this point and must not be when their storage goes away.
    KeCancelTimer(&Timers[i]);
    // Some DPCs are expected never to run, as in OneShot, where the clock stops at 99 with the
    // timer due at 100.
    if (Dpcs[i].RanOn != std::thread::id()) {
      EXPECT_EQ(Dpcs[i].Irql, DISPATCH_LEVEL) << Dpcs[i].Name;
    }
  }
}

// Timers are given as name, due time, period and cancel time in ms, followed by the total advance
// and the expected log. In PeriodicInterleaved the fast timer ends at 10, 40 and 70; its next end
// at 100 lies beyond the advance of 75.
const TIMER_CASE TimerCases[] = {
    {"OneShot", {{"a", 100, 0, 0}}, 99, {}},
    {"OneShotOnTime", {{"a", 100, 0, 0}}, 100, {"a@100"}},
    {"DueOrderNotSetOrder",
     {{"late", 300, 0, 0}, {"early", 100, 0, 0}, {"mid", 200, 0, 0}},
     1000,
     {"early@100", "mid@200", "late@300"}},
    {"EqualDueTimesInSetOrder", {{"first", 50, 0, 0}, {"second", 50, 0, 0}}, 50, {"first@50", "second@50"}},
    {"Periodic", {{"tick", 100, 100, 0}}, 350, {"tick@100", "tick@200", "tick@300"}},
    {"PeriodicInterleaved",
     {{"fast", 10, 30, 0}, {"slow", 50, 0, 0}},
     75,
     {"fast@10", "fast@40", "slow@50", "fast@70"}},
    {"CancelBeforeDue", {{"a", 100, 0, 50}, {"b", 120, 0, 0}}, 200, {"b@120"}},
    {"CancelPeriodic", {{"tick", 10, 10, 35}}, 100, {"tick@10", "tick@20", "tick@30"}},
};

INSTANTIATE_TEST_SUITE_P(Table, TimerOrder, ::testing::ValuesIn(TimerCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(ManualClockTimers, SetAndCancelSayWhetherTheTimerWasSet)
{
  KTIMER Timer;
  KeInitializeTimer(&Timer);
  EXPECT_FALSE(KeCancelTimer(&Timer));
  EXPECT_FALSE(KeSetTimer(&Timer, Due(-100 * Ms), NULL));
  // Returns true for the timer it replaces. The new due time is 200 ms from now, so the advance to
  // 100 must not signal it and the advance to 200 must.
  EXPECT_TRUE(KeSetTimer(&Timer, Due(-200 * Ms), NULL)) << "set again while set";
  KiAdvanceClock(100 * Ms);
  EXPECT_FALSE(KeReadStateTimer(&Timer)) << "the second due time replaced the first";
  KiAdvanceClock(100 * Ms);
  EXPECT_TRUE(KeReadStateTimer(&Timer));
  EXPECT_FALSE(KeCancelTimer(&Timer)) << "expired";
  EXPECT_TRUE(KeReadStateTimer(&Timer)) << "cancel leaves the state";
  EXPECT_FALSE(KeSetTimer(&Timer, Due(-10 * Ms), NULL));
  EXPECT_FALSE(KeReadStateTimer(&Timer)) << "setting clears the state";
  EXPECT_TRUE(KeCancelTimer(&Timer));
}

TEST_F(ManualClockTimers, AbsoluteDueTimeAndAWaitingThread)
{
  KTIMER Timer;
  KeInitializeTimerEx(&Timer, SynchronizationTimer);
  LARGE_INTEGER Now;
  KeQuerySystemTime(&Now);
  // A positive due time is absolute, so it is built from the system time just read.
  KeSetTimer(&Timer, Due(Now.QuadPart + 40 * Ms), NULL);
  // STATUS_PENDING marks a wait that has not returned. A waiter that starts late still succeeds,
  // since the expired timer stays signaled until a wait takes it.
  std::atomic<NTSTATUS> Result{STATUS_PENDING};
  std::thread Waiter([&] { Result = KeWaitForSingleObject(&Timer, Executive, KernelMode, FALSE, NULL); });
  KiAdvanceClock(39 * Ms);
  EXPECT_EQ(Result.load(), STATUS_PENDING);
  KiAdvanceClock(1 * Ms);
  Waiter.join();
  EXPECT_EQ(Result.load(), STATUS_SUCCESS);
  EXPECT_FALSE(KeReadStateTimer(&Timer)) << "a synchronization timer resets on the satisfied wait";
}

TEST_F(ManualClockTimers, DueTimeInThePastExpiresAtOnce)
{
  KTIMER Timer;
  NAMED_DPC Dpc;
  KeInitializeTimer(&Timer);
  InitNamed(Dpc, "past", Log);
  KiAdvanceClock(500 * Ms);
  LARGE_INTEGER Now;
  KeQuerySystemTime(&Now);
  // The timer expires within this call, with no clock step. The log shows 500, the time the DPC
  // ran, and not the 400 at which it was due.
  KeSetTimer(&Timer, Due(Now.QuadPart - 100 * Ms), &Dpc.Dpc);
  EXPECT_TRUE(KeReadStateTimer(&Timer));
  // No clock step runs the DPC here, so the flush is what makes the log complete.
  KeFlushQueuedDpcs();
  EXPECT_EQ(Log.Take(), std::vector<std::string>{"past@500"});
}

TEST(RealClockTimer, FiresItsDpcAtDispatchLevelOnTheDpcThread)
{
  DPC_LOG Log;
  KTIMER Timer;
  NAMED_DPC Dpc;
  KeInitializeTimer(&Timer);
  InitNamed(Dpc, "real", Log);
  KeSetTimer(&Timer, Due(-20 * Ms), &Dpc.Dpc);
  EXPECT_EQ(KeWaitForSingleObject(&Timer, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
  // The timer's signal does not say that its DPC has finished; the flush does.
  KeFlushQueuedDpcs();
  EXPECT_EQ(Log.Take().size(), 1u);
  EXPECT_EQ(Dpc.Irql, DISPATCH_LEVEL);
  EXPECT_NE(Dpc.RanOn, std::this_thread::get_id());
}

TEST(RealClockTimer, CancelDoesNotTakeBackAQueuedDpc)
{
  DPC_LOG Log;
  KTIMER Timer;
  NAMED_DPC Dpc;
  KeInitializeTimer(&Timer);
  InitNamed(Dpc, "queued", Log);
  {
    DpcThreadGate Gate;
    // One unit of 100 ns ahead. The test counts on the timer having expired, and its DPC being
    // queued, by the time of the cancel.
    KeSetTimer(&Timer, Due(-1), &Dpc.Dpc);
    EXPECT_FALSE(KeCancelTimer(&Timer)) << "already expired";
    // The gate keeps the DPC from running, so an empty log here and one entry after the scope show
    // that it stayed queued through the cancel.
    EXPECT_TRUE(Log.Take().empty());
  }
  EXPECT_EQ(Log.Take().size(), 1u);
}

// ---- DPCs ----------------------------------------------------------------------------------------------------

TEST(Dpc, QueuesOnceRemovesAndKeepsImportanceOrder)
{
  DPC_LOG Log;
  NAMED_DPC A, B, C, Removed;
  InitNamed(A, "a", Log);
  InitNamed(B, "b", Log);
  InitNamed(C, "high", Log);
  InitNamed(Removed, "removed", Log);
  // High importance goes to the front of the queue, so this DPC is queued last and still runs
  // first.
  KeSetImportanceDpc(&C.Dpc, HighImportance);
  {
    DpcThreadGate Gate;
    // Queued at DISPATCH_LEVEL, all four go to the one processor this thread stands on.
    KIRQL Old = KeRaiseIrqlToDpcLevel();
    EXPECT_TRUE(KeInsertQueueDpc(&A.Dpc, NULL, NULL));
    EXPECT_FALSE(KeInsertQueueDpc(&A.Dpc, NULL, NULL)) << "already queued";
    EXPECT_TRUE(KeInsertQueueDpc(&B.Dpc, NULL, NULL));
    EXPECT_TRUE(KeInsertQueueDpc(&Removed.Dpc, NULL, NULL));
    EXPECT_TRUE(KeInsertQueueDpc(&C.Dpc, NULL, NULL));
    EXPECT_TRUE(KeRemoveQueueDpc(&Removed.Dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&Removed.Dpc));
    // The gate's destructor flushes at the end of this scope, so the IRQL must be back down by
    // then.
    KeLowerIrql(Old);
  }
  std::vector<std::string> Ran = Log.Take();
  ASSERT_EQ(Ran.size(), 3u);
  EXPECT_EQ(Ran[0].substr(0, 4), "high");
  EXPECT_EQ(Ran[1].substr(0, 1), "a");
  EXPECT_EQ(Ran[2].substr(0, 1), "b");
  EXPECT_TRUE(KeInsertQueueDpc(&A.Dpc, NULL, NULL)) << "may be queued again once it ran";
  // A and the log are on this stack, so the second run has to finish before the test returns.
  KeFlushQueuedDpcs();
}

struct ARGS_DPC {
  KDPC Dpc;
  PVOID Arguments[2] = {};
};

VOID NTAPI RecordArguments(PKDPC, PVOID Context, PVOID Argument1, PVOID Argument2)
{
  ARGS_DPC* Record = static_cast<ARGS_DPC*>(Context);
  Record->Arguments[0] = Argument1;
  Record->Arguments[1] = Argument2;
}

TEST(Dpc, GetsTheArgumentsOfItsQueueing)
{
  ARGS_DPC Record;
  KeInitializeDpc(&Record.Dpc, RecordArguments, &Record);
  int X, Y;
  // Only the two addresses are compared; X and Y are never read.
  KeInsertQueueDpc(&Record.Dpc, &X, &Y);
  KeFlushQueuedDpcs();
  EXPECT_EQ(Record.Arguments[0], &X);
  EXPECT_EQ(Record.Arguments[1], &Y);
}

// Two DPCs that each wait (boundedly) for the other to have started: they meet only if they run at once.
struct MEETING_DPC {
  KDPC Dpc;
  std::atomic<bool>* Started;
  std::atomic<bool>* Other;
  bool Met = false;
  ULONG Processor = 0;
};

// Announces itself first and then waits for the other. If both shared one processor, the first
// would wait out its 10 seconds with the other still queued and end with Met false, so the test
// fails but does not hang.
VOID NTAPI Meet(PKDPC, PVOID Context, PVOID, PVOID)
{
  MEETING_DPC* Self = static_cast<MEETING_DPC*>(Context);
  Self->Processor = KeGetCurrentProcessorNumber();
  *Self->Started = true;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Self->Other->load() && std::chrono::steady_clock::now() < Deadline) {
    std::this_thread::yield();
  }
  Self->Met = Self->Other->load();
}

TEST(Dpc, TwoQueuedFromPassiveLevelRunOnTwoProcessorsAtOnce)
{
  ASSERT_GE(KeQueryActiveProcessorCount(NULL), 2u) << "KV_DPC_THREADS asks for one processor";
  std::atomic<bool> StartedA{false}, StartedB{false};
  MEETING_DPC A, B;
  // Wired crosswise: the flag one DPC raises is the flag the other waits for.
  A.Started = B.Other = &StartedA;
  B.Started = A.Other = &StartedB;
  KeInitializeDpc(&A.Dpc, Meet, &A);
  KeInitializeDpc(&B.Dpc, Meet, &B);
  KeInsertQueueDpc(&A.Dpc, NULL, NULL);
  KeInsertQueueDpc(&B.Dpc, NULL, NULL);
  // Met and Processor are plain fields, safe to read only once both routines have returned.
  KeFlushQueuedDpcs();
  EXPECT_TRUE(A.Met);
  EXPECT_TRUE(B.Met);
  EXPECT_NE(A.Processor, B.Processor);
}

// Both Processors entries start at 99, so they would be equal even if nothing ran.
// SecondAfterFirst starts false and catches that.
struct CHAINED_DPC {
  KDPC First;
  KDPC Second;
  ULONG Processors[2] = {99, 99};
  std::atomic<bool> FirstReturned{false};
  bool SecondAfterFirst = false;
};

VOID NTAPI SecondOfChain(PKDPC, PVOID Context, PVOID, PVOID)
{
  CHAINED_DPC* Chain = static_cast<CHAINED_DPC*>(Context);
  Chain->Processors[1] = KeGetCurrentProcessorNumber();
  Chain->SecondAfterFirst = Chain->FirstReturned.load();
}

VOID NTAPI FirstOfChain(PKDPC, PVOID Context, PVOID, PVOID)
{
  CHAINED_DPC* Chain = static_cast<CHAINED_DPC*>(Context);
  Chain->Processors[0] = KeGetCurrentProcessorNumber();
  KeInsertQueueDpc(&Chain->Second, NULL, NULL);
  // Time for another processor to take the second one, were it queued anywhere else.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The last statement of the routine, so a second DPC that ran alongside it would have read
  // false.
  Chain->FirstReturned = true;
}

TEST(Dpc, QueuedFromADpcRunsAfterItOnTheSameProcessor)
{
  CHAINED_DPC Chain;
  KeInitializeDpc(&Chain.First, FirstOfChain, &Chain);
  KeInitializeDpc(&Chain.Second, SecondOfChain, &Chain);
  KeInsertQueueDpc(&Chain.First, NULL, NULL);
  // Has to cover the second DPC as well, which joins the queue while the flush is under way.
  KeFlushQueuedDpcs();
  EXPECT_EQ(Chain.Processors[0], Chain.Processors[1]);
  EXPECT_TRUE(Chain.SecondAfterFirst);
}

// ---- timers on clock ticks -----------------------------------------------------------------------------------

class TickClock : public ManualClockTimers {
protected:
  void SetUp() override
  {
    // The manual clock comes first and tick timers on top of it; TearDown undoes them in reverse.
    ManualClockTimers::SetUp();
    KiUseTickTimers(true);
  }
  void TearDown() override
  {
    KiUseTickTimers(false);
    ManualClockTimers::TearDown();
  }
};

class TickTimers : public TickClock, public ::testing::WithParamInterface<LONGLONG> {};

struct TIMED_DPC {
  KDPC Dpc;
  // Zero means "not run yet", so a test must start its clock above zero. It is atomic because the
  // test polls it while a DPC thread may write.
  std::atomic<ULONGLONG> RanAt{0};
};

VOID NTAPI NoteTime(PKDPC, PVOID Context, PVOID, PVOID)
{
  static_cast<TIMED_DPC*>(Context)->RanAt = KeQueryInterruptTime();
}

// A 1 ms timer set anywhere between two ticks ends on a tick, from at once to two ticks later, never after 1 ms.
TEST_P(TickTimers, OneMillisecondTimerEndsOnATickWithinTwoTicks)
{
  const ULONGLONG Tick = KeQueryTimeIncrement();
  // The parameter is the offset after the tenth tick. The values fit a tick of 156250 units: 78125
  // is half of it and 156249 is one unit short of the next.
  const ULONGLONG SetAt = 10 * Tick + (ULONGLONG)GetParam();
  KiUseManualClock(SetAt);
  TIMED_DPC Fired;
  KTIMER Timer;
  KeInitializeTimer(&Timer);
  KeInitializeDpc(&Fired.Dpc, NoteTime, &Fired);
  KeSetTimer(&Timer, Due(-1 * Ms), &Fired.Dpc);
  // Moves 1 ms at a time and stops once the DPC has run. A step can cross a tick part way through,
  // so RanAt must carry the time of the tick and not the end of the step.
  for (ULONGLONG Advanced = 0; Advanced < 2 * Tick && Fired.RanAt.load() == 0; Advanced += Ms) {
    KiAdvanceClock(Ms);
  }
  ULONGLONG RanAt = Fired.RanAt.load();
  // Must hold before the differences below, which are unsigned and would wrap for a RanAt of 0.
  ASSERT_NE(RanAt, 0u) << "not ended within two ticks";
  EXPECT_EQ(RanAt % Tick, 0u) << "ended between ticks";
  EXPECT_GE(RanAt, SetAt);
  EXPECT_LE(RanAt - SetAt, 2 * Tick);
  // Exactly 1 ms would mean that the timer ignored the ticks.
  EXPECT_NE(RanAt - SetAt, (ULONGLONG)Ms);
  KeCancelTimer(&Timer);
}

// Just after a tick, half way, just before the next.
INSTANTIATE_TEST_SUITE_P(SetBetweenTicks, TickTimers, ::testing::Values(1, 78125, 156249));

TEST_F(TickClock, PeriodicTimerEndsOnTicks)
{
  const ULONGLONG Tick = KeQueryTimeIncrement();
  // Five units past a tick, so that ends counted from the set time would miss the ticks.
  KiUseManualClock(3 * Tick + 5);
  TIMED_DPC Fired;
  KTIMER Timer;
  KeInitializeTimer(&Timer);
  KeInitializeDpc(&Fired.Dpc, NoteTime, &Fired);
  // The due time is in 100 ns units but the period is in milliseconds, so both say 20 ms.
  KeSetTimerEx(&Timer, Due(-20 * Ms), 20, &Fired.Dpc);
  std::vector<ULONGLONG> Ends;
  // Three ends need about 60 ms plus the rounding to ticks, so 160 steps of 1 ms leave ample room.
  for (int i = 0; i < 160 && Ends.size() < 3; i++) {
    KiAdvanceClock(Ms);
    // Reads the time and resets it to 0 in one go, so the next end is seen as new. A step is far
    // shorter than the period, so two ends cannot fall into one.
    if (ULONGLONG RanAt = Fired.RanAt.exchange(0)) {
      Ends.push_back(RanAt);
    }
  }
  KeCancelTimer(&Timer);
  ASSERT_EQ(Ends.size(), 3u);
  for (ULONGLONG End : Ends) {
    EXPECT_EQ(End % Tick, 0u) << End;
  }
}

// ---- stops ---------------------------------------------------------------------------------------------------

VOID NTAPI ReturnAtPassive(PKDPC, PVOID, PVOID, PVOID)
{
  // Lowers the IRQL and never raises it again, so the routine returns to the DPC thread at the
  // wrong level.
  KeLowerIrql(PASSIVE_LEVEL);
}

TEST(DpcStops, FireForReinitialisingQueuedObjectsAndBadReturns)
{
  StopRecorder Recorder;
  DPC_LOG Log;
  NAMED_DPC Queued;
  InitNamed(Queued, "queued", Log);
  KDPC Lowering;
  KeInitializeDpc(&Lowering, ReturnAtPassive, NULL);
  KTIMER Timer;
  KeInitializeTimer(&Timer);
  {
    DpcThreadGate Gate;
    KeInsertQueueDpc(&Queued.Dpc, NULL, NULL);
    // Done behind the gate, so the DPC is certain to be queued still.
    KeInitializeDpc(&Queued.Dpc, LogDpc, &Queued);
  }
  KeSetTimer(&Timer, Due(-1000 * Ms), NULL);
  // The timer was set a full second ahead on the real clock, so it is still set here. The cancel
  // that follows keeps it from outliving this stack frame.
  KeInitializeTimer(&Timer);
  KeCancelTimer(&Timer);
  KeInsertQueueDpc(&Lowering, NULL, NULL);
  // Makes sure the stop for the bad return is recorded before the next offence, which fixes it at
  // index 2.
  KeFlushQueuedDpcs();
  KIRQL Old = KeRaiseIrqlToDpcLevel();
  KeFlushQueuedDpcs();
  KeLowerIrql(Old);

  std::vector<KI_STOP> Stops = Recorder.Stops();
  ASSERT_EQ(Stops.size(), 4u);
  EXPECT_EQ(Stops[0].Rule, "KeInitializeDpc on a queued DPC");
  EXPECT_EQ(Stops[0].Code, (ULONG)TIMER_OR_DPC_INVALID);
  EXPECT_EQ(Stops[1].Rule, "KeInitializeTimer on a timer that is set");
  EXPECT_EQ(Stops[1].Code, (ULONG)TIMER_OR_DPC_INVALID);
  EXPECT_EQ(Stops[2].Rule, "DPC routine returned at an IRQL other than DISPATCH_LEVEL");
  EXPECT_EQ(Stops[3].Rule, "KeFlushQueuedDpcs above PASSIVE_LEVEL");
  for (const KI_STOP& Stop : Stops) {
    EXPECT_EQ(Stop.Module, ThisModule());
  }
}

// A driver object freed with its timer still set or its DPC still queued is caught at the free, not later.
TEST(DpcStops, FreeingPoolWithASetTimerOrAQueuedDpc)
{
  StopRecorder Recorder;
  struct DEVICE_STATE {
    KTIMER Timer;
    KDPC Dpc;
  };
  auto* State = static_cast<DEVICE_STATE*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_STATE), 0x74736554));
  ASSERT_NE(State, nullptr);
  KeInitializeTimer(&State->Timer);
  KeInitializeDpc(&State->Dpc, ReturnAtPassive, NULL);
  KeSetTimer(&State->Timer, Due(-1000 * Ms), NULL);
  // Refused with a stop, so the block must stay allocated: the test goes on using State and frees
  // it twice more.
  ExFreePool(State);
  // Clears the first offence, so that the next free can fail for the queued DPC alone.
  KeCancelTimer(&State->Timer);
  {
    DpcThreadGate Gate;
    KeInsertQueueDpc(&State->Dpc, NULL, NULL);
    ExFreePool(State);
    // Taken off the queue before the gate opens. Had it run, ReturnAtPassive would have added a
    // third stop.
    KeRemoveQueueDpc(&State->Dpc);
  }
  // With nothing set or queued inside, this free goes through without a stop, so the count stays
  // at 2.
  ExFreePool(State);

  std::vector<KI_STOP> Stops = Recorder.Stops();
  ASSERT_EQ(Stops.size(), 2u);
  EXPECT_EQ(Stops[0].Rule, "pool freed with a set timer in it");
  EXPECT_EQ(Stops[0].Code, (ULONG)TIMER_OR_DPC_INVALID);
  EXPECT_EQ(Stops[1].Rule, "pool freed with a queued DPC in it");
  EXPECT_EQ(Stops[1].Module, ThisModule());
}

// The drivers' one state-machine form: rows pick the handler by state and event, the rest goes to the unlisted handler,
// and setState traces each transition with the event that caused it.
#include <string>
#include <vector>

#include "KStateMachine.h"
#include "FwFixture.h"

namespace {

// A door: closed, open, locked; events from a user and from a timer.
enum DoorState : ULONG { Closed = 0x00, Open = 0x10, Locked = 0xAC };
enum DoorEvent : ULONG { UserOpen, UserClose, UserLock, TimerExpired, EventCount };

const KStateName doorStates[] = {{Closed, "closed"}, {Open, "open"}, {Locked, "locked"}};
const char* const doorEvents[] = {"user open", "user close", "user lock", "timer"};
static_assert(sizeof(doorEvents) / sizeof(doorEvents[0]) == EventCount, "one name per event");

class Door {
public:
  Door();

  void raise(ULONG event, int argument) { m_machine.dispatch(event, argument); }
  ULONG state() const { return m_machine.state(); }
  KStateMachine<Door, int>& machine() { return m_machine; }

  std::vector<std::string> heard;

private:
  void open(int argument)
  {
    heard.push_back("open " + std::to_string(argument));
    m_machine.setState(Open);
  }
  void close(int)
  {
    heard.push_back("close");
    m_machine.setState(Closed);
  }
  // Closing from the timer locks at once: a nested event keeps its own name in the trace.
  void closeAndLock(int)
  {
    heard.push_back("close and lock");
    m_machine.setState(Closed);
    m_machine.dispatch(UserLock, 0);
  }
  void lock(int)
  {
    heard.push_back("lock");
    m_machine.setState(Locked);
  }
  void unlisted(int argument)
  {
    heard.push_back(std::string("unlisted ") + m_machine.eventName(m_machine.event()) + " in " +
                    m_machine.stateName(m_machine.state()) + " " + std::to_string(argument));
  }

  static const KStateMachine<Door, int>::Row rows[];
  KStateMachine<Door, int> m_machine;
};

const KStateMachine<Door, int>::Row Door::rows[] = {
    {Closed, UserOpen, &Door::open},
    {Closed, UserLock, &Door::lock},
    {Open, UserClose, &Door::close},
    {Open, TimerExpired, &Door::closeAndLock},
};

// Behind the table: the machine takes its row count from the array's type.
Door::Door() : m_machine(this, doorStates, "unknown door state", doorEvents, rows, &Door::unlisted, Closed)
{
  m_machine.setLabel("door 1");
}

// A turnstile whose handlers answer the one who raised the event, with rows for any state and a transition line of
// its own.
enum TurnstileState : ULONG { Barred = 1, Free = 2 };
enum TurnstileEvent : ULONG { Coin, Push, Alarm };

const KStateName turnstileStates[] = {{Barred, "barred"}, {Free, "free"}};
const char* const turnstileEvents[] = {"coin", "push", "alarm"};

class Turnstile {
public:
  using Machine = KStateMachine<Turnstile, int, int>;

  Turnstile();

  int raise(ULONG event, int argument) { return m_machine.dispatch(event, argument); }
  Machine& machine() { return m_machine; }

  mutable std::vector<std::string> transitions;

private:
  int unlock(int coins)
  {
    m_machine.setState(Free);
    return coins;
  }
  int refund(int coins) { return -coins; }
  int lock(int)
  {
    m_machine.setState(Barred);
    return 0;
  }
  int open(int)
  {
    m_machine.setState(Free);
    return 100;
  }
  int unlisted(int) { return 999; }
  void traceTransition(ULONG from, ULONG to) const
  {
    transitions.push_back(std::string(m_machine.stateName(from)) + " -> " + m_machine.stateName(to));
  }

  static const Machine::Row rows[];
  Machine m_machine;
};

// The any-state row stands first: a state's own row wins wherever it stands.
const Turnstile::Machine::Row Turnstile::rows[] = {
    {KStateMachineCore::AnyState, Coin, &Turnstile::refund},
    {Barred, Coin, &Turnstile::unlock},
    {Free, Push, &Turnstile::lock},
    {KStateMachineCore::AnyState, Alarm, &Turnstile::open},
};

Turnstile::Turnstile() : m_machine(this, turnstileStates, "?", turnstileEvents, rows, &Turnstile::unlisted, Barred)
{
  m_machine.setTransitionTrace(&Turnstile::traceTransition);
}

using StateMachineTest = FrameworkTest;

struct RouteCase {
  ULONG state;
  ULONG event;
  const char* heard;
  ULONG after;
};

TEST_F(StateMachineTest, RowOfStateAndEventPicksTheHandlerAndOthersGoToTheUnlistedHandler)
{
  const RouteCase cases[] = {
      {Closed, UserOpen, "open 7", Open},
      {Closed, UserLock, "lock", Locked},
      {Open, UserClose, "close", Closed},
      {Open, UserOpen, "unlisted user open in open 7", Open},
      {Closed, TimerExpired, "unlisted timer in closed 7", Closed},
      {Locked, UserOpen, "unlisted user open in locked 7", Locked},
  };
  for (const RouteCase& c : cases) {
    Door door;
    door.machine().setState(c.state);
    door.heard.clear();
    door.raise(c.event, 7);
    EXPECT_EQ(std::vector<std::string>{c.heard}, door.heard) << c.heard;
    EXPECT_EQ(c.after, door.state()) << c.heard;
  }
}

TEST_F(StateMachineTest, EachTransitionTracesObjectStatesAndEventAndNestedEventsKeepTheirName)
{
  Door door;
  door.raise(UserOpen, 1);
  door.raise(TimerExpired, 0);
  EXPECT_EQ((std::vector<std::string>{"open 1", "close and lock", "lock"}), door.heard);
  EXPECT_EQ(Locked, door.state());
  EXPECT_EQ((std::vector<std::string>{"door 1: closed --user open--> open", "door 1: open --timer--> closed",
                                      "door 1: closed --user lock--> locked"}),
            traceTexts());
  EXPECT_EQ(UserLock, door.machine().event()) << "the last event stays named";
}

TEST_F(StateMachineTest, TransitionLinesNeedTheirOwnBitAndUnknownValuesHaveNames)
{
  commonMask = 0xFFFFFFFF & ~DBG_STATE;
  Door door;
  door.raise(UserOpen, 1);
  EXPECT_EQ(Open, door.state());
  EXPECT_TRUE(traceTexts().empty());

  commonMask = DBG_STATE;
  // A state set before any dispatch has no event.
  Door fresh;
  fresh.machine().setState(0x55);
  EXPECT_EQ((std::vector<std::string>{"door 1: closed -----> unknown door state"}), traceTexts());
  EXPECT_STREQ("-", door.machine().eventName(EventCount));
}

struct AnswerCase {
  ULONG state;
  ULONG event;
  int answer;
  ULONG after;
};

TEST_F(StateMachineTest, HandlersAnswerTheRaiserAndAnAnyStateRowServesStatesWithoutARowOfTheirOwn)
{
  const AnswerCase cases[] = {
      {Barred, Coin, 3, Free},     {Free, Coin, -3, Free},     {Free, Push, 0, Barred},
      {Barred, Push, 999, Barred}, {Barred, Alarm, 100, Free}, {Free, Alarm, 100, Free},
  };
  for (const AnswerCase& c : cases) {
    Turnstile turnstile;
    turnstile.machine().setState(c.state);
    EXPECT_EQ(c.answer, turnstile.raise(c.event, 3)) << c.state << " " << turnstileEvents[c.event];
    EXPECT_EQ(c.after, turnstile.machine().state()) << c.state << " " << turnstileEvents[c.event];
  }
}

TEST_F(StateMachineTest, OwnersTransitionLineStandsInForTheCommonOne)
{
  commonMask = DBG_STATE;
  Turnstile turnstile;
  turnstile.raise(Coin, 1);
  turnstile.raise(Push, 0);
  EXPECT_EQ((std::vector<std::string>{"barred -> free", "free -> barred"}), turnstile.transitions);
  EXPECT_TRUE(traceTexts().empty());
}

} // namespace

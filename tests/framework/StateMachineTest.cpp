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

} // namespace

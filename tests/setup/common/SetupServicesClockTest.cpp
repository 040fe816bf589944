// The service routines' deadline on the robot's process clock: a service that never stops holds its caller for the
// whole 2000 seconds of polling, which the virtual clock runs through without waiting them out. The robot holds
// the process for good once attached, so this test has an executable of its own.
#include <stdlib.h>
#include <time.h>

#include <string>

#include <win/kvrobot.h>

#include "SetupFixture.h"
#include "SetupLog.h"
#include "SetupPcFixture.h"
#include "SetupServices.h"

namespace {

constexpr ULONGLONG kStartTick = 60000;
// Mon Mar  4 10:00:00 2024 UTC.
constexpr LONGLONG kStartUnix = 1709546400;

std::string Robot(const std::string& command)
{
  char answer[256];
  const DWORD length = KvRobotCommand(command.c_str(), answer, sizeof(answer));
  return length < sizeof(answer) ? std::string(answer) : std::string("answer too long");
}

struct STOP_CALL {
  DWORD State = 0;
  bool Result = true;
};

DWORD WINAPI StopPcaSvc(LPVOID context)
{
  auto* call = static_cast<STOP_CALL*>(context);
  // A log header before and after, for their start times.
  WriteLogHeader("Stop", "1.0");
  call->Result = setServiceStatus(SERVICE_FORM::Stop, "PcaSvc", &call->State, SERVICE_CONTROL_STOP, TRUE);
  WriteLogHeader("Stop", "1.0");
  return 0;
}

class SetupServicesClockTest : public SetupPcFixture {
protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(SetupPcFixture::SetUp());
    SetSetupLanguage(kLangEnglish);
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(SetupServicesClockTest, AServiceThatNeverStopsHoldsTheCallerUntilTheDeadline)
{
  ASSERT_TRUE(m_Pc->Request("service", {"PcaSvc", "never"}));
  ASSERT_EQ(Robot("attach " + std::to_string(kStartTick) + " " + std::to_string(kStartUnix)), "ok");
  STOP_CALL call;
  HANDLE worker = CreateThread(nullptr, 0, StopPcaSvc, &call, 0, nullptr);
  ASSERT_NE(worker, nullptr);
  // Every 500 ms poll is one deadline the robot moves the clock to, until the worker gives up.
  const std::string settled = Robot("settle 60000 2100000");
  ASSERT_EQ(WaitForSingleObject(worker, 60000), static_cast<DWORD>(WAIT_OBJECT_0)) << settled;
  CloseHandle(worker);
  // The loop ends with the first poll after the deadline second: 2001 seconds of polls.
  EXPECT_EQ(settled, "waiting now " + std::to_string(kStartTick + 2001000));
  EXPECT_TRUE(call.Result);
  EXPECT_EQ(call.State, static_cast<DWORD>(SERVICE_STOP_PENDING));
  // The log's start times are the process clock's time of day, so a log is the same on every run.
  const std::string log = SetupLog();
  EXPECT_NE(log.find("Start:\t\tMon Mar  4 10:00:00 \n"), std::string::npos) << log;
  EXPECT_NE(log.find("Start:\t\tMon Mar  4 10:33:21 \n"), std::string::npos) << log;
  EXPECT_NE(log.find(Entry("setServiceStatus:PcaSvc", "SERVICE_STOPPED", "Status gesetzt.\r\n", 0, true)),
            std::string::npos)
      << log;
}

} // namespace

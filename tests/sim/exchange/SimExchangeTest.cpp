// simexchange as a separate process, as several simpc processes use it.
#include "TsharkFields.h"
#include "TwoLines.h"
#include "line/LineSocket.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvexchange::test {
namespace {

// Starts the real program anew for each test, in a directory of its own, so that tests running
// side by side share neither sockets nor traces.
class SimExchangeProcess : public ::testing::Test {
protected:
  void SetUp() override
  {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/kvsimexchange-XXXXXX";
    m_Directory = mkdtemp(pattern);
    m_Socket = m_Directory + "/exchange.sock";
    m_Control = m_Directory + "/control.sock";
    m_Pid = fork();
    if (m_Pid == 0) {
      execl(SIMEXCHANGE_PATH, "simexchange", "--listen", m_Socket.c_str(), "--control", m_Control.c_str(), "--trace",
            m_Directory.c_str(), static_cast<char*>(nullptr));
      // Reached when the program could not be started. _exit keeps the child from running the test
      // program's exit handlers and flushing its copied output buffers.
      _exit(127);
    }
    // A loaded machine or a sanitizer build may take a while to start the program.
    struct stat info;
    // The socket file's appearance is the sign of readiness; 3000 waits of 10 ms give it about 30
    // s.
    for (int i = 0; i < 3000 && stat(m_Socket.c_str(), &info) != 0; i++) {
      usleep(10000);
    }
    ASSERT_EQ(stat(m_Socket.c_str(), &info), 0) << "simexchange did not start listening";
    ASSERT_EQ(stat(m_Control.c_str(), &info), 0) << "the control socket is there once the line socket is";
  }
  void TearDown() override
  {
    // Stop leaves -1 here, as a failed fork does. Calling kill with -1 would signal every process
    // the user may reach.
    if (m_Pid > 0) {
      kill(m_Pid, SIGTERM);
      int status = 0;
      // The program must be gone before its directory is removed, or it could still write there.
      waitpid(m_Pid, &status, 0);
    }
    std::system(("rm -rf '" + m_Directory + "'").c_str());
  }
  int Stop()
  {
    kill(m_Pid, SIGTERM);
    int status = 0;
    waitpid(m_Pid, &status, 0);
    m_Pid = -1;
    // An end by signal gives -1, so a result of 0 shows that the program handled SIGTERM and left
    // by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The fields of each packet of line A's D-channel trace, as tshark reads them.
  std::vector<std::vector<std::string>> Tshark(const std::vector<std::string>& fields)
  {
    // The file is named after the line's attach name, so this works for a test that attaches a
    // line as pcA.
    return TsharkFields("tshark", m_Directory + "/pcA-D.pcap", fields);
  }

  pid_t m_Pid = -1;
  std::string m_Directory;
  std::string m_Socket;
  std::string m_Control;
};

TEST_F(SimExchangeProcess, TwoLinesCallEachOtherAndTheTraceDecodes)
{
  kvline::CLineSocketService serviceA(m_Socket), serviceB(m_Socket);
  TwoLinesCallEachOther(serviceA, serviceB);
  time_t started = time(nullptr);
  // Stopping first means no packet is still being written while tshark reads the trace.
  EXPECT_EQ(Stop(), 0);
  const std::vector<std::vector<std::string>> packets = Tshark({"q931.message_type", "frame.time_epoch"});
  std::vector<std::string> types;
  for (const std::vector<std::string>& packet : packets) {
    types.push_back(packet[0]);
  }
  // Both directions of line A in order: nine messages while it calls, ending with the status
  // enquiry and its answer, then seven while it is called. A step added to TwoLinesCallEachOther
  // on line A's side has to be added here too.
  EXPECT_EQ(types, (std::vector<std::string>{"0x05", "0x02", "0x01", "0x07", "0x45", "0x4d", "0x5a", "0x75", "0x7d",
                                             "0x05", "0x01", "0x07", "0x0f", "0x45", "0x4d", "0x5a"}));
  // A real run's trace carries the time of day.
  ASSERT_FALSE(packets.empty());
  EXPECT_NEAR(atof(packets[0][1].c_str()), static_cast<double>(started), 120.0);
}

TEST_F(SimExchangeProcess, ControlSocketDropsCallsOnRequestAndRefusesWhatItDoesNotKnow)
{
  struct Case {
    const char* command;
    const char* answer;
  };
  // A well-formed request for a number without a call is no error and reports 0 calls. Causes 0
  // and 128 lie just outside the accepted range.
  const Case cases[] = {
      {"drop 1001 41", "dropped 0\n"},
      {"drop 1001", "error: drop NUMBER CAUSE\n"},
      {"drop 1001 0", "error: drop NUMBER CAUSE\n"},
      {"drop 1001 128", "error: drop NUMBER CAUSE\n"},
      {"drop 1001 41 more", "error: drop NUMBER CAUSE\n"},
      {"ring 1001 41", "error: drop NUMBER CAUSE\n"},
      {"", "error: drop NUMBER CAUSE\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kvline::SendSocketCommand(m_Control, c.command), c.answer) << c.command;
  }
  EXPECT_EQ(Stop(), 0);
  struct stat info;
  EXPECT_NE(stat(m_Control.c_str(), &info), 0) << "the control socket goes with the exchange";
}

TEST(SimExchangeCommandLine, WrongUseIsRefused)
{
  struct Case {
    const char* arguments;
    int status;
  };
  const std::string tooLong(200, 's');
  const Case cases[] = {
      {"", 2},
      {"--listen", 2},
      {"--listen /tmp/x --timer T999=5", 2},
      {"--listen /tmp/x --timer T303=0", 2},
      {"--listen /tmp/x --timer T303=4s", 2},
      {"--listen /tmp/x --bogus", 2},
  };
  for (const Case& c : cases) {
    std::string command = std::string(SIMEXCHANGE_PATH) + " " + c.arguments + " 2>/dev/null";
    // std::system waits for the program, so the test counts on each refusal ending it. What it
    // returns is a wait status, from which the exit code must be taken.
    int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.arguments;
  }
  // The command line itself is well formed here, so the failure to listen gives 1 and not the 2 of
  // wrong use.
  std::string command = std::string(SIMEXCHANGE_PATH) + " --listen /tmp/" + tooLong + " 2>/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1) << "a socket path too long for a Unix socket";
}

} // namespace
} // namespace kvexchange::test

// Lines of separate simulated PCs reach one exchange through its socket server.
#include "TwoLines.h"
#include "line/LineSocket.h"

#include <unistd.h>

namespace kvexchange::test {
namespace {

// Unlike the scripted scenarios, these tests use the exchange's own timer thread.
class ExchangeSocket : public ::testing::Test {
protected:
  // Process id and test name make the path unique, so test processes running side by side do not
  // share a socket.
  void SetUp() override
  {
    m_Exchange.StartTimerThread();
    std::string path = "/tmp/kvexchange-" + std::to_string(getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(m_Server.Listen(path, &m_Exchange));
    m_Service = std::make_unique<kvline::CLineSocketService>(path);
  }
  // The server holds a pointer to the exchange and is stopped while that still exists.
  void TearDown() override
  {
    m_Server.Stop();
    m_Exchange.StopTimerThread();
  }

  CExchange m_Exchange;
  kvline::CLineSocketServer m_Server;
  std::unique_ptr<kvline::CLineSocketService> m_Service;
};

TEST_F(ExchangeSocket, TwoLinesCallEachOtherThroughTheSocketServer)
{
  TwoLinesCallEachOther(*m_Service, *m_Service);
}

// One line bypasses the socket, which shows that both ways in meet in the same exchange.
TEST_F(ExchangeSocket, EmbeddedLineAndSocketLineShareOneExchange)
{
  TwoLinesCallEachOther(m_Exchange, *m_Service);
}

TEST_F(ExchangeSocket, SocketThatClosesUnplugsTheLine)
{
  {
    CScriptedLine a;
    ASSERT_EQ(a.Attach(*m_Service, "pcA", {"1001"}), 0);
    a.Unplug();
  }
  // The unplug arrives asynchronously, so the test polls for up to 500 times 10 ms, about five
  // seconds.
  for (int i = 0; i < 500 && !m_Exchange.AttachedLines().empty(); i++) {
    usleep(10000);
  }
  EXPECT_TRUE(m_Exchange.AttachedLines().empty());
  CScriptedLine again;
  EXPECT_EQ(again.Attach(*m_Service, "pcA", {"1001"}), 0) << "name and number are free again";
}

} // namespace
} // namespace kvexchange::test

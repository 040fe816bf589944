/*
 * Runs the line socket's server and client in one process over a real Unix socket. What a port
 * sends crosses to the server, which hands it to an echo backend; the backend records it and
 * returns it through the sink it was given, so it crosses back to the port's recording sink.
 * Messages arrive asynchronously, so the tests wait on a sink before they look at its contents.
 * Closing is tested from both ends.
 */
#include "line/LineSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

using namespace kvline;
using namespace std::chrono_literals;

namespace {

// Records what a side receives and lets the test wait for it.
class CRecordingSink : public ILineSink {
public:
  void OnLineMessage(const LineMessage& message) override
  {
    // The test reads from its own thread while messages arrive on others, so the lists are touched
    // under this lock.
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Messages.push_back(message);
    m_Changed.notify_all();
  }
  void OnLineClosed() override
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Closed = true;
    m_Changed.notify_all();
  }
  bool WaitForMessages(size_t count)
  {
    std::unique_lock<std::mutex> guard(m_Lock);
    // The condition is also tested before waiting, so messages that came earlier are not missed;
    // after 5 s the result is false.
    return m_Changed.wait_for(guard, 5s, [&] { return m_Messages.size() >= count; });
  }
  bool WaitForClosed()
  {
    std::unique_lock<std::mutex> guard(m_Lock);
    return m_Changed.wait_for(guard, 5s, [&] { return m_Closed; });
  }
  std::vector<LineMessage> Messages()
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    // Returns a copy, which the test can walk through without the lock while more messages arrive.
    return m_Messages;
  }

private:
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  std::vector<LineMessage> m_Messages;
  bool m_Closed = false;
};

// The exchange's side of the test: every connection echoes the port's messages back and records them.
class CEchoBackend : public ILineService {
public:
  class CLink : public ILineLink {
  public:
    // Both pointers are borrowed: the backend and the sink have to outlive the link.
    CLink(CEchoBackend* owner, ILineSink* sink) : m_Owner(owner), m_Sink(sink) {}
    bool Send(const LineMessage& message) override
    {
      // Recorded before it is echoed, so once the port has the echo, the backend's record is
      // complete up to that message.
      m_Owner->Received.OnLineMessage(message);
      m_Sink->OnLineMessage(message);
      return true;
    }
    void Close() override
    {
      // A repeated Close reports nothing more to the recording sink.
      if (!m_Closed) {
        m_Closed = true;
        m_Owner->Received.OnLineClosed();
      }
    }

  private:
    CEchoBackend* m_Owner;
    ILineSink* m_Sink;
    bool m_Closed = false;
  };

  std::unique_ptr<ILineLink> Connect(ILineSink* sink) override { return std::make_unique<CLink>(this, sink); }

  CRecordingSink Received;
};

class LineSocket : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The process number and test name keep parallel runs from using the same socket path.
    m_Path = "/tmp/kvline-test-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(m_Server.Listen(m_Path, &m_Backend));
  }
  // Also runs after the test that has already stopped the server, so Stop must bear a second call.
  void TearDown() override { m_Server.Stop(); }

  std::string m_Path;
  // Declared before the server, so that it is destroyed after the server that holds a pointer to
  // it.
  CEchoBackend m_Backend;
  CLineSocketServer m_Server;
};

TEST_F(LineSocket, MessagesCrossInBothDirectionsInOrder)
{
  CLineSocketService service(m_Path);
  // Declared before the link and so destroyed after it; the link delivers into this sink.
  CRecordingSink port;
  std::unique_ptr<ILineLink> link = service.Connect(&port);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->Send(MakeAttach("pc1", {"5551"})));
  std::vector<uint8_t> octets(200);
  for (int i = 0; i < 50; i++) {
    for (size_t j = 0; j < octets.size(); j++) {
      octets[j] = static_cast<uint8_t>(i + j);
    }
    ASSERT_TRUE(link->Send(MakeBData(1 + i % 2, octets.data(), octets.size())));
  }
  // One attach and 50 data messages; the index accesses below rely on all 51 being there.
  ASSERT_TRUE(port.WaitForMessages(51));
  std::vector<LineMessage> back = port.Messages();
  EXPECT_EQ(back[0].Type, LineMessageType::Attach);
  for (int i = 0; i < 50; i++) {
    EXPECT_EQ(back[1 + i].Channel, static_cast<uint32_t>(1 + i % 2));
    // The first octet of message i is i itself, so a lost or swapped message shows here.
    EXPECT_EQ(back[1 + i].Data[0], static_cast<uint8_t>(i));
  }
  link->Close();
  EXPECT_TRUE(m_Backend.Received.WaitForClosed()) << "closing the port unplugs the line at the exchange";
}

TEST_F(LineSocket, InvalidMessagesAreNotSent)
{
  CLineSocketService service(m_Path);
  CRecordingSink port;
  std::unique_ptr<ILineLink> link = service.Connect(&port);
  ASSERT_TRUE(link);
  const uint8_t octet = 0x55;
  // A line has B-channels 1 and 2, so 3 is refused; the next line tries a D-channel frame without
  // octets.
  EXPECT_FALSE(link->Send(MakeBData(3, &octet, 1)));
  EXPECT_FALSE(link->Send(MakeDFrame(&octet, 0)));
}

TEST_F(LineSocket, StoppingTheExchangeClosesThePort)
{
  CLineSocketService service(m_Path);
  CRecordingSink port;
  std::unique_ptr<ILineLink> link = service.Connect(&port);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->Send(MakeControl(LineMessageType::Activate)));
  // The echo proves that the server has taken the connection, so Stop meets an open line and not
  // one still waiting to be accepted.
  ASSERT_TRUE(port.WaitForMessages(1));
  m_Server.Stop();
  EXPECT_TRUE(port.WaitForClosed());
  EXPECT_TRUE(m_Backend.Received.WaitForClosed());
}

TEST(LineSocketService, NoExchangeListeningGivesNoLink)
{
  CLineSocketService service("/tmp/kvline-nobody-listens-here");
  CRecordingSink port;
  EXPECT_EQ(service.Connect(&port), nullptr);
  // A path of 200 characters does not fit a Unix socket address. The constructor takes it, and the
  // failure shows as a null link on Connect.
  CLineSocketService tooLong(std::string(200, 'x'));
  EXPECT_EQ(tooLong.Connect(&port), nullptr);
}

} // namespace

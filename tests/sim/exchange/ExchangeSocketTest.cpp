// Lines of separate simulated PCs reach one exchange through its socket server.
#include "TwoLines.h"
#include "line/LineSocket.h"

#include <cstdlib>
#include <unistd.h>

namespace kvexchange::test {
namespace {

std::string SocketPath(const char* what)
{
    return "/tmp/kvexchange-" + std::to_string(getpid()) + "-" + what;
}

TEST(ExchangeSocket, TwoLinesCallEachOtherThroughTheSocketServer)
{
    CExchange exchange;
    exchange.StartTimerThread();
    kvline::CLineSocketServer server;
    std::string path = SocketPath("server");
    ASSERT_TRUE(server.Listen(path, &exchange));
    kvline::CLineSocketService service(path);
    TwoLinesCallEachOther(service, service);
    server.Stop();
    exchange.StopTimerThread();
}

TEST(ExchangeSocket, EmbeddedLineAndSocketLineShareOneExchange)
{
    CExchange exchange;
    kvline::CLineSocketServer server;
    std::string path = SocketPath("mixed");
    ASSERT_TRUE(server.Listen(path, &exchange));
    kvline::CLineSocketService service(path);
    TwoLinesCallEachOther(exchange, service);
    server.Stop();
}

TEST(ExchangeSocket, SocketThatClosesUnplugsTheLine)
{
    CExchange exchange;
    kvline::CLineSocketServer server;
    std::string path = SocketPath("unplug");
    ASSERT_TRUE(server.Listen(path, &exchange));
    kvline::CLineSocketService service(path);
    {
        CScriptedLine a;
        ASSERT_EQ(a.Attach(service, "pcA", {"1001"}), 0);
        a.Unplug();
    }
    for (int i = 0; i < 500 && !exchange.AttachedLines().empty(); i++) {
        usleep(10000);
    }
    EXPECT_TRUE(exchange.AttachedLines().empty());
    CScriptedLine again;
    EXPECT_EQ(again.Attach(service, "pcA", {"1001"}), 0) << "name and number are free again";
    server.Stop();
}

} // namespace
} // namespace kvexchange::test

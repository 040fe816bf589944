// DATA_B3 on one B3 connection, as a CAPI application sees it: through the CAPI library, the PC's gate, kvcapi,
// kvusb and the adapter model to the exchange's echo (9000), which sends every octet back, so that each block goes
// both ways. Reports blocks of each direction per second, blocks lost or changed on the way, and the CPU time the
// PC and this application use per second.
//   BM_DataB3Throughput/F: HDLC blocks of 2048 octets as fast as the line takes them, the adapter's line F times
//   faster than 64 kbit/s.
//   BM_DataB3Paced: a transparent connection paced by a line of 64 kbit/s (8000 octets a second both ways) for
//   60 s; also counts the underruns, the times the line ran dry inside the stream (the far end then returns the
//   idle line).
// line_losses counts what the adapter's line itself lost (FIFO over- and underruns both ways, from simpc status):
// blocks lost while it is 0 were dropped inside the PC. HDLC and transparent B3 have no flow control toward the far
// end: once the application's receive window is all held by blocks on their way to it, a block that comes finds
// no read and is dropped, as on a real line. That happens when the line is faster than the path to the
// application (the gate's round trips), as at 256 times 64 kbit/s.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CapiDeviceIo.h>
#include <CapiLibrary.h>
#include <CapiMessage.h>
#include <ChildProcess.h>

#include "../../tests/capimsg/MessageBuilder.h"
#include "../../tests/pc/machine/SimPcProgram.h"

namespace {

using kvtest::MessageBuilder;

constexpr ULONG kController = 1;
constexpr USHORT kWindow = 7;
constexpr USHORT kMaxBlock = 2048;
constexpr USHORT kDataLengthOffset = 20;
constexpr DWORD kQueueFull = 0x1103;
constexpr DWORD kResourceError = 0x1108;
enum : UCHAR { kB1Hdlc = 0, kB1Transparent = 1 };
// What a transparent line carries while no data flow: ones while the far end sends nothing, kvusb's idle pattern
// while it has no write.
constexpr UCHAR kIdleOnes = 0xFF;
constexpr UCHAR kIdlePattern = 0x55;
// A run that gets no CAPI message for this long is broken, not slow: it ends instead of hanging.
constexpr auto kStall = std::chrono::seconds(20);

USHORT Word(const UCHAR* p)
{
  return static_cast<USHORT>(p[0] | p[1] << 8);
}
ULONG Dword(const UCHAR* p)
{
  return Word(p) | static_cast<ULONG>(Word(p + 2)) << 16;
}

// The octet at position i of the transparent stream: never an idle octet.
UCHAR StreamOctet(ULONGLONG i)
{
  const UCHAR octet = static_cast<UCHAR>(i % 253 + 1);
  return octet == kIdlePattern ? 0xFE : octet;
}

double CpuSeconds(pid_t pid)
{
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields 14 and 15 (user and system time in ticks) follow the command name in parentheses.
  const size_t end = text.rfind(')');
  if (end == std::string::npos) {
    return 0;
  }
  std::string field;
  std::vector<std::string> fields;
  for (size_t i = end + 2; i < text.size(); i++) {
    if (text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  return fields.size() < 13 ? 0 : (atof(fields[11].c_str()) + atof(fields[12].c_str())) / sysconf(_SC_CLK_TCK);
}

double OwnCpuSeconds()
{
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What a refused put means for the run.
std::string Refused(const char* what, DWORD info)
{
  char text[256];
  snprintf(text, sizeof(text), "%s refused with 0x%X%s", what, static_cast<unsigned>(info),
           info == kResourceError ? ": kvcapi had no message block free for it (the line outruns the path to the "
                                    "application)"
                                  : "");
  return text;
}

// An exchange, a PC with kvusb, kvcapi and one adapter on the exchange, and this process as a CAPI application of
// that PC with one B3 connection to the echo.
class CEchoConnection {
public:
  // Empty when everything is up; else what failed.
  std::string Start(unsigned lineSpeedFactor, UCHAR b1)
  {
    char folder[] = "/tmp/kvdatab3bench.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
      return "no folder";
    }
    m_folder = folder;
    const std::string socket = m_folder + "/exchange.sock";
    m_exchange = StartChild({SIMEXCHANGE_PATH, "--listen", socket}, "");
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(socket) || !m_pc.Start("kvdatab3pc")) {
      return "the exchange or the PC did not start";
    }
    const std::string& machine = m_pc.Machine();
    for (const std::string& arguments :
         {"install " + machine + " kvusb " KV_KVUSB_PATH,
          "bind " + machine + " 'USB\\VID_1D4B&PID_3000' kvusb '{4B565530-1A2B-4C3D-8000-000000000001}' Telvex",
          "install " + machine + " kvcapi " KV_KVCAPI_PATH,
          "root " + machine + " kvcapi kvcapi '{7a3e5c1d-64b2-4f0e-9d8a-2c6b1e4f9a30}'",
          "plug " + machine + " adapter --exchange " + socket + " --msn 100 --line bench --fast " +
              std::to_string(lineSpeedFactor)}) {
      const SIMPC_RESULT result = Simpc(arguments);
      if (result.Exit != 0) {
        return "simpc " + arguments + ": " + result.Output;
      }
    }
    setenv("KV_MACHINE", machine.c_str(), 1);
    if (!m_capi.Load(KV_CAPI20_DLL) || m_capi.Register(1024 + 1024 * kWindow, 1, kWindow, kMaxBlock, &m_applId) != 0) {
      m_applId = 0;
      return "no CAPI application could register on the PC";
    }
    m_watchdog = std::thread([this] { Watch(); });
    // kvcapi opens the adapter's D-channel once kvusb's interface arrives: a call placed before ends at once.
    for (int attempt = 0; attempt < 100; attempt++) {
      if (Connect(b1)) {
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "no call to the echo";
  }

  ~CEchoConnection()
  {
    if (m_applId != 0) {
      m_capi.Release(m_applId);
    }
    m_done = true;
    if (m_watchdog.joinable()) {
      m_watchdog.join();
    }
    if (m_exchange > 0) {
      kill(m_exchange, SIGTERM);
      WaitChildExit(m_exchange, 10000);
    }
    if (!m_folder.empty()) {
      std::filesystem::remove_all(m_folder);
    }
  }

  pid_t Pc() const { return m_pc.Pid(); }
  // Why the connection failed, when a put was refused.
  const std::string& Failure() const { return m_failure; }

  // The sum of the adapter's "adapter PORT bN tx-overruns A tx-underruns B rx-overruns C rx-underruns D" counters.
  double LineLosses() const
  {
    std::istringstream lines(Simpc("status " + m_pc.Machine()).Output);
    double losses = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("adapter ", 0) != 0) {
        continue;
      }
      std::istringstream words(line);
      for (std::string word; words >> word;) {
        if (word.find("runs") != std::string::npos && words >> word) {
          losses += atof(word.c_str());
        }
      }
    }
    return losses;
  }

  // Puts a DATA_B3_REQ of the block; what CAPI_PUT_MESSAGE answered.
  DWORD Send(const std::vector<UCHAR>& block, USHORT handle)
  {
    return Put(Message(CapiDataB3Req)
                   .u32(m_ncci)
                   .u64(reinterpret_cast<ULONG_PTR>(block.data()))
                   .u16(static_cast<USHORT>(block.size()))
                   .u16(handle)
                   .u16(0));
  }

  // The next DATA_B3_CONF's or DATA_B3_IND's data (empty for a confirmation), the indication answered; false when
  // the B3 connection went or nothing came within the time.
  bool NextData(std::chrono::milliseconds within, bool* confirmation, std::vector<UCHAR>* data)
  {
    for (;;) {
      const UCHAR* message = Next(within);
      if (message == nullptr) {
        return false;
      }
      const USHORT command = Word(message + CAPI_OFFSET_COMMAND);
      if (command == CapiDataB3Conf) {
        *confirmation = true;
        data->clear();
        return Word(message + 14) == 0;
      }
      if (command == CapiDataB3Ind) {
        ULONG_PTR at = 0;
        memcpy(&at, message + 12, sizeof(at));
        const UCHAR* octets = reinterpret_cast<const UCHAR*>(at);
        data->assign(octets, octets + Word(message + kDataLengthOffset));
        const USHORT handle = Word(message + kDataLengthOffset + 2);
        *confirmation = false;
        const DWORD info = Put(Response(CapiDataB3Resp, message).u32(m_ncci).u16(handle));
        if (info != 0) {
          m_failure = Refused("DATA_B3_RESP", info);
        }
        return info == 0;
      }
      if (!AnswerOnTheWay(message)) {
        return false;
      }
    }
  }

private:
  MessageBuilder Message(USHORT command) { return MessageBuilder(static_cast<USHORT>(m_applId), command, ++m_number); }
  MessageBuilder Response(USHORT command, const UCHAR* indication)
  {
    return MessageBuilder(static_cast<USHORT>(m_applId), command, Word(indication + CAPI_OFFSET_MESSAGE_NUMBER));
  }
  // What CAPI_PUT_MESSAGE answered.
  DWORD Put(const MessageBuilder& builder)
  {
    std::vector<UCHAR> message = builder.build();
    return m_capi.PutMessage(m_applId, message.data());
  }

  // The next message, waited for at most within (a time of 0: as long as the watchdog lets).
  const UCHAR* Next(std::chrono::milliseconds within = std::chrono::milliseconds(0))
  {
    const auto bound = std::chrono::steady_clock::now() + within;
    UCHAR* message = nullptr;
    while (m_capi.GetMessage(m_applId, reinterpret_cast<LPVOID*>(&message)) != 0) {
      if (within.count() == 0) {
        m_capi.WaitForSignal(m_applId);
      } else if (std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        return nullptr;
      }
    }
    m_lastMessage = std::chrono::steady_clock::now().time_since_epoch().count();
    return message;
  }

  // INFO_IND is answered on the way; anything else that comes unasked ends the run.
  bool AnswerOnTheWay(const UCHAR* message)
  {
    const USHORT command = Word(message + CAPI_OFFSET_COMMAND);
    if (command == CapiInfoInd) {
      return Put(Response(CapiInfoResp, message).u32(Dword(message + CAPI_OFFSET_ADDRESS))) == 0;
    }
    if (command == CapiDisconnectInd) {
      Put(Response(CapiDisconnectResp, message).u32(Dword(message + CAPI_OFFSET_ADDRESS)));
    }
    return false;
  }

  const UCHAR* Expect(USHORT command)
  {
    for (;;) {
      const UCHAR* message = Next();
      if (Word(message + CAPI_OFFSET_COMMAND) == command) {
        return message;
      }
      if (!AnswerOnTheWay(message)) {
        return nullptr;
      }
    }
  }

  // The call to the echo up to its active B3 connection; false when it ended on the way.
  bool Connect(UCHAR b1)
  {
    // CIP 2 (unrestricted digital information); B1 as asked, B2 and B3 transparent.
    Put(Message(CapiConnectReq)
            .u32(kController)
            .u16(2)
            .structure({0x80, '9', '0', '0', '0'})
            .empty()
            .empty()
            .empty()
            .structure({b1, 0, 1, 0, 0, 0, 0, 0, 0})
            .empty()
            .empty()
            .empty()
            .empty());
    const UCHAR* message = Expect(CapiConnectConf);
    if (message == nullptr || Word(message + 12) != 0) {
      return false;
    }
    const ULONG plci = Dword(message + CAPI_OFFSET_ADDRESS);
    if ((message = Expect(CapiConnectActiveInd)) == nullptr) {
      return false;
    }
    Put(Response(CapiConnectActiveResp, message).u32(plci));
    Put(Message(CapiConnectB3Req).u32(plci).empty());
    if ((message = Expect(CapiConnectB3Conf)) == nullptr || Word(message + 12) != 0) {
      return false;
    }
    m_ncci = Dword(message + CAPI_OFFSET_ADDRESS);
    if ((message = Expect(CapiConnectB3ActiveInd)) == nullptr) {
      return false;
    }
    return Put(Response(CapiConnectB3ActiveResp, message).u32(m_ncci)) == 0;
  }

  // A run that makes no progress ends the program with a message instead of waiting for ever.
  void Watch()
  {
    m_lastMessage = std::chrono::steady_clock::now().time_since_epoch().count();
    while (!m_done) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto last =
          std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_lastMessage.load()));
      if (!m_done && std::chrono::steady_clock::now() - last > kStall) {
        fprintf(stderr, "bench_capilib_data_b3: no CAPI message for 20 s\n");
        _exit(1);
      }
    }
  }

  std::string m_folder;
  pid_t m_exchange = -1;
  CDetachedPc m_pc;
  CAPI_LIBRARY m_capi;
  DWORD m_applId = 0;
  USHORT m_number = 0;
  ULONG m_ncci = 0;
  std::atomic<bool> m_done{false};
  std::atomic<std::chrono::steady_clock::rep> m_lastMessage{0};
  std::string m_failure;
  std::thread m_watchdog;
};

// The CPU the PC and this process used, per second of the run, from the start of a measurement.
class CCpuMeter {
public:
  explicit CCpuMeter(pid_t pc)
      : m_pc(pc), m_start(std::chrono::steady_clock::now()), m_pcStart(CpuSeconds(pc)), m_ownStart(OwnCpuSeconds())
  {
  }
  void Report(benchmark::State& state) const
  {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    state.counters["pc_cpu_per_s"] = (CpuSeconds(m_pc) - m_pcStart) / seconds;
    state.counters["app_cpu_per_s"] = (OwnCpuSeconds() - m_ownStart) / seconds;
  }

private:
  pid_t m_pc;
  std::chrono::steady_clock::time_point m_start;
  double m_pcStart;
  double m_ownStart;
};

// The blocks sent on the connection and their confirmations: at most a window of them unconfirmed.
class CDataFlow {
public:
  explicit CDataFlow(CEchoConnection& connection) : m_connection(connection) {}

  ULONG Sent() const { return m_sent; }
  ULONG Confirmed() const { return m_confirmed; }

  // Takes in one message: a confirmation is counted, echoed data go to onData; false when the connection failed or
  // nothing came within the time (0: as long as the watchdog lets).
  template <typename OnData>
  bool Take(std::chrono::milliseconds within, OnData&& onData)
  {
    bool confirmation = false;
    if (!m_connection.NextData(within, &confirmation, &m_data)) {
      return false;
    }
    if (confirmation) {
      m_confirmed++;
    } else {
      onData(m_data);
    }
    return true;
  }

  // Puts the block as soon as fewer than a window of blocks are unconfirmed, taking in what comes meanwhile; false,
  // with the run marked failed, when the connection failed or CAPI refused the block.
  template <typename OnData>
  bool Send(benchmark::State& state, const std::vector<UCHAR>& block, OnData&& onData)
  {
    while (m_sent - m_confirmed >= kWindow) {
      if (!Take(std::chrono::milliseconds(0), onData)) {
        const std::string failed = m_connection.Failure().empty() ? "the B3 connection failed" : m_connection.Failure();
        state.SkipWithError(failed.c_str());
        return false;
      }
    }
    // "Queue full": kvcapi's send blocks are still out (their confirmations can come first); a standard
    // application tries again.
    DWORD info = 0;
    while ((info = m_connection.Send(block, static_cast<USHORT>(m_sent))) == kQueueFull) {
      Take(std::chrono::milliseconds(1), onData);
    }
    if (info != 0) {
      state.SkipWithError(Refused("DATA_B3_REQ", info).c_str());
      return false;
    }
    m_sent++;
    return true;
  }

private:
  CEchoConnection& m_connection;
  ULONG m_sent = 0;
  ULONG m_confirmed = 0;
  std::vector<UCHAR> m_data;
};

// Block n of the HDLC run: its number, then octets derived from it.
std::vector<UCHAR> NumberedBlock(ULONG n)
{
  std::vector<UCHAR> block(kMaxBlock);
  for (size_t i = 0; i < block.size(); i++) {
    block[i] = static_cast<UCHAR>(n * 7 + i);
  }
  memcpy(block.data(), &n, sizeof(n));
  return block;
}

void BM_DataB3Throughput(benchmark::State& state)
{
  CEchoConnection connection;
  const std::string failed = connection.Start(static_cast<unsigned>(state.range(0)), kB1Hdlc);
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  std::vector<std::vector<UCHAR>> window(kWindow);
  CDataFlow flow(connection);
  ULONG received = 0;
  ULONG wrong = 0;
  auto echoed = [&](const std::vector<UCHAR>& data) {
    ULONG number = 0;
    memcpy(&number, data.data(), data.size() >= sizeof(number) ? sizeof(number) : 0);
    wrong += data != NumberedBlock(number) ? 1 : 0;
    received++;
  };
  const CCpuMeter cpu(connection.Pc());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<UCHAR>& block = window[flow.Sent() % kWindow];
    block = NumberedBlock(flow.Sent());
    if (!flow.Send(state, block, echoed)) {
      return;
    }
  }
  const ULONG sent = flow.Sent();
  // The last blocks' echoes; a block lost on the way never comes.
  while ((flow.Confirmed() < sent || received < sent) && flow.Take(std::chrono::milliseconds(2000), echoed)) {
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["sent_blocks_per_s"] = sent / seconds;
  state.counters["received_blocks_per_s"] = received / seconds;
  state.counters["lost_blocks"] = sent - received;
  state.counters["wrong_blocks"] = wrong;
  state.counters["line_losses"] = connection.LineLosses();
  cpu.Report(state);
}
// About 8 s of blocks at each speed, as far as the path keeps up.
BENCHMARK(BM_DataB3Throughput)->Arg(8)->Iterations(250)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DataB3Throughput)->Arg(32)->Iterations(1000)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DataB3Throughput)->Arg(256)->Iterations(8000)->UseRealTime()->Unit(benchmark::kSecond);

void BM_DataB3Paced(benchmark::State& state)
{
  CEchoConnection connection;
  const std::string failed = connection.Start(1, kB1Transparent);
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  // Blocks of 512 octets (64 ms of the line) keep the window filled; the line takes them at its pace.
  constexpr USHORT kBlock = 512;
  std::vector<std::vector<UCHAR>> window(kWindow);
  CDataFlow flow(connection);
  ULONGLONG octets = 0;
  ULONGLONG wrong = 0;
  ULONG underruns = 0;
  bool started = false;
  bool idle = false;
  auto echoed = [&](const std::vector<UCHAR>& data) {
    for (UCHAR octet : data) {
      if (octet == kIdleOnes || octet == kIdlePattern) {
        // Idle octets inside the stream: the line ran dry between two blocks.
        underruns += started && !idle && octets < static_cast<ULONGLONG>(flow.Sent()) * kBlock ? 1 : 0;
        idle = true;
        continue;
      }
      started = true;
      idle = false;
      wrong += octet != StreamOctet(octets) ? 1 : 0;
      octets++;
    }
  };
  const CCpuMeter cpu(connection.Pc());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<UCHAR>& block = window[flow.Sent() % kWindow];
    block.resize(kBlock);
    for (USHORT i = 0; i < kBlock; i++) {
      block[i] = StreamOctet(static_cast<ULONGLONG>(flow.Sent()) * kBlock + i);
    }
    if (!flow.Send(state, block, echoed)) {
      return;
    }
  }
  const ULONGLONG expected = static_cast<ULONGLONG>(flow.Sent()) * kBlock;
  while (octets < expected && flow.Take(std::chrono::milliseconds(2000), echoed)) {
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["octets_per_s"] = static_cast<double>(octets) / seconds;
  state.counters["lost_octets"] = static_cast<double>(expected - octets);
  state.counters["wrong_octets"] = static_cast<double>(wrong);
  state.counters["underruns"] = underruns;
  state.counters["line_losses"] = connection.LineLosses();
  cpu.Report(state);
}
// 60 s of the line: 8000 octets a second.
BENCHMARK(BM_DataB3Paced)->Iterations(60 * 8000 / 512)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

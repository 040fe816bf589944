// The line over a Unix stream socket, so that lines of several simulated PCs reach one standalone exchange.
//
// Every message travels as a 16-octet little-endian header followed by its payload:
//   u32 magic "KVLN" (0x4E4C564B), u16 version, u16 message type, u32 channel, u32 payload length.
// A frame of another version, an unknown type, a payload above LineMaximumPayload or a message that breaks the
// line's rules ends the connection; for the exchange that is an unplug.
#pragma once

#include "line/LineLink.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvline {

constexpr uint32_t LineFrameMagic = 0x4E4C564B;
constexpr uint16_t LineFrameVersion = 1;
constexpr size_t LineFrameHeaderSize = 16;

std::vector<uint8_t> EncodeLineFrame(const LineMessage& message);

// Reassembles messages from a byte stream.
class CLineFrameReader {
public:
  void Push(const uint8_t* data, size_t length);
  // True with a message taken out; false when more bytes are needed or the stream is broken (see Failed).
  bool Pop(LineMessage* message);
  bool Failed() const { return m_Failed; }

private:
  std::vector<uint8_t> m_Buffer;
  size_t m_Start = 0;
  bool m_Failed = false;
};

// A listening Unix stream socket at the path (an old socket file there is replaced), which appears there only once
// it takes connections; -1 with errno when the path cannot be served.
int ListenOnSocketPath(const std::string& socketPath);
// Sends one command line to a control socket and answers what the server sent back before it closed (read for at
// most TimeoutMilliseconds); empty when nobody listens there.
std::string SendSocketCommand(const std::string& socketPath, const std::string& command,
                              int timeoutMilliseconds = 10000);

// A port's way to a standalone exchange.
class CLineSocketService : public ILineService {
public:
  explicit CLineSocketService(std::string socketPath) : m_Path(std::move(socketPath)) {}
  std::unique_ptr<ILineLink> Connect(ILineSink* sink) override;

private:
  std::string m_Path;
};

// Serves lines on a socket: each connection becomes one link of the backend (the exchange).
class CLineSocketServer {
public:
  CLineSocketServer() = default;
  ~CLineSocketServer();
  CLineSocketServer(const CLineSocketServer&) = delete;
  CLineSocketServer& operator=(const CLineSocketServer&) = delete;

  // Binds and listens (an old socket file at the path is replaced). False when the path cannot be served.
  bool Listen(const std::string& socketPath, ILineService* backend);
  // Stops accepting and unplugs every connection.
  void Stop();

  struct Connection;

private:
  void AcceptLoop();

  ILineService* m_Backend = nullptr;
  std::string m_Path;
  int m_ListenFd = -1;
  std::atomic<bool> m_Stopping{false};
  std::thread m_AcceptThread;
  std::mutex m_Lock;
  std::vector<std::shared_ptr<Connection>> m_Connections;
};

} // namespace kvline

#include "KvUsbPcFixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include "SimPc.h"
#include "dbg_capture.h"
#include "ke_control.h"
#include "pnp_internal.h"

namespace {

constexpr GUID AdapterClass = {0x4B565530, 0x1A2B, 0x4C3D, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr int OpenTries = 300;

void setTraceMasks(ULONG common, ULONG usb)
{
  HANDLE key = PnpRegOpen(PnpMachineRoot + u"\\Services\\kvusb\\Debug", true);
  ASSERT_NE(key, nullptr);
  PnpRegWriteDword(key, u"common", common);
  PnpRegWriteDword(key, u"usb", usb);
  PnpRegClose(key);
}

} // namespace

class CEchoLine::Link : public kvline::ILineLink {
public:
  explicit Link(kvline::ILineSink* sink) : m_sink(sink), m_thread([this] { deliver(); }) {}
  ~Link() override { Link::Close(); }

  bool Send(const kvline::LineMessage& message) override
  {
    if (message.Type == kvline::LineMessageType::BData) {
      // At once, so that the octets are back before the adapter's next interval, however fast its clock runs.
      m_sink->OnLineMessage(message);
      return true;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) {
      return false;
    }
    switch (message.Type) {
    case kvline::LineMessageType::Attach:
      m_toPort.push_back(kvline::MakeControl(kvline::LineMessageType::AttachResult, kvline::LineAttachAccepted));
      m_toPort.push_back(kvline::MakeControl(kvline::LineMessageType::Activated));
      break;
    case kvline::LineMessageType::Activate:
      m_toPort.push_back(kvline::MakeControl(kvline::LineMessageType::Activated));
      break;
    default:
      break;
    }
    m_wake.notify_one();
    return true;
  }

  void Close() override
  {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_closed = true;
      m_wake.notify_one();
    }
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
      m_thread.join();
    }
  }

private:
  void deliver()
  {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
      m_wake.wait(guard, [this] { return m_closed || !m_toPort.empty(); });
      if (m_closed) {
        return;
      }
      kvline::LineMessage message = std::move(m_toPort.front());
      m_toPort.pop_front();
      guard.unlock();
      m_sink->OnLineMessage(message);
      guard.lock();
    }
  }

  kvline::ILineSink* m_sink;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<kvline::LineMessage> m_toPort;
  bool m_closed = false;
  std::thread m_thread;
};

std::unique_ptr<kvline::ILineLink> CEchoLine::Connect(kvline::ILineSink* sink)
{
  return std::make_unique<Link>(sink);
}

std::vector<UCHAR> kvusbPattern(size_t length, UCHAR seed)
{
  std::vector<UCHAR> bytes(length);
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<UCHAR>(seed + 7 * i);
  }
  return bytes;
}

bool kvusbWaitUntil(const std::function<bool()>& condition, int milliseconds)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t kvusbFindWhole(const std::vector<UCHAR>& received, const std::vector<UCHAR>& data)
{
  auto found = std::search(received.begin(), received.end(), data.begin(), data.end());
  return found == received.end() ? std::string::npos : static_cast<size_t>(found - received.begin());
}

CBChannelReader::CBChannelReader(KvUsbClient& client, ULONG readCode, ULONG readLength, size_t queued)
    : m_thread([this, &client, readCode, readLength, queued] { run(client, readCode, readLength, queued); })
{
  // Data the line brings back before a read waits are dropped, as between reads: the caller writes once the reads
  // are there.
  EXPECT_TRUE(kvusbWaitUntil([this] { return m_posted.load(); }, 10000)) << "the reads were not posted";
}

void CBChannelReader::run(KvUsbClient& client, ULONG readCode, ULONG readLength, size_t queued)
{
  std::vector<KvUsbRequest> requests(queued);
  for (KvUsbRequest& request : requests) {
    client.startRead(request, readCode, readLength);
  }
  m_posted = true;
  for (size_t next = 0;; next = (next + 1) % queued) {
    KvUsbRequest& request = requests[next];
    ULONG_PTR count = 0;
    NTSTATUS status = client.wait(request, &count, 10000);
    std::lock_guard<std::mutex> guard(m_lock);
    if (status != STATUS_SUCCESS) {
      m_endStatus = status;
      break;
    }
    request.buffer.resize(count);
    m_reads.push_back(request.buffer);
    client.startRead(request, readCode, readLength);
  }
  // The channel's close ends every read still queued.
  for (KvUsbRequest& request : requests) {
    client.wait(request, nullptr, 10000);
  }
}

void CBChannelReader::join()
{
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

std::vector<std::vector<UCHAR>> CBChannelReader::reads()
{
  std::lock_guard<std::mutex> guard(m_lock);
  return m_reads;
}

std::vector<UCHAR> CBChannelReader::octets()
{
  std::vector<UCHAR> all;
  for (const std::vector<UCHAR>& read : reads()) {
    all.insert(all.end(), read.begin(), read.end());
  }
  return all;
}

NTSTATUS CBChannelReader::endStatus()
{
  std::lock_guard<std::mutex> guard(m_lock);
  return m_endStatus;
}

NTSTATUS KvUsbClient::open(const std::u16string& name)
{
  std::u16string text = name;
  UNICODE_STRING string;
  string.Buffer = text.data();
  string.Length = string.MaximumLength = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  return IoGetDeviceObjectPointer(&string, FILE_ALL_ACCESS, &m_file, &m_device);
}

void KvUsbClient::close()
{
  if (m_file != nullptr) {
    ObDereferenceObject(m_file);
    m_file = nullptr;
    m_device = nullptr;
  }
}

NTSTATUS KvUsbClient::send(KvUsbRequest& request)
{
  if (request.irp == nullptr) {
    request.sent = STATUS_INSUFFICIENT_RESOURCES;
    return request.sent;
  }
  IoGetNextIrpStackLocation(request.irp)->FileObject = m_file;
  request.sent = IoCallDriver(m_device, request.irp);
  return request.sent;
}

NTSTATUS KvUsbClient::finish(KvUsbRequest& request, ULONG_PTR* information, int milliseconds)
{
  NTSTATUS status = request.sent;
  if (status == STATUS_PENDING) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000LL * milliseconds;
    if (KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      IoCancelIrp(request.irp);
      timeout.QuadPart = -10000LL * 3000;
      EXPECT_EQ(KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS)
          << "a cancelled request did not end";
      status = STATUS_TIMEOUT;
    } else {
      status = request.ioStatus.Status;
    }
  }
  if (information != nullptr) {
    *information = request.ioStatus.Information;
  }
  return status;
}

NTSTATUS KvUsbClient::wait(KvUsbRequest& request, ULONG_PTR* information, int milliseconds)
{
  return finish(request, information, milliseconds);
}

NTSTATUS KvUsbClient::startControl(KvUsbRequest& request, bool internal, ULONG code, std::vector<UCHAR> input,
                                   ULONG outputLength)
{
  KeInitializeEvent(&request.done, NotificationEvent, FALSE);
  request.ioStatus = {};
  request.input = std::move(input);
  request.buffer.assign(outputLength, 0);
  request.irp = IoBuildDeviceIoControlRequest(code, m_device, request.input.empty() ? nullptr : request.input.data(),
                                              static_cast<ULONG>(request.input.size()), request.buffer.data(),
                                              outputLength, internal ? TRUE : FALSE, &request.done, &request.ioStatus);
  return send(request);
}

NTSTATUS KvUsbClient::startRead(KvUsbRequest& request, ULONG code, ULONG length)
{
  return startControl(request, true, code, {}, length);
}

NTSTATUS KvUsbClient::startFileIo(KvUsbRequest& request, UCHAR major, std::vector<UCHAR> buffer)
{
  KeInitializeEvent(&request.done, NotificationEvent, FALSE);
  request.ioStatus = {};
  request.buffer = std::move(buffer);
  LARGE_INTEGER offset = {};
  request.irp =
      IoBuildSynchronousFsdRequest(major, m_device, request.buffer.data(), static_cast<ULONG>(request.buffer.size()),
                                   &offset, &request.done, &request.ioStatus);
  return send(request);
}

NTSTATUS KvUsbClient::control(bool internal, ULONG code, const void* input, ULONG inputLength, void* output,
                              ULONG outputLength, ULONG_PTR* information, int milliseconds)
{
  KvUsbRequest request;
  KeInitializeEvent(&request.done, NotificationEvent, FALSE);
  request.irp = IoBuildDeviceIoControlRequest(code, m_device, const_cast<void*>(input), inputLength, output,
                                              outputLength, internal ? TRUE : FALSE, &request.done, &request.ioStatus);
  send(request);
  return finish(request, information, milliseconds);
}

NTSTATUS KvUsbClient::read(void* buffer, ULONG length, ULONG_PTR* information, int milliseconds)
{
  KvUsbRequest request;
  KeInitializeEvent(&request.done, NotificationEvent, FALSE);
  LARGE_INTEGER offset = {};
  request.irp =
      IoBuildSynchronousFsdRequest(IRP_MJ_READ, m_device, buffer, length, &offset, &request.done, &request.ioStatus);
  send(request);
  return finish(request, information, milliseconds);
}

NTSTATUS KvUsbClient::write(const void* buffer, ULONG length, ULONG_PTR* information, int milliseconds)
{
  KvUsbRequest request;
  KeInitializeEvent(&request.done, NotificationEvent, FALSE);
  LARGE_INTEGER offset = {};
  request.irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, m_device, const_cast<void*>(buffer), length, &offset,
                                             &request.done, &request.ioStatus);
  send(request);
  return finish(request, information, milliseconds);
}

NTSTATUS KvUsbClient::openStream(ULONG code, ULONG stream, ULONG blockSize, ULONG mode, OpenChannelResult* result)
{
  OpenChannelRequest request = {stream, blockSize, 0, mode};
  OpenChannelResult answer = {};
  ULONG_PTR information = 0;
  std::memcpy(&answer, &request, sizeof(request));
  NTSTATUS status = control(true, code, &request, sizeof(request), &answer, sizeof(answer), &information);
  if (result != nullptr) {
    *result = answer;
  }
  if (status == STATUS_SUCCESS) {
    EXPECT_EQ(information, sizeof(OpenChannelResult)) << "an open answers the 16-byte result";
  }
  return status;
}

void KvUsbPcFixture::SetUp()
{
  KiSetStopHook([this](const KI_STOP& stop) {
    std::lock_guard<std::mutex> guard(m_stopLock);
    m_stops.push_back(stop.Line);
  });
  char folder[] = "/tmp/kvusbpc.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  m_folder = folder;
  m_machine = m_folder + "/pc";
  ASSERT_EQ(CSimPc::Instance().Boot(m_machine), STATUS_SUCCESS);
  ASSERT_EQ(CSimPc::Instance().InstallDriver("kvusb", KVUSB_IMAGE), STATUS_SUCCESS);
  ASSERT_EQ(CSimPc::Instance().RegisterHardwareId(u"USB\\VID_1D4B&PID_3000", u"kvusb", AdapterClass, u"Telvex"),
            STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(setTraceMasks(0xFFFFFFFF, 0xFFFFFFFF));
  kvdbg::DbgClearCapture();
}

void KvUsbPcFixture::TearDown()
{
  m_lineStop = true;
  if (m_lineDriver.joinable()) {
    m_lineDriver.join();
  }
  CSimPc::Instance().Shutdown();
  if (m_model) {
    m_model->DisconnectLine();
  }
  m_glue.reset();
  m_model.reset();
  KiSetStopHook(nullptr);
  for (const std::string& stop : m_stops) {
    ADD_FAILURE() << "stop: " << stop;
  }
  std::error_code ignored;
  std::filesystem::remove_all(m_folder, ignored);
}

bool KvUsbPcFixture::plug(const std::vector<std::string>& options)
{
  std::string error;
  EXPECT_EQ(CSimPc::Instance().PlugAdapter(options, &m_port, &error), STATUS_SUCCESS) << error;
  m_plugged = true;
  return waitForDevice();
}

bool KvUsbPcFixture::plugOnLine(const kvsim::AdapterSettings& settings, kvline::ILineService* line)
{
  m_model = std::make_unique<kvsim::CAdapterModel>(settings);
  if (!m_model->ConnectLine(line)) {
    return false;
  }
  m_lineDriver = std::thread([this] { driveLine(); });
  m_glue = std::make_unique<CUsbDeviceGlue>(*m_model);
  EXPECT_EQ(CSimPc::Instance().PlugUsb(m_glue.get(), &m_port), STATUS_SUCCESS);
  m_plugged = true;
  return waitForDevice();
}

void KvUsbPcFixture::driveLine()
{
  const std::chrono::microseconds interval(4000);
  while (!m_lineStop.load()) {
    if (m_lineHeld.load()) {
      m_lineStopped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    m_lineStopped = false;
    m_model->AdvanceTime(interval);
    bool running = m_model->BChannel(1).Open || m_model->BChannel(2).Open;
    if (!running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Answered: the IN read is posted again, and an HDLC frame the next interval would run dry in has its next
    // fragment in the FIFO. The PC's transfers reach the adapter through the host controller's queue of each pipe,
    // so the transmit fragment an IN fragment clocked may come after the IN read posted again behind it.
    const auto answered = [this] {
      return m_model->PendingTransfers(kvsim::AdapterBInEndpoint) != 0 && !m_model->BChannel(1).FrameRunsDry &&
             !m_model->BChannel(2).FrameRunsDry;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!m_lineStop.load() && std::chrono::steady_clock::now() < end && !answered()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (m_linePause.count() != 0) {
      std::this_thread::sleep_for(m_linePause);
    }
  }
}

bool KvUsbPcFixture::holdLine(bool held)
{
  m_lineStopped = false;
  m_lineHeld = held;
  return !held || kvusbWaitUntil([this] { return m_lineStopped.load(); }, 5000);
}

bool KvUsbPcFixture::waitForDevice()
{
  for (int tries = 0; tries < OpenTries; ++tries) {
    KvUsbClient probe;
    if (probe.open(DeviceName) == STATUS_SUCCESS) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

void KvUsbPcFixture::unplug()
{
  if (m_plugged) {
    CSimPc::Instance().UnplugUsb(m_port);
    m_plugged = false;
  }
}

void KvUsbPcFixture::unplugAndWait()
{
  unplug();
  m_lineStop = true;
  if (m_lineDriver.joinable()) {
    m_lineDriver.join();
  }
  m_lineStop = false;
  ASSERT_TRUE(kvusbWaitUntil(
      [] {
        KvUsbClient probe;
        return probe.open(DeviceName) != STATUS_SUCCESS;
      },
      5000))
      << "the device stayed";
  if (m_model) {
    m_model->DisconnectLine();
  }
  m_glue.reset();
  m_model.reset();
}

std::vector<std::string> KvUsbPcFixture::traced(const std::string& text)
{
  std::vector<std::string> found;
  for (const std::string& line : kvdbg::DbgCapturedTexts()) {
    if (line.compare(0, 6, "kvusb ") == 0 && line.find(text) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

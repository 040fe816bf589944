// A simulated PC in the test process with kvusb installed for the adapter's hardware ID, an adapter plugged, and
// the test as a kernel client of "\Device\Telvex3000_1": requests built as kvcapi builds them, every wait bounded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KvUsbInterface.h"
#include "KvUsbRequest.h"
#include "UsbDeviceGlue.h"
#include "adapter/AdapterModel.h"
#include "line/LineLink.h"
#include "wdm.h"

// A line whose far end sends every B-channel octet straight back, on the channel it came on, inside the adapter's
// call; layer 1 is up as soon as the line is attached, which the line tells on a thread of its own.
class CEchoLine : public kvline::ILineService {
public:
  std::unique_ptr<kvline::ILineLink> Connect(kvline::ILineSink* sink) override;

private:
  class Link;
};

// One open of the device: its file object, as IoGetDeviceObjectPointer gives it.
class KvUsbClient {
public:
  KvUsbClient() = default;
  ~KvUsbClient() { close(); }
  KvUsbClient(const KvUsbClient&) = delete;
  KvUsbClient& operator=(const KvUsbClient&) = delete;

  NTSTATUS open(const std::u16string& name);
  void close();
  bool isOpen() const { return m_file != nullptr; }

  // A device control (internal or not) and its answer; a request that does not end in time is cancelled and
  // answers STATUS_TIMEOUT.
  NTSTATUS control(bool internal, ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                   ULONG_PTR* information = nullptr, int milliseconds = 3000);
  NTSTATUS read(void* buffer, ULONG length, ULONG_PTR* information, int milliseconds = 3000);
  NTSTATUS write(const void* buffer, ULONG length, ULONG_PTR* information, int milliseconds = 3000);
  NTSTATUS openStream(ULONG code, ULONG stream, ULONG blockSize = 0, ULONG mode = 0,
                      OpenChannelResult* result = nullptr);

  // A device control sent without waiting, its input kept by the request.
  NTSTATUS startControl(KvUsbRequest& request, bool internal, ULONG code, std::vector<UCHAR> input, ULONG outputLength);
  // A read code sent without waiting: several of them stay queued, in order.
  NTSTATUS startRead(KvUsbRequest& request, ULONG code, ULONG length);
  // A read or write of the handle (IRP_MJ_READ, IRP_MJ_WRITE) sent without waiting; the request keeps the buffer.
  NTSTATUS startFileIo(KvUsbRequest& request, UCHAR major, std::vector<UCHAR> buffer);
  // The answer of a sent request, as control() gives it.
  NTSTATUS wait(KvUsbRequest& request, ULONG_PTR* information, int milliseconds = 3000);

  PFILE_OBJECT file() const { return m_file; }
  PDEVICE_OBJECT device() const { return m_device; }

private:
  NTSTATUS send(KvUsbRequest& request);
  NTSTATUS finish(KvUsbRequest& request, ULONG_PTR* information, int milliseconds);

  PFILE_OBJECT m_file = nullptr;
  PDEVICE_OBJECT m_device = nullptr;
};

// Octets seed, seed + 7, seed + 14 ...
std::vector<UCHAR> kvusbPattern(size_t length, UCHAR seed);
// Polls the condition every few milliseconds; false when it does not hold in time.
bool kvusbWaitUntil(const std::function<bool()>& condition, int milliseconds);
// Where data begin in what came back; npos when they do not come back whole.
size_t kvusbFindWhole(const std::vector<UCHAR>& received, const std::vector<UCHAR>& data);

// A B-channel's reads on a thread of their own, several queued at a time as kvcapi keeps them, until one fails
// (the channel closes). A transparent read waiting nowhere would lose what arrives meanwhile.
class CBChannelReader {
public:
  // Enough for a reader thread that the machine keeps waiting for a while.
  static constexpr size_t Queued = 16;

  CBChannelReader(KvUsbClient& client, ULONG readCode, ULONG readLength, size_t queued = Queued);
  ~CBChannelReader() { join(); }
  CBChannelReader(const CBChannelReader&) = delete;
  CBChannelReader& operator=(const CBChannelReader&) = delete;

  void join();
  std::vector<std::vector<UCHAR>> reads();
  std::vector<UCHAR> octets();
  NTSTATUS endStatus();

private:
  void run(KvUsbClient& client, ULONG readCode, ULONG readLength, size_t queued);

  std::mutex m_lock;
  std::vector<std::vector<UCHAR>> m_reads;
  NTSTATUS m_endStatus = STATUS_PENDING;
  std::atomic<bool> m_posted{false};
  std::thread m_thread;
};

class KvUsbPcFixture : public ::testing::Test {
protected:
  static constexpr const char16_t* DeviceName = u"\\Device\\Telvex3000_1";

  void SetUp() override;
  void TearDown() override;

  // Plugs an adapter with the options of `simpc plug adapter`; true once its device can be opened.
  bool plug(const std::vector<std::string>& options = {});
  // Plugs an adapter of these settings on a line to the echo far end; true once its device can be opened. Its
  // clock runs in step with the PC: each line interval starts once the PC has answered the last one's B-channel
  // fragment and has fed an HDLC frame the interval would otherwise cut, so that a loaded machine does not starve
  // the adapter's FIFO.
  bool plugOnEchoLine(const kvsim::AdapterSettings& settings) { return plugOnLine(settings, &m_echoLine); }
  // The same on any line; the line outlives the adapter.
  bool plugOnLine(const kvsim::AdapterSettings& settings, kvline::ILineService* line);
  kvsim::CAdapterModel* model() { return m_model.get(); }
  // The line of plugOnLine stops between two intervals (nothing comes from it, fragments the test injects still
  // do) until it is released; false when it did not stop in time.
  bool holdLine(bool held);
  void unplug();
  // Unplugs the adapter of plugOnLine, waits until its device is gone and drops the adapter, so that another can be
  // plugged.
  void unplugAndWait();
  // The lines kvusb printed (without their prefix and stamp) that contain text.
  static std::vector<std::string> traced(const std::string& text);

  std::string m_folder;
  std::string m_machine;
  ULONG m_port = 0;
  bool m_plugged = false;
  bool waitForDevice();
  void driveLine();
  CEchoLine m_echoLine;
  std::atomic<bool> m_lineStop{false};
  std::atomic<bool> m_lineHeld{false};
  std::atomic<bool> m_lineStopped{false};
  // The rest between two line intervals: half of one keeps the line at most at twice its rate; none runs it as
  // fast as the PC answers.
  std::chrono::microseconds m_linePause{2000};
  std::thread m_lineDriver;
  std::unique_ptr<kvsim::CAdapterModel> m_model;
  std::unique_ptr<CUsbDeviceGlue> m_glue;
  std::mutex m_stopLock;
  std::vector<std::string> m_stops;
};

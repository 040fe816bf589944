// A simulated PC in the test process with kvusb installed for the adapter's hardware ID, an adapter plugged, and
// the test as a kernel client of "\Device\Telvex3000_1": requests built as kvcapi builds them, every wait bounded.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "KvUsbInterface.h"
#include "wdm.h"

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
  NTSTATUS control(bool internal, ULONG code, const void* input, ULONG inputLength, void* output,
                   ULONG outputLength, ULONG_PTR* information = nullptr, int milliseconds = 3000);
  NTSTATUS read(void* buffer, ULONG length, ULONG_PTR* information, int milliseconds = 3000);
  NTSTATUS write(const void* buffer, ULONG length, ULONG_PTR* information, int milliseconds = 3000);
  NTSTATUS openStream(ULONG code, ULONG stream, ULONG blockSize = 0, ULONG mode = 0,
                      OpenChannelResult* result = nullptr);

  PFILE_OBJECT file() const { return m_file; }
  PDEVICE_OBJECT device() const { return m_device; }

private:
  NTSTATUS finish(PIRP irp, KEVENT* done, IO_STATUS_BLOCK* ioStatus, ULONG_PTR* information, int milliseconds);

  PFILE_OBJECT m_file = nullptr;
  PDEVICE_OBJECT m_device = nullptr;
};

class KvUsbPcFixture : public ::testing::Test {
protected:
  static constexpr const char16_t* DeviceName = u"\\Device\\Telvex3000_1";

  void SetUp() override;
  void TearDown() override;

  // Plugs an adapter with the options of `simpc plug adapter`; true once its device can be opened.
  bool plug(const std::vector<std::string>& options = {});
  void unplug();
  // The lines kvusb printed (without their prefix and stamp) that contain text.
  static std::vector<std::string> traced(const std::string& text);

  std::string m_folder;
  std::string m_machine;
  ULONG m_port = 0;
  bool m_plugged = false;
  std::mutex m_stopLock;
  std::vector<std::string> m_stops;
};

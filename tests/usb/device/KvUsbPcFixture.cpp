#include "KvUsbPcFixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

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

NTSTATUS KvUsbClient::finish(PIRP irp, KEVENT* done, IO_STATUS_BLOCK* ioStatus, ULONG_PTR* information,
                             int milliseconds)
{
  if (irp == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IoGetNextIrpStackLocation(irp)->FileObject = m_file;
  NTSTATUS status = IoCallDriver(m_device, irp);
  if (status == STATUS_PENDING) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000LL * milliseconds;
    if (KeWaitForSingleObject(done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      IoCancelIrp(irp);
      timeout.QuadPart = -10000LL * 3000;
      EXPECT_EQ(KeWaitForSingleObject(done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS)
          << "a cancelled request did not end";
      if (information != nullptr) {
        *information = ioStatus->Information;
      }
      return STATUS_TIMEOUT;
    }
    status = ioStatus->Status;
  }
  if (information != nullptr) {
    *information = ioStatus->Information;
  }
  return status;
}

NTSTATUS KvUsbClient::control(bool internal, ULONG code, const void* input, ULONG inputLength, void* output,
                              ULONG outputLength, ULONG_PTR* information, int milliseconds)
{
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus = {};
  PIRP irp = IoBuildDeviceIoControlRequest(code, m_device, const_cast<void*>(input), inputLength, output,
                                           outputLength, internal ? TRUE : FALSE, &done, &ioStatus);
  return finish(irp, &done, &ioStatus, information, milliseconds);
}

NTSTATUS KvUsbClient::read(void* buffer, ULONG length, ULONG_PTR* information, int milliseconds)
{
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus = {};
  LARGE_INTEGER offset = {};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, m_device, buffer, length, &offset, &done, &ioStatus);
  return finish(irp, &done, &ioStatus, information, milliseconds);
}

NTSTATUS KvUsbClient::write(const void* buffer, ULONG length, ULONG_PTR* information, int milliseconds)
{
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus = {};
  LARGE_INTEGER offset = {};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, m_device, const_cast<void*>(buffer), length, &offset, &done,
                                          &ioStatus);
  return finish(irp, &done, &ioStatus, information, milliseconds);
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
  CSimPc::Instance().Shutdown();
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

// libFuzzer target of kvusb's channel interface on a simulated PC with one adapter: each input is a run of
// requests on one open of the device (device controls from user mode and internal ones, with any code, length
// and content, reads and writes), then the handle is closed. Every request must end exactly once within its
// bound, the kernel's verifier must not stop the PC, and kvusb must unload without a leak at the end.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KvUsbInterface.h"
#include "KvUsbRequest.h"
#include "SimPc.h"
#include "ke_control.h"
#include "pnp_internal.h"
#include "wdm.h"

namespace {

constexpr GUID AdapterClass = {0x4B565530, 0x1A2B, 0x4C3D, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr ULONG MaxOperations = 16;
constexpr ULONG MaxBuffer = 600;
constexpr LONGLONG EndMilliseconds = 10000;

const ULONG g_codes[] = {
    IOCTL_KV_OPEN_CHANNEL,   IOCTL_KV_CLOSE_CHANNEL,     IOCTL_KV_WRITE,           IOCTL_KV_READ,
    IOCTL_KV_RESET_ADAPTER,  IOCTL_KV_GET_SERIAL_NUMBER, IOCTL_KV_GET_MSN,         IOCTL_KV_GET_DEVICE_NAME,
    IOCTL_KV_GET_PROPERTIES, IOCTL_KV_B1_OPEN,           IOCTL_KV_B1_CLOSE,        IOCTL_KV_B1_WRITE,
    IOCTL_KV_B1_READ,        IOCTL_KV_B2_OPEN,           IOCTL_KV_B2_CLOSE,        IOCTL_KV_B2_WRITE,
    IOCTL_KV_B2_READ,        IOCTL_KV_DCH_OPEN,          IOCTL_KV_DCH_CLOSE,       IOCTL_KV_DCH_WRITE,
    IOCTL_KV_DCH_READ,       IOCTL_KV_GET_TRACE_MASKS,   IOCTL_KV_SET_TRACE_MASKS,
};

enum OperationKind : UCHAR { UserControl, InternalControl, Read, Write, KindCount };

std::string g_folder;
ULONG g_port = 0;

void stopHook(const KI_STOP& stop)
{
  fprintf(stderr, "kvusb channel fuzz: the PC stopped: %s\n", stop.Line.c_str());
  abort();
}

void shutdownPc()
{
  // The adapter goes first, then the PC: the unload checks every pool block, IRP, timer and thread kvusb left, and
  // a leak stops the PC.
  CSimPc::Instance().UnplugUsb(g_port);
  CSimPc::Instance().Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
}

bool bootPc()
{
  KiSetStopHook(stopHook);
  char folder[] = "/tmp/kvusbfuzz.XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    return false;
  }
  g_folder = folder;
  std::string error;
  if (CSimPc::Instance().Boot(g_folder + "/pc") != STATUS_SUCCESS ||
      CSimPc::Instance().InstallDriver("kvusb", KVUSB_IMAGE) != STATUS_SUCCESS ||
      CSimPc::Instance().RegisterHardwareId(u"USB\\VID_1D4B&PID_3000", u"kvusb", AdapterClass, u"Telvex") !=
          STATUS_SUCCESS ||
      CSimPc::Instance().PlugAdapter({}, &g_port, &error) != STATUS_SUCCESS) {
    fprintf(stderr, "kvusb channel fuzz: no PC with an adapter: %s\n", error.c_str());
    return false;
  }
  atexit(shutdownPc);
  return true;
}

NTSTATUS openDevice(PFILE_OBJECT* file, PDEVICE_OBJECT* device)
{
  std::u16string name = u"\\Device\\Telvex3000_1";
  UNICODE_STRING string;
  string.Buffer = name.data();
  string.Length = string.MaximumLength = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (int tries = 0; tries < 500 && status != STATUS_SUCCESS; ++tries) {
    status = IoGetDeviceObjectPointer(&string, FILE_ALL_ACCESS, file, device);
    if (status != STATUS_SUCCESS) {
      usleep(10000);
    }
  }
  return status;
}

// Reads the input as a run of operations: kind, code choice (past the table: four raw code bytes follow), input
// and output lengths, then the input bytes.
class InputReader {
public:
  InputReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool more() const { return m_position < m_size; }
  UCHAR byte() { return m_position < m_size ? m_data[m_position++] : 0; }
  ULONG length() { return (byte() | (byte() << 8)) % (MaxBuffer + 1); }
  ULONG code()
  {
    UCHAR choice = byte();
    if (choice < sizeof(g_codes) / sizeof(g_codes[0])) {
      return g_codes[choice];
    }
    return byte() | (byte() << 8) | (byte() << 16) | (static_cast<ULONG>(byte()) << 24);
  }

private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_position = 0;
};

void send(PDEVICE_OBJECT device, PFILE_OBJECT file, KvUsbRequest& request)
{
  if (request.irp == nullptr) {
    request.sent = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  IoGetNextIrpStackLocation(request.irp)->FileObject = file;
  request.sent = IoCallDriver(device, request.irp);
}

void build(InputReader& input, PDEVICE_OBJECT device, KvUsbRequest& request)
{
  KeInitializeEvent(&request.done, NotificationEvent, FALSE);
  UCHAR kind = input.byte() % KindCount;
  ULONG code = kind == UserControl || kind == InternalControl ? input.code() : 0;
  ULONG inputLength = input.length();
  ULONG outputLength = kind == UserControl || kind == InternalControl ? input.length() : 0;
  request.buffer.assign(std::max(inputLength, outputLength) + 1, 0);
  for (ULONG i = 0; i < inputLength; ++i) {
    request.buffer[i] = input.byte();
  }
  PVOID buffer = request.buffer.data();
  LARGE_INTEGER offset = {};
  switch (kind) {
  case Read:
  case Write:
    request.irp = IoBuildSynchronousFsdRequest(kind == Read ? IRP_MJ_READ : IRP_MJ_WRITE, device, buffer, inputLength,
                                               &offset, &request.done, &request.ioStatus);
    break;
  default:
    request.irp = IoBuildDeviceIoControlRequest(
        code, device, inputLength != 0 ? buffer : nullptr, inputLength, outputLength != 0 ? buffer : nullptr,
        outputLength, kind == InternalControl ? TRUE : FALSE, &request.done, &request.ioStatus);
    if (request.irp != nullptr && kind == UserControl) {
      request.irp->RequestorMode = UserMode;
    }
    break;
  }
}

// Each request ends once: what still waits after the close must have been ended by it, within the bound.
void awaitEnd(KvUsbRequest& request)
{
  if (request.sent != STATUS_PENDING) {
    return;
  }
  LARGE_INTEGER timeout;
  timeout.QuadPart = -10000LL * EndMilliseconds;
  if (KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
    fprintf(stderr, "kvusb channel fuzz: a request did not end after its file was closed\n");
    abort();
  }
}

void resetTraceMasks(PDEVICE_OBJECT device, PFILE_OBJECT file)
{
  KVUSB_TRACE_MASKS masks = {0, 0};
  KvUsbRequest request;
  KeInitializeEvent(&request.done, NotificationEvent, FALSE);
  request.irp = IoBuildDeviceIoControlRequest(IOCTL_KV_SET_TRACE_MASKS, device, &masks, sizeof(masks), nullptr, 0,
                                              FALSE, &request.done, &request.ioStatus);
  send(device, file, request);
  awaitEnd(request);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool booted = bootPc();
  if (!booted) {
    abort();
  }
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  if (openDevice(&file, &device) != STATUS_SUCCESS) {
    fprintf(stderr, "kvusb channel fuzz: the device cannot be opened\n");
    abort();
  }
  InputReader input(data, size);
  std::vector<std::unique_ptr<KvUsbRequest>> requests;
  while (input.more() && requests.size() < MaxOperations) {
    requests.push_back(std::make_unique<KvUsbRequest>());
    build(input, device, *requests.back());
    send(device, file, *requests.back());
  }
  resetTraceMasks(device, file);
  // The close of the last reference sends CLEANUP and CLOSE, which end what the file still has waiting.
  ObDereferenceObject(file);
  for (auto& request : requests) {
    awaitEnd(*request);
  }
  return 0;
}

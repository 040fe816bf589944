// libFuzzer target of \\.\CAPI201 as programs reach it: each input is a run of
// requests of one process on one open (device controls of any code, length and
// content, registers, writes of CAPI messages with any lengths and ApplIDs,
// DATA_B3_REQs whose lengths lie, reads of any length), then the handle is
// closed and the process ends. Every request ends once, the kernel's verifier
// never stops, no answer holds more than its message (a DATA_B3_IND with its
// data and without a kernel address) and nothing is written past what a request
// reports; at the end the engine unloads with no pool block left.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "CapiDeviceIo.h"
#include "CapiMessage.h"
#include "EngineDoubles.h"
#include "KDebugTrace.h"
#include "KDriverBase.h"
#include "KvcapiRootDevice.h"
#include "io_user.h"
#include "ke_control.h"
#include "ldr_loader.h"
#include "pnp_manager.h"

namespace {

constexpr const char* Image = "kvcapifuzz";
constexpr ULONG MaxOperations = 24;
constexpr ULONG MaxBuffer = 2200;
constexpr UCHAR Canary = 0xCD;
constexpr int EndMilliseconds = 10000;
constexpr ULONG DataB3Header = sizeof(dataB3Header64);

const ULONG g_codes[] = {
    IOCTL_CAPI_REGISTER,         IOCTL_CAPI_RELEASE,         IOCTL_CAPI_PUT_MESSAGE,       IOCTL_CAPI_GET_MESSAGE,
    IOCTL_CAPI_GET_MANUFACTURER, IOCTL_CAPI_GET_VERSION,     IOCTL_CAPI_GET_SERIAL_NUMBER, IOCTL_CAPI_GET_PROFILE,
    IOCTL_CAPI_SET_TRACE_MASKS,  IOCTL_CAPI_GET_TRACE_MASKS,
};

// Requests of one run: a register with sound numbers, a message of the
// registered application, any device control, any write, a read.
enum OperationKind : UCHAR { Register, OwnMessage, Control, Write, Read, KindCount };

[[noreturn]] void fail(const char* what)
{
  fprintf(stderr, "capi device fuzz: %s\n", what);
  abort();
}

// One request: the caller's buffer with a canary behind what it may receive,
// and how it ended.
struct Request {
  OperationKind kind = Control;
  std::vector<UCHAR> input;
  std::vector<UCHAR> output;
  ULONG outputLength = 0;
  std::atomic<int> ends{0};
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
};

VOID requestEnded(PVOID context, NTSTATUS status, ULONG_PTR information)
{
  auto* request = static_cast<Request*>(context);
  request->status = status;
  request->information = information;
  request->ends.fetch_add(1);
}

void awaitEnd(const Request& request)
{
  for (int waited = 0; request.ends.load() == 0; ++waited) {
    if (waited == EndMilliseconds) {
      fail("a request did not end after its handle was closed");
    }
    usleep(1000);
  }
}

USHORT word(const UCHAR* bytes)
{
  return static_cast<USHORT>(bytes[0] | bytes[1] << 8);
}

// What a program may see of an ended request.
void check(const Request& request)
{
  if (request.ends.load() != 1) {
    fail("a request did not end exactly once");
  }
  if (request.information > request.outputLength) {
    fail("a request reports more than its buffer holds");
  }
  for (size_t index = request.information; index < request.output.size(); ++index) {
    if (request.output[index] != Canary) {
      fail("a request wrote past what it reports");
    }
  }
  if (request.kind != Read || !NT_SUCCESS(request.status)) {
    return;
  }
  const UCHAR* message = request.output.data();
  if (request.information < CAPI_MESSAGE_HEADER_SIZE) {
    fail("a read ended with less than a message header");
  }
  ULONG expected = word(message + CAPI_OFFSET_TOTAL_LENGTH);
  if (word(message + CAPI_OFFSET_COMMAND) == CapiDataB3Ind) {
    const auto* header = reinterpret_cast<const dataB3Header64*>(message);
    if (request.information < DataB3Header || header->data != 0) {
      fail("a DATA_B3_IND without its header or with a kernel address");
    }
    expected += header->dataLength;
  }
  if (request.information != expected) {
    fail("a read holds more or less than its message");
  }
}

class InputReader {
public:
  InputReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool more() const { return m_position < m_size; }
  UCHAR byte() { return m_position < m_size ? m_data[m_position++] : 0; }
  USHORT word() { return static_cast<USHORT>(byte() | byte() << 8); }
  ULONG length() { return word() % (MaxBuffer + 1); }
  ULONG code()
  {
    UCHAR choice = byte();
    if (choice < sizeof(g_codes) / sizeof(g_codes[0])) {
      return g_codes[choice];
    }
    return word() | static_cast<ULONG>(word()) << 16;
  }
  std::vector<UCHAR> bytes(ULONG count)
  {
    std::vector<UCHAR> result(count);
    for (UCHAR& value : result) {
      value = byte();
    }
    return result;
  }

private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_position = 0;
};

PKV_DEVNODE g_devnode = nullptr;
PDRIVER_OBJECT g_driver = nullptr;

void unloadEngine()
{
  KvPnpRemoveAll();
  if (g_driver != nullptr && KvUnloadDriver(g_driver) != STATUS_SUCCESS) {
    fail("the engine does not unload");
  }
  if (!KiPoolQueryModule(Image).empty()) {
    fail("pool blocks left at unload");
  }
}

bool loadEngine()
{
  KiSetStopHook([](const KI_STOP& stop) {
    fprintf(stderr, "capi device fuzz: the kernel stopped: %s\n", stop.Line.c_str());
    abort();
  });
  if (KvCreateDriver(u"kvcapi", DriverEntry, &g_driver) != STATUS_SUCCESS) {
    return false;
  }
  // Traces off: the run is about what callers get, and every line would cost.
  commonMask = 0;
  driverMask = 0;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  g_devnode = KvPnpCreateDevnode(kvcapiRootDevice(), &status);
  atexit(unloadEngine);
  return g_devnode != nullptr && status == STATUS_SUCCESS;
}

void send(PKV_PROCESS process, HANDLE handle, InputReader& input, Request& request, USHORT applId)
{
  request.kind = static_cast<OperationKind>(input.byte() % KindCount);
  ULONG code = IOCTL_CAPI_PUT_MESSAGE;
  switch (request.kind) {
  case Register: {
    code = IOCTL_CAPI_REGISTER;
    capiRegisterParams params = {1024, static_cast<USHORT>(input.byte() % 3), static_cast<USHORT>(input.byte() % 14),
                                 static_cast<USHORT>(input.word() % 2100)};
    request.input.assign(reinterpret_cast<UCHAR*>(&params), reinterpret_cast<UCHAR*>(&params) + sizeof(params));
    request.outputLength = sizeof(ULONG);
    break;
  }
  case OwnMessage:
    request.input = input.bytes(input.length());
    if (request.input.size() >= CAPI_MESSAGE_HEADER_SIZE) {
      request.input[CAPI_OFFSET_APPL_ID] = static_cast<UCHAR>(applId);
      request.input[CAPI_OFFSET_APPL_ID + 1] = static_cast<UCHAR>(applId >> 8);
    }
    break;
  case Control:
    code = input.code();
    request.input = input.bytes(input.length());
    request.outputLength = input.length();
    break;
  case Write:
    request.input = input.bytes(input.length());
    break;
  case Read:
    request.outputLength = input.length();
    break;
  default:
    break;
  }
  request.output.assign(request.outputLength + 16, Canary);
  const UCHAR* in = request.input.empty() ? nullptr : request.input.data();
  const ULONG inLength = static_cast<ULONG>(request.input.size());
  if (request.kind == Read) {
    KvIoUserRead(process, handle, request.output.data(), request.outputLength, nullptr, 1, requestEnded, &request);
  } else if (request.kind == Write || (request.kind == OwnMessage && (input.byte() & 1) != 0)) {
    KvIoUserWrite(process, handle, in, inLength, nullptr, 1, requestEnded, &request);
  } else {
    KvIoUserDeviceIoControl(process, handle, code, in, inLength, request.output.data(), request.outputLength, 1,
                            requestEnded, &request);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool loaded = loadEngine();
  if (!loaded) {
    fail("the engine did not start on its root device");
  }
  InputReader input(data, size);
  PKV_PROCESS process = KvIoCreateProcess(4242, (input.byte() & 1) != 0);
  if (process == nullptr) {
    fail("no process record");
  }
  static const char16_t path[] = u"\\\\.\\CAPI201";
  HANDLE handle = nullptr;
  if (KvIoUserCreateFile(process, path, sizeof(path) / sizeof(path[0]) - 1, GENERIC_READ | GENERIC_WRITE, 0, &handle) !=
      STATUS_SUCCESS) {
    fail("\\\\.\\CAPI201 cannot be opened");
  }
  std::vector<std::unique_ptr<Request>> requests;
  USHORT applId = 0;
  while (input.more() && requests.size() < MaxOperations) {
    requests.push_back(std::make_unique<Request>());
    Request& request = *requests.back();
    send(process, handle, input, request, applId);
    if (request.kind == Register && request.ends.load() == 1 && NT_SUCCESS(request.status) &&
        request.information == sizeof(ULONG)) {
      applId = word(request.output.data());
    }
  }
  // The close ends what the open still has waiting (the reads with
  // STATUS_CANCELLED) once the worker has released its application.
  KvIoUserClose(process, handle);
  for (const auto& request : requests) {
    awaitEnd(*request);
    check(*request);
  }
  KvIoTerminateProcess(process);
  return 0;
}

// A Win32 program that drives the stand-in of NDISWAN and the TAPI proxy on the PC that KV_MACHINE names, through
// "\\.\NdisWanStandIn". One request a run; it prints the answer and ends with 0 when the request did what it asks:
//   standin_ctl caps                        the capabilities: "lines 2 version 30000 ids 1 2 probe 312 window 6"
//   standin_ctl listen [LINES]              one SAP for each line, or for the first LINES
//   standin_ctl unlisten                    every SAP deregistered
//   standin_ctl answer accept|reject|atonce how incoming calls are answered
//   standin_ctl call NUMBER                 a call, up when it ends with 0
//   standin_ctl send SEED COUNT MIN MAX     COUNT packets of MIN to MAX bytes of the seed's pattern
//   standin_ctl verify SEED COUNT MIN MAX   waits until COUNT packets were received, and checks every byte
//   standin_ctl close                       the connected call closed, the client's idle VCs deleted
//   standin_ctl log                         the callbacks so far
//   standin_ctl wait TEXT [COUNT]           until COUNT callbacks (1) starting with TEXT are recorded
//   standin_ctl masks COMMON ISDN           kvmpa's trace masks, set through its own "\\.\NdisControlInterface"
//   standin_ctl capimasks COMMON CAPI       kvcapi's trace masks, set through "\\.\CAPI201"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <windows.h>

#include "CapiDeviceIo.h"
#include "StandInControl.h"

namespace {

HANDLE g_Device = INVALID_HANDLE_VALUE;
// kvmpa's control code that sets its two trace masks.
constexpr DWORD kKvmpaSetTraceMasks = 0x06660004;

bool Request(DWORD Code, const void* In, DWORD InLength, void* Out, DWORD OutLength, DWORD* Bytes)
{
  return DeviceIoControl(g_Device, Code, const_cast<void*>(In), InLength, Out, OutLength, Bytes, nullptr) != FALSE;
}

int Fail(const char* What)
{
  fprintf(stderr, "standin_ctl: %s failed (error %u)\n", What, (unsigned)GetLastError());
  return 1;
}

std::string Log()
{
  std::vector<char> Text(1 << 16);
  DWORD Bytes = 0;
  if (!Request(IOCTL_STANDIN_LOG, nullptr, 0, Text.data(), (DWORD)Text.size(), &Bytes)) {
    return "";
  }
  return std::string(Text.data(), Bytes);
}

STANDIN_SEND SendArguments(char** Arguments)
{
  return {(ULONG)strtoul(Arguments[0], nullptr, 0), (ULONG)strtoul(Arguments[1], nullptr, 0),
          (ULONG)strtoul(Arguments[2], nullptr, 0), (ULONG)strtoul(Arguments[3], nullptr, 0)};
}

int Caps()
{
  STANDIN_CAPS Caps = {};
  DWORD Bytes = 0;
  if (!Request(IOCTL_STANDIN_CAPS, nullptr, 0, &Caps, sizeof(Caps), &Bytes)) {
    return Fail("caps");
  }
  if (!Caps.Bound) {
    printf("not bound\n");
    return 1;
  }
  printf("lines %u version %X ids %u %u probe %u address %X frame %u window %u\n", (unsigned)Caps.Lines,
         (unsigned)Caps.CoTapiVersion, (unsigned)Caps.PermanentLineIds[0], (unsigned)Caps.PermanentLineIds[1],
         (unsigned)Caps.LineProbeNeeded, (unsigned)Caps.AddressCapsStatus, (unsigned)Caps.MaxFrameSize,
         (unsigned)Caps.MaxSendWindow);
  return Caps.CmCapsStatus == 0 && Caps.AddressCapsStatus == 0 ? 0 : 1;
}

// A request answered with one NDIS status: "listen 0".
int StatusRequest(DWORD Code, const char* Name, const char* Input)
{
  ULONG Status = 1;
  ULONG Value = Input != nullptr ? (ULONG)strtoul(Input, nullptr, 0) : 0;
  DWORD Bytes = 0;
  if (!Request(Code, Input != nullptr ? &Value : nullptr, Input != nullptr ? sizeof(Value) : 0, &Status, sizeof(Status),
               &Bytes)) {
    return Fail(Name);
  }
  printf("%s %X\n", Name, (unsigned)Status);
  return Status == 0 ? 0 : 1;
}

int Answer(const std::string& Mode)
{
  ULONG Value = Mode == "accept" ? StandInAnswerAccept : Mode == "reject" ? StandInAnswerReject : StandInAnswerAtOnce;
  if (Mode != "accept" && Mode != "reject" && Mode != "atonce") {
    fprintf(stderr, "standin_ctl: no answer mode %s\n", Mode.c_str());
    return 2;
  }
  DWORD Bytes = 0;
  return Request(IOCTL_STANDIN_ANSWER_MODE, &Value, sizeof(Value), nullptr, 0, &Bytes) ? 0 : Fail("answer");
}

int Call(const char* Number)
{
  STANDIN_CALL Call = {};
  snprintf(Call.Number, sizeof(Call.Number), "%s", Number);
  STANDIN_CALL_RESULT Result = {};
  DWORD Bytes = 0;
  if (!Request(IOCTL_STANDIN_CALL, &Call, sizeof(Call), &Result, sizeof(Result), &Bytes)) {
    return Fail("call");
  }
  printf("call %X complete %X link %X media %u\n", (unsigned)Result.MakeCall, (unsigned)Result.Completion,
         (unsigned)Result.LinkInfo, (unsigned)Result.MediaConnectStatus);
  return Result.Completion == 0 && Result.LinkInfo == 0 ? 0 : 1;
}

int Send(const STANDIN_SEND& Send)
{
  STANDIN_SEND_RESULT Result = {};
  DWORD Bytes = 0;
  if (!Request(IOCTL_STANDIN_SEND, &Send, sizeof(Send), &Result, sizeof(Result), &Bytes)) {
    return Fail("send");
  }
  printf("sent %u ok %u failed %u outstanding %u\n", (unsigned)Result.Sent, (unsigned)Result.Succeeded,
         (unsigned)Result.Failed, (unsigned)Result.Outstanding);
  return Result.Sent == Send.Count && Result.Succeeded == Send.Count ? 0 : 1;
}

// What the peer's pattern should have brought, packet by packet, in order; waits a bounded time for the last.
int Verify(const STANDIN_SEND& Sent)
{
  std::vector<UCHAR> Packet(4096);
  for (ULONG Index = 0; Index < Sent.Count; Index++) {
    DWORD Bytes = 0;
    int Waited = 0;
    ULONG At = Index;
    while (!Request(IOCTL_STANDIN_RECEIVED, &At, sizeof(At), Packet.data(), (DWORD)Packet.size(), &Bytes)) {
      if (Waited >= 30000) {
        printf("received %u of %u\n", (unsigned)Index, (unsigned)Sent.Count);
        return 1;
      }
      Sleep(20);
      Waited += 20;
      At = Index;
    }
    const ULONG Length = StandInPacketLength(Sent, Index);
    if (Bytes != Length) {
      printf("packet %u has %u bytes, not %u\n", (unsigned)Index, (unsigned)Bytes, (unsigned)Length);
      return 1;
    }
    for (ULONG Offset = 0; Offset < Length; Offset++) {
      if (Packet[Offset] != StandInPatternByte(Sent.Seed, Index, Offset)) {
        printf("packet %u differs at byte %u\n", (unsigned)Index, (unsigned)Offset);
        return 1;
      }
    }
  }
  ULONG Next = Sent.Count;
  DWORD Bytes = 0;
  if (Request(IOCTL_STANDIN_RECEIVED, &Next, sizeof(Next), Packet.data(), (DWORD)Packet.size(), &Bytes)) {
    printf("more than %u packets received\n", (unsigned)Sent.Count);
    return 1;
  }
  printf("verified %u\n", (unsigned)Sent.Count);
  return 0;
}

int Close()
{
  STANDIN_CLOSE_RESULT Result = {};
  DWORD Bytes = 0;
  if (!Request(IOCTL_STANDIN_CLOSE, nullptr, 0, &Result, sizeof(Result), &Bytes)) {
    return Fail("close");
  }
  printf("close %X complete %X deleted %u\n", (unsigned)Result.Close, (unsigned)Result.Completion,
         (unsigned)Result.DeletedVcs);
  return 0;
}

// Recorded lines "TEXT @irql" or "TEXT ... @irql", waited for a bounded time.
int Wait(const std::string& Text, int Count)
{
  for (int Waited = 0;; Waited += 20) {
    const std::string Lines = "\n" + Log();
    int Found = 0;
    for (size_t At = Lines.find("\n" + Text); At != std::string::npos; At = Lines.find("\n" + Text, At + 1)) {
      Found++;
    }
    if (Found >= Count) {
      return 0;
    }
    if (Waited >= 30000) {
      printf("no \"%s\" in:\n%s", Text.c_str(), Lines.c_str() + 1);
      return 1;
    }
    Sleep(20);
  }
}

// Two trace masks {common, the driver's own} set through a driver's device.
int Masks(const char* Device, DWORD SetTraceMasks, char** Arguments)
{
  HANDLE Driver =
      CreateFileA(Device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Driver == INVALID_HANDLE_VALUE) {
    return Fail("open of the driver's device");
  }
  DWORD Masks[2] = {(DWORD)strtoul(Arguments[0], nullptr, 0), (DWORD)strtoul(Arguments[1], nullptr, 0)};
  DWORD Bytes = 0;
  const BOOL Set = DeviceIoControl(Driver, SetTraceMasks, Masks, sizeof(Masks), nullptr, 0, &Bytes, nullptr);
  CloseHandle(Driver);
  return Set ? 0 : Fail("masks");
}

} // namespace

int main(int argc, char** argv)
{
  if (argc < 2) {
    fprintf(stderr, "usage: standin_ctl caps|listen|answer|call|send|verify|close|log|wait ...\n");
    return 2;
  }
  g_Device = CreateFileA("\\\\.\\NdisWanStandIn", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (g_Device == INVALID_HANDLE_VALUE) {
    return Fail("open");
  }
  const std::string Command = argv[1];
  int Result = 2;
  if (Command == "masks" && argc == 4) {
    Result = Masks("\\\\.\\NdisControlInterface", kKvmpaSetTraceMasks, argv + 2);
  } else if (Command == "capimasks" && argc == 4) {
    Result = Masks("\\\\.\\CAPI201", IOCTL_CAPI_SET_TRACE_MASKS, argv + 2);
  } else if (Command == "caps") {
    Result = Caps();
  } else if (Command == "listen" || Command == "unlisten") {
    Result = StatusRequest(Command == "listen" ? IOCTL_STANDIN_LISTEN : IOCTL_STANDIN_UNLISTEN, Command.c_str(),
                           argc >= 3 ? argv[2] : nullptr);
  } else if (Command == "answer" && argc == 3) {
    Result = Answer(argv[2]);
  } else if (Command == "call" && argc == 3) {
    Result = Call(argv[2]);
  } else if (Command == "send" && argc == 6) {
    Result = Send(SendArguments(argv + 2));
  } else if (Command == "verify" && argc == 6) {
    Result = Verify(SendArguments(argv + 2));
  } else if (Command == "close") {
    Result = Close();
  } else if (Command == "log") {
    printf("%s", Log().c_str());
    Result = 0;
  } else if (Command == "wait" && argc >= 3) {
    Result = Wait(argv[2], argc >= 4 ? atoi(argv[3]) : 1);
  } else {
    fprintf(stderr, "standin_ctl: unknown request %s\n", Command.c_str());
  }
  CloseHandle(g_Device);
  return Result;
}

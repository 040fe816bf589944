// The control socket of a running simulated PC and its client: one request line, answered with text lines and a
// last line "ok" or "error: <reason>".
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <sstream>
#include <thread>

#include "ServiceManager.h"
#include "SimPc.h"
#include "SimPcProfile.h"
#include "SimPcStartup.h"
#include "pnp_internal.h"
#include "win/winerror.h"
#include "win/winsvcdefs.h"

namespace {

// How long a restart that ExitWindowsEx asked for waits for the asking process to end.
constexpr auto kRestartWait = std::chrono::seconds(5);

// Lock guards these fields, shared by the accept thread, the thread in SimPcWaitForStop and the
// callers that report on processes. Whoever changes something the waiter looks at also signals
// Stopped.
struct CONTROL {
  std::mutex Lock;
  std::condition_variable Stopped;
  bool StopRequested = false;
  // The restart command sets this together with StopRequested; an ended process or a passed
  // deadline sets this one alone, so the waiter tests both.
  bool RestartRequested = false;
  // The process whose end starts the restart it asked for, and the latest moment of that restart.
  ULONG RestartAfterProcess = 0;
  // Means something only while RestartAfterProcess is not 0.
  std::chrono::steady_clock::time_point RestartDeadline;
  int Listener = -1;
  std::thread Acceptor;
};

CONTROL& Control()
{
  // Never deleted, so the lock outlives static destruction, and no std::thread that is still
  // joinable gets destroyed, which would terminate the process.
  static auto* Instance = new CONTROL;
  return *Instance;
}

// A request is one short line; anything longer is not one of ours.
constexpr size_t MaximumRequest = 4096;

bool SocketAddress(const std::string& Path, sockaddr_un* Address)
{
  memset(Address, 0, sizeof(*Address));
  Address->sun_family = AF_UNIX;
  // The terminating NUL must fit too: with the 108 bytes Linux gives sun_path, the longest path is
  // 107 characters.
  if (Path.size() >= sizeof(Address->sun_path)) {
    return false;
  }
  memcpy(Address->sun_path, Path.c_str(), Path.size() + 1);
  return true;
}

// Splits at white space without any quoting, so a path with a space counts as two arguments. A
// blank line gives an empty list.
std::vector<std::string> Words(const std::string& Line)
{
  std::istringstream Stream(Line);
  std::vector<std::string> Result;
  std::string Word;
  while (Stream >> Word) {
    Result.push_back(Word);
  }
  return Result;
}

std::string StatusText(NTSTATUS Status)
{
  char Text[16];
  // The cast prints the signed status as plain hex digits: STATUS_NO_SUCH_DEVICE becomes C000000E.
  snprintf(Text, sizeof(Text), "%08X", (unsigned)Status);
  return Text;
}

bool ParseSleepState(const std::string& Word, SYSTEM_POWER_STATE* State)
{
  // The order follows SYSTEM_POWER_STATE from PowerSystemSleeping1 on, as the index is added to
  // it: S3 is index 2 and gives PowerSystemSleeping3, S4 gives PowerSystemHibernate.
  static const char* const Names[] = {"S1", "S2", "S3", "S4"};
  for (int I = 0; I < 4; I++) {
    if (Word == Names[I]) {
      *State = (SYSTEM_POWER_STATE)(PowerSystemSleeping1 + I);
      return true;
    }
  }
  return false;
}

// "service NAME after N | never | refuse | fallback [N] | stopped | running": how a Win32 service reacts to a start
// or a stop from now on, or its state at once.
std::vector<std::string> ScriptService(const std::vector<std::string>& Arguments)
{
  // Handle has checked that there are three or four words, so Arguments[1] and Arguments[2] exist.
  CServiceManager* Services = CSimPc::Instance().Services();
  if (Services == NULL) {
    return {"error: the PC is off"};
  }
  const std::u16string Name(Arguments[1].begin(), Arguments[1].end());
  const std::string& How = Arguments[2];
  SERVICE_SCRIPT Script;
  if (Arguments.size() == 4) {
    char* End = NULL;
    Script.Queries = (ULONG)strtoul(Arguments[3].c_str(), &End, 10);
    // End still at the start means no digits at all, a character left at End means trailing text:
    // 12 passes, 12x does not.
    if (End == Arguments[3].c_str() || *End != 0) {
      return {"error: the number of status queries is a number"};
    }
  }
  ULONG Error;
  // These two set the state at once and take no count: "running 3" is answered with
  // ERROR_INVALID_PARAMETER, printed as 87.
  if (How == "stopped" || How == "running") {
    Error = Arguments.size() == 3 ? Services->SetState(Name, How == "running" ? SERVICE_RUNNING : SERVICE_STOPPED)
                                  : ERROR_INVALID_PARAMETER;
  } else if (How == "after" && Arguments.size() == 4) {
    // Reaction keeps the default of SERVICE_SCRIPT here; only the count differs. Without a count,
    // "after" ends in the usage message below.
    Error = Services->SetScript(Name, Script);
  } else if (How == "never" || How == "refuse" || How == "fallback") {
    Script.Reaction = How == "never"    ? SERVICE_REACTION::Never
                      : How == "refuse" ? SERVICE_REACTION::Refuse
                                        : SERVICE_REACTION::FallBack;
    Error = Services->SetScript(Name, Script);
  } else {
    return {"error: service takes after N, never, refuse, fallback [N], stopped or running"};
  }
  if (Error == ERROR_SERVICE_DOES_NOT_EXIST) {
    return {"error: no Win32 service " + Arguments[1]};
  }
  // Win32 codes go out in decimal, unlike the NTSTATUS values of the other commands, which are
  // eight hex digits.
  return {Error == ERROR_SUCCESS ? std::string("ok") : "error: " + std::to_string(Error)};
}

// One line per device the Enum keys know: instance ID, class, hardware IDs, whether a devnode is there now, service
// and the INF its driver key names ("-" for what it has none of).
std::vector<std::string> DeviceLines()
{
  // Walks the three key levels below Enum: enumerator, device, instance. The registry drives the
  // list, so a device that is gone but still has its key appears with present=no.
  std::vector<std::string> Lines;
  const std::u16string Enum = PnpMachineRoot + u"\\Enum";
  HANDLE Root = PnpRegOpen(Enum, false);
  for (const std::u16string& Enumerator : PnpRegSubkeys(Root)) {
    HANDLE EnumeratorKey = PnpRegOpen(Enum + u"\\" + Enumerator, false);
    for (const std::u16string& Device : PnpRegSubkeys(EnumeratorKey)) {
      HANDLE DeviceKey = PnpRegOpen(Enum + u"\\" + Enumerator + u"\\" + Device, false);
      for (const std::u16string& Instance : PnpRegSubkeys(DeviceKey)) {
        const std::u16string Path = Enumerator + u"\\" + Device + u"\\" + Instance;
        HANDLE Key = PnpRegOpen(Enum + u"\\" + Path, false);
        std::u16string Class, Service, Driver, InfPath;
        std::vector<std::u16string> Ids;
        PnpRegReadString(Key, u"Class", &Class);
        PnpRegReadString(Key, u"Service", &Service);
        PnpRegReadString(Key, u"Driver", &Driver);
        PnpRegReadMultiString(Key, u"HardwareID", &Ids);
        PnpRegClose(Key);
        // Driver is a path below Control\Class. A device without it has no driver key to look in,
        // and its INF is shown as "-".
        if (!Driver.empty()) {
          HANDLE DriverKey = PnpRegOpen(PnpMachineRoot + u"\\Control\\Class\\" + Driver, false);
          PnpRegReadString(DriverKey, u"InfPath", &InfPath);
          PnpRegClose(DriverKey);
        }
        std::string IdText;
        for (const std::u16string& Id : Ids) {
          IdText += (IdText.empty() ? "" : ",") + PnpNarrow(Id);
        }
        PKV_DEVNODE Devnode = KvPnpFindDevnode(Path);
        // A devnode can still be found after it was deleted, so its state is checked as well.
        const bool Present = Devnode != NULL && KvPnpDevnodeState(Devnode) != KV_DEVNODE_STATE::Deleted;
        auto Field = [](const std::string& Text) { return Text.empty() ? std::string("-") : Text; };
        Lines.push_back(PnpNarrow(Path) + " class=" + Field(PnpNarrow(Class)) + " hardware=" + Field(IdText) +
                        " present=" + (Present ? "yes" : "no") + " service=" + Field(PnpNarrow(Service)) +
                        " inf=" + Field(PnpNarrow(InfPath)));
      }
      PnpRegClose(DeviceKey);
    }
    PnpRegClose(EnumeratorKey);
  }
  PnpRegClose(Root);
  return Lines;
}

// Answers the request; the last line says whether it worked.
std::vector<std::string> Handle(const std::string& Request)
{
  // Runs on the accept thread. A branch either returns its own error line or leaves its result in
  // Status for the common last line. A known command with the wrong number of words falls through
  // to "unknown request".
  CSimPc& Pc = CSimPc::Instance();
  std::vector<std::string> Arguments = Words(Request);
  std::vector<std::string> Reply;
  std::string Command = Arguments.empty() ? "" : Arguments[0];
  NTSTATUS Status = STATUS_SUCCESS;
  if (Command == "status") {
    Reply = Pc.Status();
  } else if (Command == "stop" || Command == "restart") {
    // Only the flags are set here; the thread in SimPcWaitForStop acts on them. Shutting down from
    // here would not work, since SimPcStopControl joins this very thread. So "ok" means the
    // request was noted, not carried out.
    std::lock_guard<std::mutex> Guard(Control().Lock);
    Control().StopRequested = true;
    // A plain stop also takes back a restart that nobody has picked up yet.
    Control().RestartRequested = Command == "restart";
    Control().Stopped.notify_all();
  } else if (Command == "plug") {
    std::vector<std::string> Options(Arguments.begin() + 1, Arguments.end());
    // The word "adapter" is optional and is not passed on as an option.
    if (!Options.empty() && Options[0] == "adapter") {
      Options.erase(Options.begin());
    }
    ULONG Port = 0;
    std::string Error;
    Status = Pc.PlugAdapter(Options, &Port, &Error);
    if (!NT_SUCCESS(Status)) {
      // Returns here because the common last line would carry only the status and lose the text.
      Reply.push_back("error: " + Error + " (" + StatusText(Status) + ")");
      return Reply;
    }
    Reply.push_back("port " + std::to_string(Port));
  } else if (Command == "profile" && Arguments.size() == 2) {
    if (!SimPcWriteProfile(Arguments[1])) {
      Reply.push_back("error: " + SimPcProfileChoice());
      return Reply;
    }
    Reply.push_back("profile " + Arguments[1] + " from the next boot");
  } else if (Command == "preinstall" && Arguments.size() == 2) {
    Status = SimPcPreinstall(Pc.Machine(), Arguments[1]);
  } else if (Command == "unplug" && Arguments.size() == 2) {
    Pc.UnplugUsb((ULONG)strtoul(Arguments[1].c_str(), NULL, 10));
  } else if (Command == "remove" && Arguments.size() == 2) {
    // Takes the instance path in the form `devices` prints as its first field.
    PKV_DEVNODE Devnode = KvPnpFindDevnode(std::u16string(Arguments[1].begin(), Arguments[1].end()));
    Status = Devnode != NULL ? KvPnpQueryRemoveDevice(Devnode) : STATUS_NO_SUCH_DEVICE;
  } else if (Command == "sleep") {
    SYSTEM_POWER_STATE State = PowerSystemSleeping3;
    if (Arguments.size() > 1 && !ParseSleepState(Arguments[1], &State)) {
      Reply.push_back("error: sleep takes S1, S2, S3 or S4");
      return Reply;
    }
    Status = Pc.Sleep(State);
  } else if (Command == "devices" && Arguments.size() == 1) {
    Reply = DeviceLines();
  } else if (Command == "wake") {
    Status = Pc.Wake();
  } else if (Command == "install" && (Arguments.size() == 3 || Arguments.size() == 4)) {
    ULONG Start = Arguments.size() == 4 ? (ULONG)strtoul(Arguments[3].c_str(), NULL, 10) : 3;
    Status = Pc.InstallDriver(Arguments[1], Arguments[2], Start);
  } else if (Command == "service" && (Arguments.size() == 3 || Arguments.size() == 4)) {
    // ScriptService already ends its reply with "ok" or an error, so the common last line is
    // skipped.
    return ScriptService(Arguments);
  } else if (Command == "load" && Arguments.size() == 2) {
    Status = Pc.StartService(Arguments[1]);
  } else if ((Command == "root" || Command == "bind") && (Arguments.size() == 4 || Arguments.size() == 5)) {
    // Both commands take an ID, a service, a class GUID and optionally a class name. "bind" only
    // records the match for a hardware ID, "root" creates the device.
    GUID ClassGuid;
    std::u16string Guid(Arguments[3].begin(), Arguments[3].end());
    if (!PnpParseGuid(Guid, &ClassGuid)) {
      Reply.push_back("error: the class is a GUID in braces");
      return Reply;
    }
    std::u16string Service(Arguments[2].begin(), Arguments[2].end());
    std::u16string ClassName;
    if (Arguments.size() == 5) {
      ClassName = std::u16string(Arguments[4].begin(), Arguments[4].end());
    }
    if (Command == "bind") {
      Status = Pc.RegisterHardwareId(std::u16string(Arguments[1].begin(), Arguments[1].end()), Service, ClassGuid,
                                     ClassName);
    } else {
      KV_DEVICE_DESCRIPTION Description;
      Description.DeviceId = std::u16string(Arguments[1].begin(), Arguments[1].end());
      // For "root Foo ..." the device ID is Foo and the hardware ID ROOT\Foo.
      Description.HardwareIds = {u"ROOT\\" + Description.DeviceId};
      Description.Service = Service;
      Description.ClassGuid = ClassGuid;
      Description.ClassName = ClassName;
      PKV_DEVNODE Devnode = Pc.CreateRootDevice(Description, &Status);
      // The devnode is reported whenever there is one, whatever Status says; the last line tells
      // about the status separately.
      if (Devnode != NULL) {
        Reply.push_back("devnode " + PnpNarrow(KvPnpInstancePath(Devnode)) + " " +
                        KvPnpStateName(KvPnpDevnodeState(Devnode)));
      }
    }
  } else {
    Reply.push_back("error: unknown request");
    return Reply;
  }
  Reply.push_back(NT_SUCCESS(Status) ? "ok" : "error: " + StatusText(Status));
  return Reply;
}

// Owns Connection and closes it at the end.
void Serve(int Connection)
{
  std::string Request;
  char Buffer[512];
  // Reading stops at the newline, the size limit or the end of input. A last line without a
  // newline is still handled, and whatever follows the first newline is dropped.
  while (Request.find('\n') == std::string::npos && Request.size() < MaximumRequest) {
    ssize_t Read = read(Connection, Buffer, sizeof(Buffer));
    if (Read <= 0) {
      break;
    }
    Request.append(Buffer, (size_t)Read);
  }
  std::vector<std::string> Reply;
  // Reads add up to 512 bytes, so the text may pass the limit by a little; it is then refused
  // whole rather than cut and run.
  if (Request.size() >= MaximumRequest) {
    Reply.push_back("error: request too long");
  } else {
    Reply = Handle(Request.substr(0, Request.find('\n')));
  }
  std::string Text;
  for (const std::string& Line : Reply) {
    Text += Line + "\n";
  }
  // One write may take only part of the text. If the client has gone the rest is dropped, but the
  // command has already been carried out.
  for (size_t Sent = 0; Sent < Text.size();) {
    ssize_t Written = write(Connection, Text.data() + Sent, Text.size() - Sent);
    if (Written <= 0) {
      break;
    }
    Sent += (size_t)Written;
  }
  // This is also what tells the client that the reply is complete, as it reads until the end of
  // the stream.
  close(Connection);
}

void AcceptLoop(int Listener)
{
  for (;;) {
    int Connection = accept(Listener, NULL, NULL);
    if (Connection < 0) {
      // A signal only interrupts accept; other errors end the loop, including the one after
      // SimPcStopControl shuts the listener down.
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // One request at a time: the PC does one thing at a time anyway.
    Serve(Connection);
  }
}

} // namespace

bool SimPcServeControl(const std::string& Machine)
{
  std::string Path = CSimPc::ControlSocket(Machine);
  sockaddr_un Address;
  if (!SocketAddress(Path, &Address)) {
    return false;
  }
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(Path.c_str());
  int Listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Listener < 0) {
    return false;
  }
  // Only the owner of the machine folder steers the PC.
  mode_t Old = umask(0077);
  // bind creates the socket file with the mask of that moment, so the mask must be narrowed before
  // it. It applies to the whole process and is put back right after.
  bool Bound = bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
  umask(Old);
  if (!Bound || listen(Listener, 8) != 0) {
    close(Listener);
    return false;
  }
  CONTROL& C = Control();
  std::lock_guard<std::mutex> Guard(C.Lock);
  C.Listener = Listener;
  C.StopRequested = false;
  // Acceptor must be empty here: assigning over a running thread terminates the process, so
  // SimPcStopControl has to come between two calls.
  C.Acceptor = std::thread(AcceptLoop, Listener);
  return true;
}

VOID SimPcStopControl()
{
  CONTROL& C = Control();
  std::thread Acceptor;
  {
    std::lock_guard<std::mutex> Guard(C.Lock);
    if (C.Listener >= 0) {
      // Wakes the thread blocked in accept, which on Linux close alone does not do.
      shutdown(C.Listener, SHUT_RDWR);
      close(C.Listener);
      C.Listener = -1;
    }
    C.StopRequested = true;
    C.Stopped.notify_all();
    // Taken out so that the join happens without the lock: the thread may be handling a "stop"
    // that needs it, and both would wait forever. A second call finds no thread and does nothing.
    Acceptor = std::move(C.Acceptor);
  }
  if (Acceptor.joinable()) {
    // Waits for a request in progress to finish.
    Acceptor.join();
  }
}

bool SimPcWaitForStop()
{
  CONTROL& C = Control();
  std::unique_lock<std::mutex> Guard(C.Lock);
  for (;;) {
    // Tested before each wait, so a request that came before this call is not missed and a
    // spurious wakeup does no harm.
    if (C.StopRequested || C.RestartRequested) {
      break;
    }
    if (C.RestartAfterProcess == 0) {
      C.Stopped.wait(Guard);
    } else if (C.Stopped.wait_until(Guard, C.RestartDeadline) == std::cv_status::timeout) {
      C.RestartRequested = true;
      break;
    }
  }
  // Read and cleared under the lock, so one request gives one restart.
  const bool Restart = C.RestartRequested;
  C.RestartRequested = false;
  C.RestartAfterProcess = 0;
  if (Restart) {
    // The restart command set this too; left set, it would end the next wait at once. After a
    // plain stop it stays set.
    C.StopRequested = false;
  }
  return Restart;
}

VOID SimPcRequestRestart(ULONG ProcessId)
{
  CONTROL& C = Control();
  std::lock_guard<std::mutex> Guard(C.Lock);
  C.RestartAfterProcess = ProcessId;
  C.RestartDeadline = std::chrono::steady_clock::now() + kRestartWait;
  // The waiter may be in the wait without a deadline and has to change over to the timed one.
  C.Stopped.notify_all();
}

VOID SimPcProcessEnded(ULONG ProcessId)
{
  CONTROL& C = Control();
  std::lock_guard<std::mutex> Guard(C.Lock);
  // 0 means that no process is awaited; the end of any other process changes nothing.
  if (C.RestartAfterProcess != 0 && C.RestartAfterProcess == ProcessId) {
    C.RestartRequested = true;
    C.Stopped.notify_all();
  }
}

bool SimPcRequest(const std::string& Machine, const std::string& Request, std::vector<std::string>* Reply)
{
  sockaddr_un Address;
  if (!SocketAddress(CSimPc::ControlSocket(Machine), &Address)) {
    return false;
  }
  int Connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Connection < 0) {
    return false;
  }
  if (connect(Connection, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0) {
    close(Connection);
    return false;
  }
  std::string Line = Request + "\n";
  // A partial write counts as failure, since the server would get a cut request.
  if (write(Connection, Line.data(), Line.size()) != (ssize_t)Line.size()) {
    close(Connection);
    return false;
  }
  std::string Text;
  char Buffer[4096];
  for (;;) {
    ssize_t Read = read(Connection, Buffer, sizeof(Buffer));
    if (Read <= 0) {
      break;
    }
    Text.append(Buffer, (size_t)Read);
  }
  close(Connection);
  // Cleared only now, so the caller's list is untouched when the connection or the request failed.
  Reply->clear();
  std::istringstream Stream(Text);
  for (std::string Entry; std::getline(Stream, Entry);) {
    Reply->push_back(Entry);
  }
  // True means that the PC answered, not that the command worked; the last entry tells that.
  return !Reply->empty();
}

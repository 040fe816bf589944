/*
 * Runs one simulated Windows PC inside this process. Boot attaches the registry hive, prepares the
 * kernel, starts the gate and the USB host, and publishes everything as State_; Shutdown takes
 * State_ away and dismantles it in a fixed order. Restart does both and plugs the adapters in
 * again from their saved arguments. An empty State_ means the PC is off, and PlugUsb,
 * InstallDriver and StartService then return STATUS_INVALID_DEVICE_STATE. Lock_ guards State_ and
 * the adapter and port lists in it.
 */
#include "SimPc.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "gate/GateKernelHost.h"
#include "gate/GateServer.h"
#include "UsbDeviceGlue.h"
#include "UsbHostController.h"
#include "UsbPnpBinding.h"
#include "adapter/AdapterModel.h"
#include "dbg_capture.h"
#include "io_manager.h"
#include "line/LineSocket.h"
#include "SimPcProfile.h"
#include "SimPcStartup.h"
#include "DeviceTree.h"
#include "ServiceManager.h"
#include "pnp_internal.h"
#include "reg_store.h"

namespace {

// Longer than the stalls a loaded machine gives the exchange's and the far adapter's threads.
constexpr uint32_t ExchangeReceiveDelayMilliseconds = 100;

// The member order matters: the glue refers to the model and the model uses the line, and members
// are destroyed from last to first, so each goes before what it depends on.
struct PLUGGED_ADAPTER {
  std::vector<std::string> Arguments; // as `simpc plug adapter` had them
  std::unique_ptr<kvline::CLineSocketService> Line;
  std::unique_ptr<kvsim::CAdapterModel> Model;
  std::unique_ptr<CUsbDeviceGlue> Glue;
};

std::string JoinPath(const std::string& Machine, const char* Tail)
{
  return (std::filesystem::path(Machine) / Tail).string();
}

// The line is passed as an argument, not as the format, so percent signs in it are printed as they
// are.
void PnpLogToKernel(const std::string& Line)
{
  DbgPrint("%s\n", Line.c_str());
}

// A service name is one path component; anything else could name an image outside the drivers folder.
bool IsServiceName(const std::string& Service)
{
  return !Service.empty() && Service.find_first_of("/\\") == std::string::npos && Service != "." && Service != "..";
}

// Indexed by the enum value: PowerSystemWorking is 1 and gives "S0", PowerSystemHibernate is 5 and
// gives "S4".
const char* SystemStateText(SYSTEM_POWER_STATE State)
{
  static const char* const Names[] = {"Unspecified", "S0", "S1", "S2", "S3", "S4", "Shutdown"};
  return (ULONG)State < ARRAYSIZE(Names) ? Names[State] : "?";
}

// The Windows the kernel reports, as the drivers see it.
VOID LogVersion(const SIMPC_PROFILE& Profile)
{
  ULONG Major = 0, Minor = 0, Build = 0;
  UNICODE_STRING ServicePack = {};
  PsGetVersion(&Major, &Minor, &Build, &ServicePack);
  std::string Text;
  // Goes by Length, since a counted string need not be terminated.
  for (USHORT I = 0; I < ServicePack.Length / sizeof(WCHAR); I++) {
    Text += (char)ServicePack.Buffer[I];
  }
  DbgPrint("simpc: Windows %u.%u build %u%s%s, %s\n", Major, Minor, Build, Text.empty() ? "" : " ", Text.c_str(),
           Profile.Architecture == SimPcArchitectureAmd64 ? "x64" : "x86");
}

} // namespace

// Exists only while the PC is on. Binding stands before UsbHost because the host is started with a
// pointer to it and must be destroyed first.
struct CSimPc::STATE {
  std::string Machine;
  // New USB devices find their service through the critical device database (the PnP manager's own lookup).
  CUsbPnpBinding Binding;
  std::unique_ptr<CUsbHostController> UsbHost;
  // Before the gate, so that the gate's connections close their service handles while the manager is there.
  std::unique_ptr<CServiceManager> Services;
  std::unique_ptr<CGateServer> Gate;
  std::map<ULONG, PLUGGED_ADAPTER> Adapters;
  std::vector<ULONG> Ports;
};

// The object is never deleted, so no destructor runs on it at process exit.
CSimPc& CSimPc::Instance()
{
  static auto* Pc = new CSimPc;
  return *Pc;
}

std::string CSimPc::DriversFolder(const std::string& Machine)
{
  return JoinPath(Machine, "C/Windows/System32/drivers");
}

std::string CSimPc::HiveFile(const std::string& Machine)
{
  return JoinPath(Machine, "registry.hive");
}

std::string CSimPc::LogFile(const std::string& Machine)
{
  return JoinPath(Machine, "debug.log");
}

std::string CSimPc::ControlSocket(const std::string& Machine)
{
  return JoinPath(Machine, "simpc.sock");
}

// Holds Lock_ from start to end, so other threads see the PC either off or fully booted. The mutex
// is not recursive: nothing called from here may use a member that takes Lock_ on the same thread.
// Only an already booted PC, a missing drivers folder or a failed hive makes it fail; without the
// gate or the USB host the PC still boots.
NTSTATUS CSimPc::Boot(const std::string& Machine)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  if (State_) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  std::error_code Error;
  std::filesystem::create_directories(DriversFolder(Machine), Error);
  std::filesystem::create_directories(JoinPath(Machine, "C/Windows/Temp"), Error);
  // The errors of the two calls above are ignored, because folders left from an earlier boot are
  // just as good; what counts is that the folder is there now.
  if (!std::filesystem::is_directory(DriversFolder(Machine))) {
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  NTSTATUS Status = CmRegistryStore::Instance().AttachHive(HiveFile(Machine));
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  kvdbg::DbgSetLogFile(LogFile(Machine).c_str());
  const SIMPC_PROFILE Profile = SimPcReadProfile();
  // Has to precede LogVersion, which asks the kernel for the version instead of printing the
  // profile.
  KiSetVersion(SimPcKernelVersion(Profile));
  SimPcPlaceSystemPrograms(Machine, Profile.Architecture == SimPcArchitectureAmd64);
  SimPcPlaceStandardClasses();
  SimPcPlaceStandardKeys(Profile.Architecture == SimPcArchitectureAmd64);
  SimPcCarryOutPendingRenames(Machine);
  KvPoBootSystem();
  KvPnpSetDriverDirectory(DriversFolder(Machine));
  KvPnpSetLog(PnpLogToKernel);
  DbgPrint("simpc: boot %s\n", Machine.c_str());
  LogVersion(Profile);

  auto State = std::make_unique<STATE>();
  State->Machine = Machine;
  GATE_SERVER_CONFIG Config = GateKernelHostConfig(Machine);
  Config.MajorVersion = Profile.MajorVersion;
  Config.MinorVersion = Profile.MinorVersion;
  Config.BuildNumber = Profile.BuildNumber;
  Config.ServicePackMajor = Profile.ServicePackMajor;
  Config.ServicePackMinor = Profile.ServicePackMinor;
  Config.ProductType = Profile.ProductType;
  Config.SuiteMask = Profile.SuiteMask;
  Config.ProductInfo = Profile.ProductInfo;
  Config.ServerR2 = Profile.ServerR2 ? 1 : 0;
  Config.Architecture = Profile.Architecture;
  // The list is a run of terminated strings closed by an empty one: "A\0B\0\0" yields A and B, and
  // an empty list yields nothing. The list is allocated for the caller, who has to free it.
  Config.EnumerateInterfaces = [](const GUID& Class, std::vector<std::u16string>* Links) {
    PWSTR List = NULL;
    NTSTATUS Result = IoGetDeviceInterfaces(&Class, NULL, 0, &List);
    if (!NT_SUCCESS(Result)) {
      return Result;
    }
    for (PWSTR Name = List; *Name != 0; Name += std::char_traits<char16_t>::length(Name) + 1) {
      Links->emplace_back(Name);
    }
    ExFreePool(List);
    return STATUS_SUCCESS;
  };
  Config.RequestRestart = [](ULONG ProcessId, ULONG) {
    DbgPrint("simpc: restart asked by process %u\n", ProcessId);
    SimPcRequestRestart(ProcessId);
    return STATUS_SUCCESS;
  };
  Config.ProcessEnded = SimPcProcessEnded;
  State->Services = std::make_unique<CServiceManager>(Config.MajorVersion);
  // The gate gets a bare pointer, while State keeps the ownership; the manager therefore has to
  // live longer than the gate.
  Config.Services = State->Services.get();
  // Static, so the same tree serves each boot in this process and the pointer in the configuration
  // stays valid.
  static CDeviceTree Devices;
  Config.Devices = &Devices;
  State->Gate = std::make_unique<CGateServer>(std::move(Config));
  Status = State->Gate->Start();
  if (NT_SUCCESS(Status)) {
    // Given the gate only once it runs; Shutdown takes it back before stopping the gate.
    GateKernelHostBroadcast(State->Gate.get());
  } else {
    DbgPrint("simpc: gate not started %X\n", Status);
    // The null pointer is what the later checks go by, here for SimPcRunOnce and in Shutdown for
    // the stop.
    State->Gate.reset();
  }

  KvPnpLoadStartServices(1);
  KvPnpEnumerateRoot();
  if (State->Gate) {
    SimPcRunOnce(Machine);
  }

  State->UsbHost = std::make_unique<CUsbHostController>();
  State->UsbHost->SetLog(PnpLogToKernel);
  Status = State->UsbHost->Start(&State->Binding);
  if (!NT_SUCCESS(Status)) {
    DbgPrint("simpc: USB host not started %X\n", Status);
    State->UsbHost.reset();
  }
  // From here on the other members see the PC as booted, once the lock is released.
  State_ = std::move(State);
  return STATUS_SUCCESS;
}

// Does nothing when the PC is off. The order is power down, gate, USB host, adapter lines and
// clocks, devices, and then the objects themselves.
VOID CSimPc::Shutdown()
{
  std::unique_ptr<STATE> State;
  {
    // The state is taken out under the lock and dismantled without it. A second Shutdown finds
    // nothing to do, and code that asks IsBooted or Machine during the long removal gets its
    // answer without waiting.
    std::lock_guard<std::mutex> Guard(Lock_);
    State = std::move(State_);
  }
  if (!State) {
    return;
  }
  DbgPrint("simpc: shutdown\n");
  // A sleeping PC is woken first, so that the drivers go to shutdown from the working state.
  if (KvPoSystemPowerState() != PowerSystemWorking) {
    KvPoSetSystemPowerState(PowerSystemWorking);
  }
  KvPoSetSystemPowerState(PowerSystemShutdown);
  if (State->Gate) {
    GateKernelHostBroadcast(nullptr);
    State->Gate->Stop();
  }
  if (State->UsbHost) {
    State->UsbHost->Shutdown();
  }
  for (auto& [Port, Adapter] : State->Adapters) {
    Adapter.Model->DisconnectLine();
    Adapter.Model->StopClock();
  }
  // Windows powers off here, and what the drivers still hold is never answered. The PC removes its devices to have
  // every unload checked; a removal that waited for a held request (a client ending a call through a powered-down
  // device) would never end, so the requests are given up as cancelled, those held now and those sent until the
  // removal has ended.
  KvIoStartGivingUpDriverRequests();
  KvPnpRemoveAll();
  KvIoStopGivingUpDriverRequests();
  DbgPrint("simpc: off\n");
  // The models and the host are freed only after KvPnpRemoveAll, because drivers may still reach
  // their devices while they are removed. The hive stays attached until then too, and the log is
  // closed last so that it gets the line above.
  State->Adapters.clear();
  State->UsbHost.reset();
  CmRegistryStore::Instance().DetachHive();
  kvdbg::DbgSetLogFile(nullptr);
}

// The running models do not survive Shutdown, so only their arguments are saved, and each adapter
// asks for its old port through Wanted. Devices plugged directly with PlugUsb are not in Adapters
// and do not come back. An adapter that fails to return is only logged; the result is a failure
// only when Boot fails, and then no adapter is plugged.
NTSTATUS CSimPc::Restart(const std::string& Machine)
{
  std::map<ULONG, std::vector<std::string>> Plugged;
  {
    // The lock ends with this block, since Shutdown and Boot take it themselves.
    std::lock_guard<std::mutex> Guard(Lock_);
    if (State_) {
      for (const auto& [Port, Adapter] : State_->Adapters) {
        Plugged[Port] = Adapter.Arguments;
      }
    }
  }
  Shutdown();
  NTSTATUS Status = Boot(Machine);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  for (const auto& [Port, Arguments] : Plugged) {
    ULONG At = 0;
    std::string Error;
    Status = PlugAdapter(Arguments, &At, &Error, Port);
    DbgPrint("simpc: the adapter on port %u %s%s\n", Port,
             NT_SUCCESS(Status) ? "is back" : "did not come back: ", Error.c_str());
  }
  return STATUS_SUCCESS;
}

bool CSimPc::IsBooted()
{
  std::lock_guard<std::mutex> Guard(Lock_);
  return State_ != nullptr;
}

// An empty string means the PC is off, and InstallDriver relies on that.
std::string CSimPc::Machine()
{
  std::lock_guard<std::mutex> Guard(Lock_);
  return State_ ? State_->Machine : std::string();
}

// Puts the driver in place without starting it. Service "foo" is copied to foo.sys in the drivers
// folder, replacing an older one, and its key gets the ImagePath
// \SystemRoot\System32\drivers\foo.sys. The file is copied first, so it remains there if the key
// cannot be opened.
NTSTATUS CSimPc::InstallDriver(const std::string& Service, const std::string& Image, ULONG StartType)
{
  std::string Machine = this->Machine();
  if (Machine.empty()) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (!IsServiceName(Service)) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  std::error_code Error;
  std::filesystem::copy_file(Image, DriversFolder(Machine) + "/" + Service + ".sys",
                             std::filesystem::copy_options::overwrite_existing, Error);
  if (Error) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  std::u16string Name(Service.begin(), Service.end());
  HANDLE Key = PnpRegOpen(PnpMachineRoot + u"\\Services\\" + Name, true);
  if (Key == NULL) {
    return STATUS_UNSUCCESSFUL;
  }
  PnpRegWriteDword(Key, u"Type", 1);
  PnpRegWriteDword(Key, u"Start", StartType);
  PnpRegWriteDword(Key, u"ErrorControl", 1);
  PnpRegWriteString(Key, u"ImagePath", u"\\SystemRoot\\System32\\drivers\\" + Name + u".sys");
  PnpRegClose(Key);
  return STATUS_SUCCESS;
}

NTSTATUS CSimPc::StartService(const std::string& Service)
{
  if (!IsBooted()) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (!IsServiceName(Service)) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  return KvPnpStartService(std::u16string(Service.begin(), Service.end()));
}

NTSTATUS CSimPc::RegisterHardwareId(const std::u16string& HardwareId, const std::u16string& Service,
                                    const GUID& ClassGuid, const std::u16string& ClassName)
{
  std::u16string Entry;
  for (char16_t C : HardwareId) {
    // A backslash would start another key level, so it becomes '#', and letters A to Z become
    // lower case: USB\VID_1234 is stored as usb#vid_1234.
    Entry += C == u'\\' ? u'#' : (C >= u'A' && C <= u'Z') ? (char16_t)(C - u'A' + u'a') : C;
  }
  HANDLE Key = PnpRegOpen(PnpMachineRoot + u"\\Control\\CriticalDeviceDatabase\\" + Entry, true);
  if (Key == NULL) {
    return STATUS_UNSUCCESSFUL;
  }
  PnpRegWriteString(Key, u"Service", Service);
  PnpRegWriteString(Key, u"ClassGUID", PnpGuidText(ClassGuid, true));
  PnpRegWriteString(Key, u"Class", ClassName);
  PnpRegClose(Key);
  return STATUS_SUCCESS;
}

// The description is passed by value, so the two fields forced here do not change the caller's
// copy.
PKV_DEVNODE CSimPc::CreateRootDevice(KV_DEVICE_DESCRIPTION Description, NTSTATUS* Status)
{
  Description.Enumerator = u"ROOT";
  Description.Persistent = true;
  return KvPnpCreateDevnode(Description, Status);
}

// Also refuses when the PC is on but its USB host did not start. The model is not owned here, so
// the caller must keep it alive while it is plugged.
NTSTATUS CSimPc::PlugUsb(IUsbDeviceModel* Model, ULONG* Port, ULONG Wanted)
{
  CUsbHostController* Host = UsbHost();
  if (Host == NULL) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  NTSTATUS Status = Host->PlugDevice(Model, Port, Wanted);
  if (NT_SUCCESS(Status)) {
    std::lock_guard<std::mutex> Guard(Lock_);
    // A port that is used again is listed once. UnplugUsb leaves it in the list, so Status goes on
    // showing its state.
    if (std::find(State_->Ports.begin(), State_->Ports.end(), *Port) == State_->Ports.end()) {
      State_->Ports.push_back(*Port);
    }
  }
  return Status;
}

// The device leaves the bus first, while its model still exists. The record is then moved out
// under the lock, and the line and the clock are stopped outside it; the adapter is freed on
// return. For a device without an adapter record only the first step applies.
VOID CSimPc::UnplugUsb(ULONG Port)
{
  CUsbHostController* Host = UsbHost();
  if (Host == NULL) {
    return;
  }
  Host->UnplugDevice(Port);
  PLUGGED_ADAPTER Adapter;
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    auto Found = State_->Adapters.find(Port);
    if (Found != State_->Adapters.end()) {
      Adapter = std::move(Found->second);
      State_->Adapters.erase(Found);
    }
  }
  if (Adapter.Model) {
    Adapter.Model->DisconnectLine();
    Adapter.Model->StopClock();
  }
}

NTSTATUS CSimPc::PlugAdapter(const std::vector<std::string>& Arguments, ULONG* Port, std::string* Error, ULONG Wanted)
{
  std::vector<std::string> Options;
  std::string Exchange;
  for (size_t I = 0; I < Arguments.size(); I++) {
    // Takes the option and its value out of the list and leaves the rest to the parser. If it is
    // given twice, the last value counts; as the final argument without a value it goes to the
    // parser like any other.
    if (Arguments[I] == "--exchange" && I + 1 < Arguments.size()) {
      Exchange = Arguments[++I];
    } else {
      Options.push_back(Arguments[I]);
    }
  }
  kvsim::AdapterSettings Settings;
  if (!Exchange.empty()) {
    // The exchange runs in another process: its octets come as the scheduler lets them, not on this clock.
    Settings.ReceiveDelayMilliseconds = ExchangeReceiveDelayMilliseconds;
  }
  if (!kvsim::ParseAdapterArguments(Options, &Settings, Error)) {
    return STATUS_INVALID_PARAMETER;
  }
  PLUGGED_ADAPTER Adapter;
  // The full list, --exchange included, because Restart passes it through this method again.
  Adapter.Arguments = Arguments;
  Adapter.Model = std::make_unique<kvsim::CAdapterModel>(Settings);
  if (!Exchange.empty()) {
    Adapter.Line = std::make_unique<kvline::CLineSocketService>(Exchange);
    if (!Adapter.Model->ConnectLine(Adapter.Line.get())) {
      *Error = "no exchange answers on " + Exchange;
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
  }
  Adapter.Model->StartClock();
  Adapter.Glue = std::make_unique<CUsbDeviceGlue>(*Adapter.Model);
  NTSTATUS Status = PlugUsb(Adapter.Glue.get(), Port, Wanted);
  if (!NT_SUCCESS(Status)) {
    Adapter.Model->DisconnectLine();
    Adapter.Model->StopClock();
    *Error = Status == STATUS_DEVICE_BUSY ? "the port is taken" : "the adapter did not enumerate";
    return Status;
  }
  std::lock_guard<std::mutex> Guard(Lock_);
  // Moving the record moves only the pointers; the glue and the model keep their addresses, which
  // the USB host and the glue already hold.
  State_->Adapters[*Port] = std::move(Adapter);
  return STATUS_SUCCESS;
}

// NULL while the PC is off. The pointer is valid only until the next Shutdown or Restart.
CServiceManager* CSimPc::Services()
{
  std::lock_guard<std::mutex> Guard(Lock_);
  return State_ ? State_->Services.get() : NULL;
}

CUsbHostController* CSimPc::UsbHost()
{
  std::lock_guard<std::mutex> Guard(Lock_);
  return State_ ? State_->UsbHost.get() : NULL;
}

// Accepts S1 to S4 only; the way back to S0 is Wake, and powering off is left to Shutdown.
NTSTATUS CSimPc::Sleep(SYSTEM_POWER_STATE State)
{
  if (State < PowerSystemSleeping1 || State > PowerSystemHibernate) {
    return STATUS_INVALID_PARAMETER;
  }
  return KvPoSetSystemPowerState(State);
}

NTSTATUS CSimPc::Wake()
{
  return KvPoSetSystemPowerState(PowerSystemWorking);
}

// Gives a report even when the PC is off, but then without adapter and USB lines. Each adapter
// contributes two lines, one for each channel.
std::vector<std::string> CSimPc::Status()
{
  std::vector<std::string> Lines;
  Lines.push_back(std::string("power ") + SystemStateText(KvPoSystemPowerState()));
  for (PKV_DEVNODE Devnode : KvPnpDevnodes()) {
    Lines.push_back("devnode " + PnpNarrow(KvPnpInstancePath(Devnode)) + " " +
                    KvPnpStateName(KvPnpDevnodeState(Devnode)) + " " + PnpNarrow(KvPnpService(Devnode)));
  }
  // What each adapter's line lost, so that a run can tell the line's losses from the PC's.
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    if (State_) {
      for (const auto& [Port, Adapter] : State_->Adapters) {
        for (uint32_t Channel : {1u, 2u}) {
          const kvsim::BChannelStats B = Adapter.Model->BChannel(Channel);
          Lines.push_back("adapter " + std::to_string(Port) + " b" + std::to_string(Channel) + " tx-overruns " +
                          std::to_string(B.TxOverruns) + " tx-underruns " + std::to_string(B.TxUnderruns) +
                          " rx-overruns " + std::to_string(B.RxOverruns) + " rx-underruns " +
                          std::to_string(B.RxUnderruns));
        }
      }
    }
  }
  // Copied under the lock and used after its release, because UsbHost takes the same lock.
  std::vector<ULONG> Ports;
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    if (State_) {
      Ports = State_->Ports;
    }
  }
  if (CUsbHostController* Host = UsbHost()) {
    for (ULONG Port : Ports) {
      Lines.push_back("usb " + std::to_string(Port) + " " + UsbPortStateName(Host->PortState(Port)));
    }
  }
  return Lines;
}

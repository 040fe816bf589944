// The setup tools' sequence on a fresh 64-bit Windows 7 PC on the exchange, from the install medium as the build
// lays it out, copied onto the PC as D:\: kvusb's package preinstalled from D:\usb as the USB driver CD does;
// Install from D:\setup through its wizard (kvcapi and kvmpa running on their root devices, their files, services,
// the uninstaller and both registry keys in place); an adapter plugged in, which kvusb drives and kvcapi opens, and
// CAPI applications on it (the controller through the installed library, a call to the exchange's echo); the
// uninstaller the uninstall key names; the Cleaner through the launcher, the adapter unplugged during its wait;
// a restart, after which the PC holds what it held before, but for what the sequence is known to leave. And the
// uninstall with a CAPI application holding kvcapi open.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RobotPcFixture.h"

namespace {

constexpr char kSheet[] = "Korvel Tesselo";
constexpr char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvel CAPI 2.0 Treiber";
constexpr char kProductKey[] = "Software\\Korvel\\CAPI 2.0";
// kvusb's adapter arrived and kvcapi opened its D-channel on it (a layer-1 line kvcapi prints once its layer-1
// trace is on).
constexpr char kAdapterArrival[] = "pnp: interface arrival \\??\\USB#";
constexpr char kDChannelOpen[] = "#vc 0 open completed, status 0\n";

// What the sequence leaves on the PC, and the restart after it: the two logs; kvusb.sys and kvusb's service key
// (removing kvusb's package keeps them); difxapi.dll, copied for the uninstaller; the empty key Software\Korvel of
// the product key; the class keys of the CAPI class and the maker's USB class; and what this Windows has from the
// start on a real PC and the substitute makes on first use (the INF and driver store folders, the keys of the
// uninstall entries and of the critical device database), with the empty device ID keys whose instances went.
// A line that ends with a space stands for every line it begins; a key stands for its parents too.
const char* const kLeft[] = {
    "file Windows/Temp/kvCapi.log ",
    "file Windows/Temp/kvUsbCleaner.log ",
    "file Windows/System32/drivers/kvusb.sys ",
    "key [\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvusb]",
    "value [\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvusb] ",
    "file Windows/difxapi.dll ",
    "key [\\Registry\\Machine\\Software\\Korvel]",
    "key [\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4B564341-5049-4B56-8000-000000000001}]",
    "value [\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4B564341-5049-4B56-8000-000000000001}] ",
    "key [\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4B565553-4200-4B56-8000-000000000001}]",
    "value [\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4B565553-4200-4B56-8000-000000000001}] ",
    "folder Windows/inf",
    "folder Windows/System32/DriverStore",
    "folder Windows/System32/DriverStore/FileRepository",
    "key [\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall]",
    "key [\\Registry\\Machine\\System\\CurrentControlSet\\Control\\CriticalDeviceDatabase]",
    "key [\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ROOT\\CAPI]",
    "key [\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ROOT\\NET]",
    "key [\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_1D4B&PID_3000]",
};

bool LeftBehind(const std::string& line)
{
  const std::string parent = line.rfind("key [", 0) == 0 ? line.substr(0, line.size() - 1) + "\\" : "";
  for (const std::string left : kLeft) {
    if (left.back() == ' ' ? line.rfind(left, 0) == 0
                           : line == left || (!parent.empty() && left.rfind(parent, 0) == 0)) {
      return true;
    }
  }
  return false;
}

class MediumSequenceTest : public RobotPcFixture {
protected:
  void SetUp() override
  {
    m_Profile = "7-x64";
    RobotPcFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    std::filesystem::copy(KV_MEDIUM_DIR, m_Machine + "/D", std::filesystem::copy_options::recursive);
    m_Socket = m_Root + "/exchange.sock";
    m_Exchange = StartChild({SIMEXCHANGE_PATH, "--listen", m_Socket}, "", nullptr, SIGTERM);
    ASSERT_GT(m_Exchange, 0);
    struct stat info;
    for (int waited = 0; waited < kBoundMilliseconds && stat(m_Socket.c_str(), &info) != 0; waited += 10) {
      usleep(10000);
    }
    ASSERT_EQ(stat(m_Socket.c_str(), &info), 0) << "simexchange did not start listening";
  }
  void TearDown() override
  {
    if (m_Pc != nullptr) {
      RobotPcFixture::TearDown();
    }
    if (m_Exchange > 0) {
      kill(m_Exchange, SIGTERM);
      WaitChildExit(m_Exchange, kBoundMilliseconds);
    }
  }

  bool OnDisk(const std::string& relative) const { return std::filesystem::exists(m_Machine + "/" + relative); }
  static std::string Text(const char* path, const char* name)
  {
    HKEY key = nullptr;
    char text[MAX_PATH] = "";
    DWORD size = sizeof(text);
    DWORD type = 0;
    const bool read =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) == ERROR_SUCCESS &&
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
        type == REG_SZ;
    if (key != nullptr) {
      RegCloseKey(key);
    }
    return read ? std::string(text, strnlen(text, size)) : "";
  }
  // What a program answers on its standard output (a host program, or one of the PC's with pc), and its exit code.
  static int Output(const std::vector<std::string>& arguments, const std::string& machine, std::string* text)
  {
    int output = -1;
    const pid_t pid = StartChild(arguments, machine, &output);
    std::string line;
    while (pid > 0 && ReadChildLine(output, &line, kBoundMilliseconds)) {
      *text += line + "\n";
    }
    if (output >= 0) {
      close(output);
    }
    return pid > 0 ? WaitChildExit(pid, kBoundMilliseconds) : -1;
  }
  std::string PcAnswer(const std::string& command)
  {
    std::string text;
    Output({SIMPC_PATH, command, m_Machine}, "", &text);
    return text;
  }
  // A program the one under the robot started (the uninstaller's command interpreter), let run to its end.
  void RunStartedProgram(const std::string& image)
  {
    ROBOT_PROCESS process;
    ASSERT_TRUE(m_Robot->WaitForProcess(image, kRobotBound, &process)) << image << " was not started";
    ASSERT_EQ(Client(process.Pid).Attach(kStartTick, kStartTime), "ok") << image;
    ASSERT_EQ(Client(process.Pid).Command("run"), "ok") << image;
    Client(process.Pid).Settle();
    ASSERT_TRUE(m_Robot->WaitEnded(process.Pid, kRobotBound)) << image;
  }
  // What a setup program starts at its end to carry out the PC's RunOnce values (runonce -r, and the GrpConv
  // command it runs), let run to its end.
  void RunRunOnce()
  {
    ROBOT_PROCESS runonce;
    ASSERT_TRUE(m_Robot->WaitForProcess("runonce.exe", kRobotBound, &runonce)) << "runonce -r was not started";
    EXPECT_EQ(runonce.CommandLine, "C:\\Windows\\System32\\runonce.exe -r");
    ASSERT_EQ(Client(runonce.Pid).Attach(kStartTick, kStartTime), "ok");
    ASSERT_EQ(Client(runonce.Pid).Command("run"), "ok");
    ASSERT_NO_FATAL_FAILURE(RunStartedProgram("grpconv.exe"));
    Client(runonce.Pid).Settle();
    ASSERT_TRUE(m_Robot->WaitEnded(runonce.Pid, kRobotBound));
  }
  // The PC's state, shut down, as lines: every folder and file below C:\ (a file with its content's hash) and every
  // key and value of its registry as the PC keeps it on disk.
  std::set<std::string> State() const
  {
    std::set<std::string> lines;
    const std::filesystem::path disk = m_Machine + "/C";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(disk)) {
      const std::string path = std::filesystem::relative(entry.path(), disk).string();
      lines.insert(entry.is_directory()
                       ? "folder " + path
                       : "file " + path + " " + std::to_string(std::hash<std::string>{}(Read("C/" + path))));
    }
    // The hive lists a key of its own only when it has no subkeys: every key is taken with all its parents.
    std::istringstream hive(Read("registry.hive"));
    std::string key;
    for (std::string line; std::getline(hive, line);) {
      if (line.rfind("[", 0) == 0) {
        key = line;
        for (size_t end = key.find('\\', 2); end != std::string::npos; end = key.find('\\', end + 1)) {
          lines.insert("key " + key.substr(0, end) + "]");
        }
        lines.insert("key " + key);
      } else if (!line.empty() && !key.empty()) {
        lines.insert("value " + key + " " + line);
      }
    }
    return lines;
  }
  // The state of the PC, which boots again.
  std::set<std::string> Snapshot()
  {
    ShutDown();
    const std::set<std::string> state = State();
    Boot();
    return state;
  }
  // After a restart (which carries out what waits for it), the PC holds what it held before and what kLeft names.
  void ExpectAsBefore(const std::set<std::string>& before)
  {
    ShutDown();
    ASSERT_NO_FATAL_FAILURE(Boot());
    ShutDown();
    const std::set<std::string> after = State();
    std::string added, gone;
    for (const std::string& line : after) {
      if (before.count(line) == 0 && !LeftBehind(line)) {
        added += line + "\n";
      }
    }
    for (const std::string& line : before) {
      if (after.count(line) == 0) {
        gone += line + "\n";
      }
    }
    EXPECT_EQ(added, "");
    EXPECT_EQ(gone, "");
  }
  // Presses or clicks through the sheet's steps ("press next", "click 1040"), settling after each.
  void Walk(const std::string& sheet, const std::vector<std::string>& steps)
  {
    for (const std::string& step : steps) {
      const size_t space = step.find(' ');
      ASSERT_EQ(Act(step.substr(0, space) + " " + sheet + step.substr(space)), "clicked") << step;
      ASSERT_TRUE(Settle()) << step;
    }
  }

  // Install from D:\setup in English, through its wizard to the finish page (its dump answered) and Finish.
  void Install(std::string* finish)
  {
    ASSERT_GT(Start("D/setup/Install.exe", "D:\\setup\\Install.exe 0x0409", "D/setup"), 0);
    ASSERT_TRUE(Settle());
    const std::string sheet = Window("dialog", kSheet);
    ASSERT_FALSE(sheet.empty()) << Act("windows");
    ASSERT_NO_FATAL_FAILURE(Walk(sheet, {"press next", "click 1040", "press next", "press next"}));
    *finish = Dump(sheet);
    EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
    EXPECT_EQ(ExitCode(), 1);
    ASSERT_NO_FATAL_FAILURE(RunRunOnce());
  }
  // The adapter plugged in on the exchange: kvusb drives it from its package and kvcapi opens its D-channel.
  void PlugAdapter()
  {
    std::string text;
    ASSERT_EQ(Output({KV_CAPI_DEVICE_APP, "--gtest_filter=TraceTest.*"}, m_Machine, &text), 0) << text;
    ASSERT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
    const size_t before = DebugLog().size();
    ASSERT_TRUE(m_Pc->Answers(
        "plug", {"adapter", "--exchange", m_Socket, "--msn", "100", "--line", "pc", "--fast", "10"}, "port 1"));
    EXPECT_TRUE(DebugLogUntil([before](const std::string& log) {
      const size_t arrival = log.find(kAdapterArrival, before);
      return arrival != std::string::npos && log.find(kDChannelOpen, arrival) != std::string::npos;
    })) << DebugLog();
  }
  // The uninstaller as the uninstall key names it, Yes answered: its dialog once the steps are done.
  std::string UninstallDialog()
  {
    const std::string command = Text(kUninstallKey, "UninstallString");
    EXPECT_EQ(command, "C:\\Windows\\kvcapiremove.exe remove");
    if (Start("C/Windows/kvcapiremove.exe", command, "C/Windows") <= 0 || !Settle()) {
      return "";
    }
    const std::string question = Window("dialog", "Korvel CAPI 2.0 driver");
    if (question.empty() || Act("click " + question + " \"Yes\"") != "clicked" || !Settle()) {
      ADD_FAILURE() << "no confirmation answered: " << Act("windows");
      return "";
    }
    const std::string dialog = Window("dialog", "Korvel CAPI 2.0");
    EXPECT_FALSE(dialog.empty()) << Act("windows");
    return dialog;
  }
  // The launcher from D:\ in English starts the 64-bit Cleaner, which finds the adapter and kvusb's package; both
  // groups chosen, the adapter unplugged at the wait page's third pass, the removal: the finish page says both
  // went, and kvusb runs no more.
  void Clean()
  {
    const pid_t launcher = Start("D/startup.exe", "D:\\startup.exe 0x0409", "D");
    ASSERT_GT(launcher, 0);
    ROBOT_PROCESS cleaner;
    ASSERT_TRUE(m_Robot->WaitForProcess("Cleaner.exe", kRobotBound, &cleaner));
    EXPECT_EQ(cleaner.CommandLine, "\"D:\\amd64\\Cleaner.exe\" 0x0409");
    m_Program = cleaner.Pid;
    ASSERT_EQ(Client().Attach(kStartTick, kStartTime), "ok");
    ASSERT_EQ(Act("run"), "ok");
    ASSERT_TRUE(Settle());
    const std::string sheet = Window("dialog", kSheet);
    ASSERT_FALSE(sheet.empty()) << Act("windows");
    ASSERT_NO_FATAL_FAILURE(Walk(sheet, {"press next"}));
    const std::string selection = Dump(sheet);
    EXPECT_NE(selection.find("1033 check \"remove Korvel USB Devices\" checked\n"), std::string::npos) << selection;
    EXPECT_NE(selection.find("1038 check \"remove Korvel USB Treiber\" checked\n"), std::string::npos) << selection;
    EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
    ASSERT_NO_FATAL_FAILURE(RunTimedPasses(3));
    ASSERT_TRUE(m_Pc->Request("unplug", {"1"}));
    ASSERT_TRUE(Settle());
    const std::string finish = Dump(sheet);
    EXPECT_NE(finish.find("1024 static \"The Korvel devices and drivers have been deinstalled.\"\n"), std::string::npos)
        << finish;
    EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
    Client().Settle();
    EXPECT_TRUE(m_Robot->WaitEnded(cleaner.Pid, kRobotBound));
    EXPECT_EQ(WaitChildExit(launcher, kRobotBound), 0);
    ASSERT_NO_FATAL_FAILURE(RunRunOnce());
    const std::string status = PcAnswer("status");
    EXPECT_EQ(status.find("kvusb"), std::string::npos) << status;
  }

  std::string m_Socket;
  pid_t m_Exchange = -1;
};

TEST_F(MediumSequenceTest, InstallPlugCallUninstallAndCleanRunFromTheMedium)
{
  const std::set<std::string> before = Snapshot();
  ASSERT_TRUE(m_Pc->Request("preinstall", {"D:\\usb\\kvusb.inf"})) << DebugLog();

  std::string finish;
  ASSERT_NO_FATAL_FAILURE(Install(&finish));
  EXPECT_NE(finish.find("1207 static \"The \"Korvel CAPI 2.0 driver\" will be installed on your PC.\""),
            std::string::npos)
      << finish;
  std::string status = PcAnswer("status");
  EXPECT_NE(status.find("devnode ROOT\\CAPI\\0000 Started kvcapi\n"), std::string::npos) << status;
  EXPECT_NE(status.find("devnode ROOT\\NET\\0000 Started kvmpa\n"), std::string::npos) << status;
  EXPECT_EQ(ServiceState("kvcapi"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(ServiceState("kvmpa"), static_cast<DWORD>(SERVICE_RUNNING));
  // The drivers and the class installer, the libraries of both widths, the uninstaller and what it imports.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"C/Windows/System32/drivers/kvcapi.sys", "D/kvcapi.sys"},
      {"C/Windows/System32/drivers/kvmpa.sys", "D/kvmpa.sys"},
      {"C/Windows/System32/kvcpinst.dll", "D/kvcpinst.dll"},
      {"C/Windows/System32/capi2064.dll", "D/capi2064.dll"},
      {"C/Windows/SysWOW64/capi2032.dll", "D/capi2032.dll"},
      {"C/Windows/kvcapiremove.exe", "D/setup/Install.exe"},
      {"C/Windows/difxapi.dll", "D/setup/difxapi.dll"},
  };
  for (const auto& [installed, source] : files) {
    EXPECT_TRUE(OnDisk(installed)) << installed;
    EXPECT_EQ(Read(installed), Read(source)) << installed;
  }
  EXPECT_TRUE(HasKey(kUninstallKey));
  EXPECT_TRUE(HasKey(kProductKey));

  ASSERT_NO_FATAL_FAILURE(PlugAdapter());
  status = PcAnswer("status");
  EXPECT_NE(status.find("Started kvusb\n"), std::string::npos) << status;
  // The library Install put into System32 reaches the adapter through kvcapi; a call to the echo gets its data
  // back.
  std::string info;
  EXPECT_EQ(Output({KV_KVCALL_PATH, "E", "info"}, m_Machine, &info), 0) << info;
  EXPECT_NE(info.find("E: 1 controller(s)\n"), std::string::npos) << info;
  std::string call;
  EXPECT_EQ(Output({KV_CAPI_DEVICE_APP, "--gtest_filter=OutgoingCallTest.DataGoesToTheEchoAndBackInTransparentMode"},
                   m_Machine, &call),
            0)
      << call;
  EXPECT_NE(call.find("[  PASSED  ] 1 test."), std::string::npos) << call;

  const std::string dialog = UninstallDialog();
  ASSERT_FALSE(dialog.empty());
  const std::string removal = Dump(dialog);
  EXPECT_EQ(Act("click " + dialog + " 2"), "clicked");
  EXPECT_EQ(ExitCode(), 0);
  ASSERT_NO_FATAL_FAILURE(RunStartedProgram("cmd.exe"));
  EXPECT_NE(removal.find("1044 static \"The driver has been removed from your PC successfully.\"\n"), std::string::npos)
      << removal;
  status = PcAnswer("status");
  EXPECT_EQ(status.find("kvcapi"), std::string::npos) << status;
  EXPECT_EQ(status.find("kvmpa"), std::string::npos) << status;
  EXPECT_EQ(ServiceState("kvcapi"), 0U);
  EXPECT_EQ(ServiceState("kvmpa"), 0U);
  for (const char* gone :
       {"C/Windows/System32/drivers/kvcapi.sys", "C/Windows/System32/drivers/kvmpa.sys",
        "C/Windows/System32/capi2064.dll", "C/Windows/SysWOW64/capi2032.dll", "C/Windows/kvcapiremove.exe"}) {
    EXPECT_FALSE(OnDisk(gone)) << gone;
  }
  EXPECT_FALSE(HasKey(kUninstallKey));
  EXPECT_FALSE(HasKey(kProductKey));

  ASSERT_NO_FATAL_FAILURE(Clean());

  ExpectAsBefore(before);
}

// A CAPI application holds kvcapi open with a call up while the uninstaller runs: kvcapi's removal is refused, and
// the dialog tells it with the restart offered and preselected; Finish restarts the PC, after which kvcapi runs
// no more and nothing of it is left; the adapter, still plugged in, and the Cleaner's run leave the PC as before.
TEST_F(MediumSequenceTest, AnApplicationHoldingKvcapiDuringTheUninstallIsToldAndTheChosenRestartIsMade)
{
  const std::set<std::string> before = Snapshot();
  ASSERT_TRUE(m_Pc->Request("preinstall", {"D:\\usb\\kvusb.inf"})) << DebugLog();
  std::string finish;
  ASSERT_NO_FATAL_FAILURE(Install(&finish));
  ASSERT_NO_FATAL_FAILURE(PlugAdapter());
  int output = -1;
  const pid_t holder = StartChild(
      {KV_CAPI_DEVICE_APP, "--gtest_filter=LeaveTest.ACallUpWhenTheApplicationGoes", "--hold"}, m_Machine, &output);
  ASSERT_GT(holder, 0);
  const bool connected = WaitChildLine(output, "connected", kBoundMilliseconds);
  close(output);
  ASSERT_TRUE(connected);

  const std::string dialog = UninstallDialog();
  ASSERT_FALSE(dialog.empty());
  EXPECT_EQ(Dump(dialog), "dialog 136 \"Korvel CAPI 2.0\" cursor arrow\n"
                          "  1045 static \"Korvel CAPI 2.0 driver\"\n"
                          "  1046 static \"\"\n"
                          "  1042 progress 239 of 0..240 step 40\n"
                          "  1044 static \"Not everything could be removed from your PC. The log file kvCapi.log in "
                          "the Windows Temp folder lists what is left.\"\n"
                          "  1214 radio \"Yes, I want to restart my computer now\" checked\n"
                          "  1015 radio \"No, I will restart my computer later\"\n"
                          "  2 button \"&Finish\"");
  EXPECT_NE(PcAnswer("status").find("devnode ROOT\\CAPI\\0000 Started kvcapi\n"), std::string::npos);
  // The restart ends every program.
  kill(holder, SIGKILL);
  WaitChildExit(holder, kBoundMilliseconds);
  EXPECT_EQ(Act("click " + dialog + " 2"), "clicked");
  EXPECT_EQ(ExitCode(), 0);
  EXPECT_TRUE(Restarted()) << DebugLog();
  const std::string status = PcAnswer("status");
  EXPECT_EQ(status.find("kvcapi"), std::string::npos) << status;
  EXPECT_EQ(ServiceState("kvcapi"), 0U);
  for (const char* gone : {"C/Windows/System32/drivers/kvcapi.sys", "C/Windows/System32/capi2064.dll",
                           "C/Windows/SysWOW64/capi2032.dll", "C/Windows/kvcapiremove.exe"}) {
    EXPECT_FALSE(OnDisk(gone)) << gone;
  }
  EXPECT_FALSE(HasKey(kUninstallKey));

  // The adapter stayed plugged in across the restart: kvusb drives it again, without kvcapi.
  EXPECT_TRUE(DebugLogUntil([](const std::string& log) {
    const size_t boot = log.find("simpc: boot", log.find("simpc: restart asked by process"));
    const size_t arrival = boot == std::string::npos ? boot : log.find(kAdapterArrival, boot);
    return arrival != std::string::npos &&
           log.find("simpc: the adapter on port 1 is back\n", arrival) != std::string::npos;
  })) << DebugLog();
  ASSERT_NO_FATAL_FAILURE(Clean());
  ExpectAsBefore(before);
}

} // namespace

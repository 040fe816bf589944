// kvcall: the demo's CAPI 2.0 application. It binds to the CAPI library of its width (capi2064.dll or
// capi2032.dll, found where the setup installs it) and uses nothing but the CAPI functions:
//
//   kvcall NAME info                           what CAPI reports about the adapter
//   kvcall NAME listen [--modes M,M] [--blocks N] [--size S]
//                                              answers one incoming call per mode
//   kvcall NAME call NUMBER [--modes M,M] [--blocks N] [--size S]
//                                              makes one call per mode and hangs up
//
// A mode is "hdlc" (B1 0, 64 kbit/s with HDLC framing) or "transparent" (B1 1). In each call both sides send N
// blocks of S octets and check what the other side sent: numbered blocks in HDLC mode, a byte stream in
// transparent mode, where the line idles between blocks (in ones, or in the far adapter's idle pattern). Every CAPI
// message put or got is printed as one line "TIME NAME put|got MESSAGE ..." (TIME in seconds since 1970), the result of
// each call as "NAME: MODE: sent ... received ... verified" or "NAME: MODE: FAILED ...". Exit 0 only when every call
// was made, its data verified and it was cleared.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <CapiLibrary.h>

namespace {

constexpr bool kNarrow = sizeof(void*) == 4;
constexpr const char* kLibrary = kNarrow ? "capi2032.dll" : "capi2064.dll";
// Where DataLength lies in a DATA_B3 message of this width, and the length of its header.
constexpr size_t kDataLengthOffset = kNarrow ? 16 : 20;
constexpr USHORT kDataB3Header = kNarrow ? 22 : 26;
constexpr DWORD kController = 1;
constexpr DWORD kWindow = 7;
constexpr DWORD kMaxBlock = 2048;
// A call that makes no progress for this long fails the run rather than hang it.
constexpr int kStallSeconds = 20;

enum : USHORT {
  kConnect = 0x02,
  kConnectActive = 0x03,
  kDisconnect = 0x04,
  kListen = 0x05,
  kInfo = 0x08,
  kFacility = 0x80,
  kConnectB3 = 0x82,
  kConnectB3Active = 0x83,
  kDisconnectB3 = 0x84,
  kDataB3 = 0x86,
};
enum : UCHAR { kReq = 0x80, kConf = 0x81, kInd = 0x82, kResp = 0x83 };

const char* CommandName(UCHAR command)
{
  switch (command) {
  case kConnect:
    return "CONNECT";
  case kConnectActive:
    return "CONNECT_ACTIVE";
  case kDisconnect:
    return "DISCONNECT";
  case kListen:
    return "LISTEN";
  case kInfo:
    return "INFO";
  case kFacility:
    return "FACILITY";
  case kConnectB3:
    return "CONNECT_B3";
  case kConnectB3Active:
    return "CONNECT_B3_ACTIVE";
  case kDisconnectB3:
    return "DISCONNECT_B3";
  case kDataB3:
    return "DATA_B3";
  default:
    return "UNKNOWN";
  }
}

const char* SubName(UCHAR sub)
{
  switch (sub) {
  case kReq:
    return "REQ";
  case kConf:
    return "CONF";
  case kInd:
    return "IND";
  case kResp:
    return "RESP";
  default:
    return "?";
  }
}

USHORT U16(const UCHAR* p)
{
  return static_cast<USHORT>(p[0] | p[1] << 8);
}
DWORD U32(const UCHAR* p)
{
  return static_cast<DWORD>(U16(p) | static_cast<DWORD>(U16(p + 2)) << 16);
}

// A CAPI message under construction: the header, then parameters in order.
class CMessageBuilder {
public:
  CMessageBuilder(UCHAR command, UCHAR sub) : m_bytes(8, 0)
  {
    m_bytes[4] = command;
    m_bytes[5] = sub;
  }
  CMessageBuilder& u8(UCHAR value)
  {
    m_bytes.push_back(value);
    return *this;
  }
  CMessageBuilder& u16(USHORT value) { return u8(static_cast<UCHAR>(value)).u8(static_cast<UCHAR>(value >> 8)); }
  CMessageBuilder& u32(DWORD value) { return u16(static_cast<USHORT>(value)).u16(static_cast<USHORT>(value >> 16)); }
  CMessageBuilder& u64(ULONGLONG value) { return u32(static_cast<DWORD>(value)).u32(static_cast<DWORD>(value >> 32)); }
  CMessageBuilder& empty() { return u8(0); }
  CMessageBuilder& structure(const std::vector<UCHAR>& content)
  {
    u8(static_cast<UCHAR>(content.size()));
    m_bytes.insert(m_bytes.end(), content.begin(), content.end());
    return *this;
  }
  // The B protocol struct: B1, B2 transparent (1), B3 transparent (0), no configurations.
  CMessageBuilder& bProtocol(USHORT b1) { return structure({static_cast<UCHAR>(b1), 0, 1, 0, 0, 0, 0, 0, 0}); }
  std::vector<UCHAR>& finish(DWORD applId, USHORT number)
  {
    m_bytes[0] = static_cast<UCHAR>(m_bytes.size());
    m_bytes[1] = static_cast<UCHAR>(m_bytes.size() >> 8);
    m_bytes[2] = static_cast<UCHAR>(applId);
    m_bytes[3] = static_cast<UCHAR>(applId >> 8);
    m_bytes[6] = static_cast<UCHAR>(number);
    m_bytes[7] = static_cast<UCHAR>(number >> 8);
    return m_bytes;
  }

private:
  std::vector<UCHAR> m_bytes;
};

// A number as the called party number struct: type of number unknown, ISDN numbering plan.
std::vector<UCHAR> CalledNumber(const std::string& digits)
{
  std::vector<UCHAR> content = {0x81};
  content.insert(content.end(), digits.begin(), digits.end());
  return content;
}

// The digits of a party number struct at p; a calling number's first octet without bit 8 is followed by the
// presentation octet.
std::string Digits(const UCHAR* p, bool calling)
{
  const size_t length = p[0];
  const size_t skip = calling && length >= 1 && (p[1] & 0x80) == 0 ? 2 : 1;
  return length >= skip ? std::string(reinterpret_cast<const char*>(p + 1 + skip), length - skip) : "";
}

double Now()
{
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct MODE {
  std::string Name;
  USHORT B1;
};

struct OPTIONS {
  std::vector<MODE> Modes = {{"hdlc", 0}};
  DWORD Blocks = 8;
  DWORD Size = 256;
};

// The caller's start block: the callee sends nothing before it has one (see Exchange).
constexpr UCHAR kStartOctet = 0xA5;
constexpr USHORT kStartLength = 16;
constexpr USHORT kStartHandle = 0xFFFF;
constexpr std::chrono::milliseconds kStartRepeat{50};
constexpr std::chrono::seconds kStartTime{10};

// What the line carries while no data flow: ones while the far end sends nothing, the far adapter's idle pattern
// while it has no write to send, and flags still on their way from an HDLC call before.
bool IsTransparentIdle(UCHAR octet)
{
  return octet == 0xFF || octet == 0x55 || octet == 0x7E;
}

// The octet at position i of what a side sends in transparent mode: never an idle octet or a start octet.
UCHAR StreamOctet(ULONGLONG i)
{
  static const std::vector<UCHAR> alphabet = [] {
    std::vector<UCHAR> octets;
    for (int octet = 0; octet < 256; octet++) {
      if (!IsTransparentIdle(static_cast<UCHAR>(octet)) && octet != kStartOctet) {
        octets.push_back(static_cast<UCHAR>(octet));
      }
    }
    return octets;
  }();
  return alphabet[i % alphabet.size()];
}

class CApplication {
public:
  explicit CApplication(std::string name) : m_name(std::move(name)) {}

  bool Start(const OPTIONS& options)
  {
    m_options = options;
    if (!m_capi.Load(kLibrary)) {
      return Fail("cannot load " + std::string(kLibrary));
    }
    const DWORD info = m_capi.Register(1024 + 1024 * kWindow, 1, kWindow, kMaxBlock, &m_applId);
    if (info != 0) {
      return Fail("CAPI_REGISTER answered " + Hex(info));
    }
    printf("%.6f %s registered application %u\n", Now(), m_name.c_str(), static_cast<unsigned>(m_applId));
    StartWatchdog();
    return true;
  }

  bool Info()
  {
    char text[64] = {};
    m_capi.GetManufacturer(text);
    printf("%s: manufacturer \"%s\"\n", m_name.c_str(), text);
    DWORD major = 0, minor = 0, makerMajor = 0, makerMinor = 0;
    m_capi.GetVersion(&major, &minor, &makerMajor, &makerMinor);
    printf("%s: CAPI version %u.%u, manufacturer version %u.%u\n", m_name.c_str(), static_cast<unsigned>(major),
           static_cast<unsigned>(minor), static_cast<unsigned>(makerMajor), static_cast<unsigned>(makerMinor));
    memset(text, 0, sizeof(text));
    m_capi.GetSerialNumber(text);
    printf("%s: serial number \"%s\"\n", m_name.c_str(), text);
    UCHAR profile[64] = {};
    DWORD info = m_capi.GetProfile(profile, 0);
    if (info != 0) {
      return Fail("CAPI_GET_PROFILE(0) answered " + Hex(info));
    }
    printf("%s: %u controller(s)\n", m_name.c_str(), U16(profile));
    info = m_capi.GetProfile(profile, kController);
    if (info != 0) {
      return Fail("CAPI_GET_PROFILE(1) answered " + Hex(info));
    }
    printf("%s: controller 1: %u B-channels, global options %08X, B1 %08X, B2 %08X, B3 %08X\n", m_name.c_str(),
           U16(profile + 2), static_cast<unsigned>(U32(profile + 4)), static_cast<unsigned>(U32(profile + 8)),
           static_cast<unsigned>(U32(profile + 12)), static_cast<unsigned>(U32(profile + 16)));
    return true;
  }

  bool Listen()
  {
    // Bit 0 of the CIP mask: every call.
    Put(CMessageBuilder(kListen, kReq).u32(kController).u32(0).u32(1).u32(0).empty().empty());
    const std::vector<UCHAR> conf = Expect(kListen, kConf);
    return !conf.empty() && Checked(U16(&conf[12]), "LISTEN_CONF");
  }

  bool Answer(const MODE& mode)
  {
    m_mode = mode;
    std::vector<UCHAR> indication = std::move(m_nextCall);
    m_nextCall.clear();
    if (indication.empty()) {
      indication = Expect(kConnect, kInd);
    }
    if (indication.empty()) {
      return false;
    }
    m_plci = U32(&indication[8]);
    Put(CMessageBuilder(kConnect, kResp).u32(m_plci).u16(0).bProtocol(mode.B1).empty().empty().empty().empty());
    if (Expect(kConnectActive, kInd).empty()) {
      return false;
    }
    Put(CMessageBuilder(kConnectActive, kResp).u32(m_plci));
    const std::vector<UCHAR> b3 = Expect(kConnectB3, kInd);
    if (b3.empty()) {
      return false;
    }
    m_ncci = U32(&b3[8]);
    Put(CMessageBuilder(kConnectB3, kResp).u32(m_ncci).u16(0).empty());
    if (Expect(kConnectB3Active, kInd).empty()) {
      return false;
    }
    Put(CMessageBuilder(kConnectB3Active, kResp).u32(m_ncci));
    // The caller hangs up once both directions are through.
    return Exchange(false) && AwaitClearing() && Report();
  }

  bool Call(const std::string& number, const MODE& mode)
  {
    m_mode = mode;
    // CIP 2: unrestricted digital information.
    Put(CMessageBuilder(kConnect, kReq)
            .u32(kController)
            .u16(2)
            .structure(CalledNumber(number))
            .empty()
            .empty()
            .empty()
            .bProtocol(mode.B1)
            .empty()
            .empty()
            .empty()
            .empty());
    const std::vector<UCHAR> conf = Expect(kConnect, kConf);
    if (conf.empty() || !Checked(U16(&conf[12]), "CONNECT_CONF")) {
      return false;
    }
    m_plci = U32(&conf[8]);
    if (Expect(kConnectActive, kInd).empty()) {
      return false;
    }
    Put(CMessageBuilder(kConnectActive, kResp).u32(m_plci));
    Put(CMessageBuilder(kConnectB3, kReq).u32(m_plci).empty());
    const std::vector<UCHAR> b3conf = Expect(kConnectB3, kConf);
    if (b3conf.empty() || !Checked(U16(&b3conf[12]), "CONNECT_B3_CONF")) {
      return false;
    }
    m_ncci = U32(&b3conf[8]);
    if (Expect(kConnectB3Active, kInd).empty()) {
      return false;
    }
    Put(CMessageBuilder(kConnectB3Active, kResp).u32(m_ncci));
    if (!Exchange(true)) {
      return false;
    }
    Put(CMessageBuilder(kDisconnectB3, kReq).u32(m_ncci).empty());
    return AwaitClearing(true) && Report();
  }

  void Release()
  {
    if (m_applId != 0) {
      m_capi.Release(m_applId);
      m_applId = 0;
    }
  }

  bool Fail(const std::string& why)
  {
    printf("%s: %s: FAILED: %s\n", m_name.c_str(), m_mode.Name.c_str(), why.c_str());
    fflush(stdout);
    return false;
  }

private:
  static std::string Hex(DWORD value)
  {
    char text[16];
    snprintf(text, sizeof(text), "0x%04X", static_cast<unsigned>(value));
    return text;
  }

  bool Checked(USHORT info, const char* what) { return info == 0 || Fail(std::string(what) + " info " + Hex(info)); }

  void Put(CMessageBuilder& builder)
  {
    std::vector<UCHAR>& message = builder.finish(m_applId, m_number++);
    Trace("put", message.data());
    const DWORD info = m_capi.PutMessage(m_applId, message.data());
    if (info != 0) {
      Fail("CAPI_PUT_MESSAGE answered " + Hex(info));
      exit(1);
    }
  }

  // The message waiting, if any, answering what needs no decision (INFO_IND, FACILITY_IND) on the way.
  bool TakeMessage(std::vector<UCHAR>* taken)
  {
    UCHAR* message = nullptr;
    if (m_capi.GetMessage(m_applId, reinterpret_cast<LPVOID*>(&message)) != 0 || message == nullptr) {
      return false;
    }
    m_progress.store(true);
    Trace("got", message);
    std::vector<UCHAR> copy(message, message + U16(message));
    if (copy[5] == kInd && copy[4] == kInfo) {
      Put(CMessageBuilder(kInfo, kResp).u32(U32(&copy[8])));
      return false;
    }
    if (copy[5] == kInd && copy[4] == kFacility) {
      Put(CMessageBuilder(kFacility, kResp).u32(U32(&copy[8])).u16(U16(&copy[12])).empty());
      return false;
    }
    *taken = std::move(copy);
    return true;
  }

  std::vector<UCHAR> Next()
  {
    std::vector<UCHAR> message;
    do {
      m_capi.WaitForSignal(m_applId);
    } while (!TakeMessage(&message));
    return message;
  }

  // The next message if one comes within the time, else nothing.
  std::vector<UCHAR> NextWithin(std::chrono::milliseconds time)
  {
    const auto bound = std::chrono::steady_clock::now() + time;
    std::vector<UCHAR> message;
    while (!TakeMessage(&message) && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return message;
  }

  // The next message, which must be the one named; data and clearing that come early are handled on the way.
  std::vector<UCHAR> Expect(UCHAR command, UCHAR sub)
  {
    for (;;) {
      std::vector<UCHAR> message = Next();
      if (message[4] == command && message[5] == sub) {
        return message;
      }
      if (message[4] == kDisconnect && message[5] == kInd) {
        Put(CMessageBuilder(kDisconnect, kResp).u32(U32(&message[8])));
        Fail(std::string("the call was cleared (reason ") + Hex(U16(&message[12])) + ") while waiting for " +
             CommandName(command) + "_" + SubName(sub));
        return {};
      }
      if (message[4] == kDisconnectB3 && message[5] == kInd) {
        Put(CMessageBuilder(kDisconnectB3, kResp).u32(U32(&message[8])));
        continue;
      }
      if (!Handle(message)) {
        Fail(std::string("unexpected ") + CommandName(message[4]) + "_" + SubName(message[5]) + " while waiting for " +
             CommandName(command) + "_" + SubName(sub));
        return {};
      }
    }
  }

  // Data traffic: confirmations free a window slot, indications are checked and answered.
  bool Handle(const std::vector<UCHAR>& message)
  {
    if (message[4] != kDataB3) {
      return false;
    }
    if (message[5] == kConf) {
      const USHORT info = U16(&message[14]);
      if (info != 0) {
        m_dataFailed = "DATA_B3_CONF info " + Hex(info);
      }
      if (U16(&message[12]) == kStartHandle) {
        m_startOut = false;
      } else {
        m_sentConfirmed++;
      }
      return true;
    }
    if (message[5] == kInd) {
      ULONG_PTR data = 0;
      memcpy(&data, &message[12], sizeof(data));
      const USHORT length = U16(&message[kDataLengthOffset]);
      const USHORT handle = U16(&message[kDataLengthOffset + 2]);
      Received(reinterpret_cast<const UCHAR*>(data), length);
      Put(CMessageBuilder(kDataB3, kResp).u32(m_ncci).u16(handle));
      return true;
    }
    return false;
  }

  ULONGLONG ExpectedOctets() const { return static_cast<ULONGLONG>(m_options.Blocks) * m_options.Size; }

  // The block after the last says that the callee has all of the caller's blocks.
  void Received(const UCHAR* data, USHORT length)
  {
    if (m_mode.B1 == 0 && length == kStartLength &&
        std::all_of(data, data + length, [](UCHAR octet) { return octet == kStartOctet; })) {
      m_peerStarted = true;
      return;
    }
    if (m_mode.B1 == 0) {
      m_peerStarted = true;
    }
    if (m_mode.B1 == 0 && m_receivedOctets == ExpectedOctets()) {
      if (length == m_options.Size && memcmp(data, Block(m_options.Blocks).data(), length) == 0) {
        m_peerDone = true;
      } else if (m_dataFailed.empty()) {
        m_dataFailed = "a block arrived after the last";
      }
      return;
    }
    if (m_mode.B1 == 0) {
      // One numbered block per frame.
      if (length != m_options.Size || BlockNumber(data) != m_receivedBlocks ||
          memcmp(data, Block(m_receivedBlocks).data(), length) != 0) {
        char head[64];
        snprintf(head, sizeof(head), " (%u octets: %02X %02X %02X %02X %02X %02X ...)", length, data[0], data[1],
                 data[2], data[3], data[4], data[5]);
        m_dataFailed = "block " + std::to_string(m_receivedBlocks) + " arrived wrong" + head;
      }
      m_receivedBlocks++;
      m_receivedOctets += length;
      return;
    }
    for (USHORT i = 0; i < length; i++) {
      if (IsTransparentIdle(data[i]) || data[i] == kStartOctet) {
        m_peerStarted = m_peerStarted || data[i] == kStartOctet;
        continue;
      }
      m_peerStarted = true;
      const ULONGLONG position = m_receivedOctets + m_doneOctets;
      if (data[i] != StreamOctet(position) && m_dataFailed.empty()) {
        m_dataFailed = "octet " + std::to_string(position) + " of the stream arrived wrong";
      }
      if (m_receivedOctets < ExpectedOctets()) {
        m_receivedOctets++;
      } else if (++m_doneOctets == m_options.Size) {
        m_peerDone = true;
      }
    }
  }

  static DWORD BlockNumber(const UCHAR* block) { return U32(block); }

  // Block n of what this side sends: its number, then octets derived from it.
  std::vector<UCHAR> Block(DWORD n) const
  {
    std::vector<UCHAR> block(m_options.Size);
    for (size_t i = 0; i < block.size(); i++) {
      block[i] =
          static_cast<UCHAR>(m_mode.B1 == 0 ? n * 7 + i : StreamOctet(static_cast<ULONGLONG>(n) * block.size() + i));
    }
    if (m_mode.B1 == 0 && block.size() >= 4) {
      block[0] = static_cast<UCHAR>(n);
      block[1] = static_cast<UCHAR>(n >> 8);
      block[2] = static_cast<UCHAR>(n >> 16);
      block[3] = static_cast<UCHAR>(n >> 24);
    }
    return block;
  }

  void PutBlock(const std::vector<UCHAR>& buffer, DWORD number)
  {
    CMessageBuilder request(kDataB3, kReq);
    request.u32(m_ncci);
    if constexpr (kNarrow) {
      request.u32(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(buffer.data())));
    } else {
      request.u64(reinterpret_cast<ULONG_PTR>(buffer.data()));
    }
    request.u16(static_cast<USHORT>(buffer.size())).u16(static_cast<USHORT>(number)).u16(0);
    Put(request);
  }

  // Sends every block within the window and takes in the other side's until both directions are through. Octets
  // that reach a B-channel its end has not opened yet are lost, so neither side sends data before it has heard
  // from the other: the caller repeats a start block until the callee's data come, the callee starts on the first
  // start block. A confirmation only says that the block left this PC: the caller, who clears the call, also waits
  // until the callee says it has every block, or the last blocks still on the line would be cut off.
  bool Exchange(bool caller)
  {
    m_sent = m_sentConfirmed = m_receivedBlocks = 0;
    m_receivedOctets = m_doneOctets = 0;
    m_peerStarted = m_peerDone = m_startOut = false;
    m_dataFailed.clear();
    m_buffers.assign(kWindow + 2, {});
    m_buffers[kWindow + 1].assign(kStartLength, kStartOctet);
    const auto startBound = std::chrono::steady_clock::now() + kStartTime;
    auto nextStart = std::chrono::steady_clock::now();
    while (m_sentConfirmed < m_options.Blocks || m_receivedOctets < ExpectedOctets() || (caller && !m_peerDone)) {
      const auto now = std::chrono::steady_clock::now();
      if (caller && !m_peerStarted && !m_startOut && now >= nextStart) {
        if (now > startBound) {
          return Fail("the callee never answered the start block");
        }
        PutBlock(m_buffers[kWindow + 1], kStartHandle);
        m_startOut = true;
        nextStart = now + kStartRepeat;
      }
      while (m_peerStarted && m_sent < m_options.Blocks && m_sent - m_sentConfirmed < kWindow) {
        std::vector<UCHAR>& buffer = m_buffers[m_sent % kWindow];
        buffer = Block(m_sent);
        PutBlock(buffer, m_sent);
        m_sent++;
      }
      // Until the callee answers, the caller looks again now and then for its start block's turn.
      std::vector<UCHAR> message = caller && !m_peerStarted ? NextWithin(kStartRepeat) : Next();
      if (message.empty()) {
        continue;
      }
      if (message[4] == kDisconnect && message[5] == kInd) {
        Put(CMessageBuilder(kDisconnect, kResp).u32(U32(&message[8])));
        return Fail("the call was cleared (reason " + Hex(U16(&message[12])) + ") during the data exchange");
      }
      if (message[4] == kDisconnectB3 && message[5] == kInd) {
        Put(CMessageBuilder(kDisconnectB3, kResp).u32(U32(&message[8])));
        return Fail("the B3 connection was cleared during the data exchange");
      }
      if (!Handle(message)) {
        return Fail(std::string("unexpected ") + CommandName(message[4]) + "_" + SubName(message[5]) +
                    " during the data exchange");
      }
      if (!m_dataFailed.empty()) {
        return Fail(m_dataFailed);
      }
    }
    if (!caller) {
      m_buffers[kWindow] = Block(m_options.Blocks);
      PutBlock(m_buffers[kWindow], m_options.Blocks);
    }
    return true;
  }

  // B3 and the call cleared: the caller asks for it (DISCONNECT_B3_REQ already put), the callee waits for it.
  bool AwaitClearing(bool caller = false)
  {
    if (caller) {
      const std::vector<UCHAR> conf = Expect(kDisconnectB3, kConf);
      if (conf.empty() || !Checked(U16(&conf[12]), "DISCONNECT_B3_CONF")) {
        return false;
      }
    }
    bool b3Cleared = false;
    for (;;) {
      std::vector<UCHAR> message = Next();
      if (message[4] == kDisconnectB3 && message[5] == kInd) {
        Put(CMessageBuilder(kDisconnectB3, kResp).u32(U32(&message[8])));
        b3Cleared = true;
        if (caller) {
          Put(CMessageBuilder(kDisconnect, kReq).u32(m_plci).empty());
        }
      } else if (message[4] == kDisconnect && message[5] == kConf) {
        if (!Checked(U16(&message[12]), "DISCONNECT_CONF")) {
          return false;
        }
      } else if (message[4] == kDisconnect && message[5] == kInd) {
        Put(CMessageBuilder(kDisconnect, kResp).u32(U32(&message[8])));
        return b3Cleared || Fail("DISCONNECT_IND came before DISCONNECT_B3_IND");
      } else if (message[4] == kDataB3 && message[5] == kInd) {
        Handle(message); // transparent mode idles until the B-channel closes
      } else if (message[4] == kConnect && message[5] == kInd && m_nextCall.empty()) {
        // The caller may call again before this call's DISCONNECT_IND, which waits for the DISCONNECT_B3_RESP.
        m_nextCall = std::move(message);
      } else if (!Handle(message)) {
        return Fail(std::string("unexpected ") + CommandName(message[4]) + "_" + SubName(message[5]) +
                    " while the call was cleared");
      }
    }
  }

  bool Report()
  {
    if (!m_dataFailed.empty()) {
      return Fail(m_dataFailed);
    }
    printf("%s: %s: sent %u blocks (%llu octets), received %llu octets, verified\n", m_name.c_str(),
           m_mode.Name.c_str(), static_cast<unsigned>(m_sent),
           static_cast<unsigned long long>(static_cast<ULONGLONG>(m_sent) * m_options.Size),
           static_cast<unsigned long long>(m_receivedOctets));
    fflush(stdout);
    return true;
  }

  void Trace(const char* direction, const UCHAR* message)
  {
    const UCHAR command = message[4];
    const UCHAR sub = message[5];
    // Data traffic is summed up in the result line.
    if (command == kDataB3) {
      return;
    }
    std::string detail;
    char field[64];
    if (U16(message) >= 12) {
      // The address names what its highest non-zero part holds: NCCI above the PLCI above the controller.
      const DWORD address = U32(message + 8);
      snprintf(field, sizeof(field), " %s %08X",
               (address >> 16) != 0           ? "NCCI"
               : ((address >> 8) & 0xFF) != 0 ? "PLCI"
                                              : "controller",
               static_cast<unsigned>(address));
      detail += field;
    }
    if (sub == kConf && U16(message) >= 14) {
      snprintf(field, sizeof(field), " info %04X", U16(message + 12));
      detail += field;
    }
    if (sub == kInd && (command == kDisconnect || command == kDisconnectB3) && U16(message) >= 14) {
      snprintf(field, sizeof(field), " reason %04X", U16(message + 12));
      detail += field;
    }
    if (command == kConnect && sub == kInd && U16(message) > 15) {
      const UCHAR* called = message + 14;
      const UCHAR* calling = called + 1 + called[0];
      detail += " called \"" + Digits(called, false) + "\" calling \"" + Digits(calling, true) + "\"";
    }
    printf("%.6f %s %s %s_%s%s\n", Now(), m_name.c_str(), direction, CommandName(command), SubName(sub),
           detail.c_str());
    fflush(stdout);
  }

  // A run that stops making progress ends with a failure instead of waiting for ever.
  void StartWatchdog()
  {
    std::thread([this] {
      for (;;) {
        m_progress.store(false);
        std::this_thread::sleep_for(std::chrono::seconds(kStallSeconds));
        if (!m_progress.load()) {
          Fail("no CAPI message for " + std::to_string(kStallSeconds) + " s");
          _exit(1);
        }
      }
    }).detach();
  }

  std::string m_name;
  OPTIONS m_options;
  CAPI_LIBRARY m_capi;
  DWORD m_applId = 0;
  USHORT m_number = 1;
  MODE m_mode = {"-", 0};
  DWORD m_plci = 0;
  DWORD m_ncci = 0;
  DWORD m_sent = 0;
  DWORD m_sentConfirmed = 0;
  DWORD m_receivedBlocks = 0;
  ULONGLONG m_receivedOctets = 0;
  // Of the callee's block after the last (transparent mode: octets of it seen so far).
  DWORD m_doneOctets = 0;
  bool m_peerDone = false;
  // Data or a start block came from the other side; a start block of this side waits for its confirmation.
  bool m_peerStarted = false;
  bool m_startOut = false;
  std::string m_dataFailed;
  // A CONNECT_IND that came while the call before was being cleared.
  std::vector<UCHAR> m_nextCall;
  std::vector<std::vector<UCHAR>> m_buffers;
  std::atomic<bool> m_progress{true};
};

int Usage()
{
  fprintf(stderr, "usage: kvcall NAME info\n"
                  "       kvcall NAME listen [--modes hdlc,transparent] [--blocks N] [--size S]\n"
                  "       kvcall NAME call NUMBER [--modes hdlc,transparent] [--blocks N] [--size S]\n");
  return 2;
}

bool ParseOptions(int argc, char** argv, int first, OPTIONS* options)
{
  for (int i = first; i < argc; i++) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      return false;
    }
    const std::string value = argv[++i];
    if (option == "--modes") {
      options->Modes.clear();
      size_t start = 0;
      while (start <= value.size()) {
        const size_t end = std::min(value.find(',', start), value.size());
        const std::string name = value.substr(start, end - start);
        if (name == "hdlc") {
          options->Modes.push_back({name, 0});
        } else if (name == "transparent") {
          options->Modes.push_back({name, 1});
        } else {
          return false;
        }
        start = end + 1;
      }
    } else if (option == "--blocks" || option == "--size") {
      char* end = nullptr;
      const unsigned long number = strtoul(value.c_str(), &end, 10);
      const unsigned long low = option == "--size" ? 4 : 1;
      const unsigned long high = option == "--size" ? kMaxBlock : 100000;
      if (*end != '\0' || number < low || number > high) {
        return false;
      }
      (option == "--blocks" ? options->Blocks : options->Size) = static_cast<DWORD>(number);
    } else {
      return false;
    }
  }
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 3) {
    return Usage();
  }
  const std::string verb = argv[2];
  OPTIONS options;
  const bool calling = verb == "call";
  if ((calling && argc < 4) || (verb != "info" && verb != "listen" && !calling) ||
      !ParseOptions(argc, argv, calling ? 4 : 3, &options)) {
    return Usage();
  }
  CApplication application(argv[1]);
  if (!application.Start(options)) {
    return 1;
  }
  bool good = true;
  if (verb == "info") {
    good = application.Info();
  } else if (verb == "listen") {
    good = application.Listen();
    for (size_t i = 0; good && i < options.Modes.size(); i++) {
      good = application.Answer(options.Modes[i]);
    }
  } else {
    for (size_t i = 0; good && i < options.Modes.size(); i++) {
      good = application.Call(argv[3], options.Modes[i]);
    }
  }
  application.Release();
  return good ? 0 : 1;
}

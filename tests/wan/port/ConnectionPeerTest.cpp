// libcapi20's CAPI 2.0 coder as an independent reader of every standard message the connection sends: each whole
// call is scripted, and each message it put is decoded by libcapi20 and described field by field. DATA_B3_REQ is
// left to the byte tests: its 26-byte layout with a 64-bit data pointer is this system's own. tshark's X.25
// dissector reads the address block of the X.25 NCPI as the call request packet that carries it.
#include <capiutils.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>

#include "IsdnTestBench.h"

namespace {

std::string Hex(unsigned Value)
{
  char Text[16];
  snprintf(Text, sizeof(Text), "%X", Value);
  return Text;
}

// A struct parameter as "{80 31 32 33}"; "{}" when it is empty or absent.
std::string Struct(const _cstruct Value)
{
  std::string Text = "{";
  if (Value != nullptr) {
    for (unsigned Index = 1; Index <= Value[0]; Index++) {
      Text += (Index > 1 ? " " : "") + Hex(Value[Index]);
    }
  }
  return Text + "}";
}

// libcapi20 reads a B protocol as seven members whatever its length says, so it takes the parameter behind the
// connection's six-member B protocol (no global configuration) for the seventh: what follows a B protocol is left to
// the byte tests.
std::string BProtocol(const _cmsg& Message)
{
  if (Message.BProtocol != CAPI_COMPOSE) {
    return " b default";
  }
  return " b " + std::to_string(Message.B1protocol) + "/" + std::to_string(Message.B2protocol) + "/" +
         std::to_string(Message.B3protocol) + " " + Struct(Message.B1configuration) + Struct(Message.B2configuration) +
         Struct(Message.B3configuration);
}

// What libcapi20 read: the command, the application, the number and the address, then the parameters of the
// command that the connection fills.
std::string Described(std::vector<UCHAR> Bytes)
{
  _cmsg Message;
  memset(&Message, 0, sizeof(Message));
  Bytes.resize(2048, 0);
  if (capi_message2cmsg(&Message, Bytes.data()) != 0) {
    return "undecodable";
  }
  std::string Text = std::string(capi_cmd2str(Message.Command, Message.Subcommand)) + " app " +
                     std::to_string(Message.ApplId) + " #" + std::to_string(Message.Messagenumber) + " adr " +
                     Hex(Message.adr.adrController);
  switch (CAPICMD(Message.Command, Message.Subcommand)) {
  case CAPI_CONNECT_REQ:
    Text += " cip " + std::to_string(Message.CIPValue) + " called " + Struct(Message.CalledPartyNumber) + " calling " +
            Struct(Message.CallingPartyNumber) + " subaddresses " + Struct(Message.CalledPartySubaddress) +
            Struct(Message.CallingPartySubaddress) + BProtocol(Message);
    break;
  case CAPI_CONNECT_RESP:
    Text += " reject " + std::to_string(Message.Reject) + BProtocol(Message);
    break;
  case CAPI_LISTEN_REQ:
    Text += " info mask " + Hex(Message.InfoMask) + " cip mask " + Hex(Message.CIPmask) + " " + Hex(Message.CIPmask2) +
            " calling " + Struct(Message.CallingPartyNumber);
    break;
  case CAPI_CONNECT_B3_REQ:
  case CAPI_CONNECT_B3_RESP:
  case CAPI_DISCONNECT_B3_REQ:
    if (Message.Command == CAPI_CONNECT_B3 && Message.Subcommand == CAPI_RESP) {
      Text += " reject " + std::to_string(Message.Reject);
    }
    Text += " ncpi " + Struct(Message.NCPI);
    break;
  case CAPI_DATA_B3_RESP:
    Text += " handle " + std::to_string(Message.DataHandle);
    break;
  default:
    break;
  }
  return Text;
}

struct PEER_CALL {
  const char* Name;
  std::vector<std::string> Actions;
  // What libcapi20 reads in each message sent, in order; "@" stands for the application ID.
  std::vector<std::string> Read;
};

void PrintTo(const PEER_CALL& Call, std::ostream* Out)
{
  *Out << Call.Name;
}

class ConnectionPeerTest : public ConnectionBench, public ::testing::WithParamInterface<PEER_CALL> {};

TEST_P(ConnectionPeerTest, Libcapi20ReadsEveryMessageSentAsBuilt)
{
  for (const std::string& Action : GetParam().Actions) {
    Act(Action);
  }
  std::vector<std::string> Read;
  for (const std::vector<UCHAR>& Message : SentMessages()) {
    Read.push_back(Described(Message));
  }
  std::vector<std::string> Expected;
  for (std::string Line : GetParam().Read) {
    Line.replace(Line.find('@'), 1, std::to_string(AppId()));
    Expected.push_back(Line);
  }
  EXPECT_EQ(Expected, Read);
}

// The connection's B protocol as it stands before a VC sets its own: 0/0/0 with empty configurations.
INSTANTIATE_TEST_SUITE_P(
    Calls, ConnectionPeerTest,
    ::testing::Values(
        PEER_CALL{"OutgoingCallClearedByTheNetworkAfterABlock",
                  {"call", "connect_conf 0", "active", "b3_conf 0", "b3_active", "data 7", "confirm", "disc_b3_ind 0",
                   "disc_ind 3490"},
                  {"CONNECT_REQ app @ #1 adr 1 cip 2 called {80 31 32 33} calling {} subaddresses {}{} b 0/0/0 {}{}{}",
                   "CONNECT_ACTIVE_RESP app @ #100 adr 101", "CONNECT_B3_REQ app @ #2 adr 101 ncpi {}",
                   "CONNECT_B3_ACTIVE_RESP app @ #101 adr 10101", "DATA_B3_RESP app @ #102 adr 10101 handle 7",
                   "DISCONNECT_B3_RESP app @ #103 adr 10101", "DISCONNECT_REQ app @ #3 adr 101",
                   "DISCONNECT_RESP app @ #104 adr 101"}},
        PEER_CALL{"OutgoingCallClearedByTheUser",
                  {"call", "connect_conf 0", "active", "b3_conf 0", "b3_active", "hangup", "disc_b3_conf",
                   "disc_b3_ind 0", "disc_conf 0", "disc_ind 3490"},
                  {"CONNECT_REQ app @ #1 adr 1 cip 2 called {80 31 32 33} calling {} subaddresses {}{} b 0/0/0 {}{}{}",
                   "CONNECT_ACTIVE_RESP app @ #100 adr 101", "CONNECT_B3_REQ app @ #2 adr 101 ncpi {}",
                   "CONNECT_B3_ACTIVE_RESP app @ #101 adr 10101", "DISCONNECT_B3_REQ app @ #3 adr 10101 ncpi {}",
                   "DISCONNECT_B3_RESP app @ #102 adr 10101", "DISCONNECT_REQ app @ #4 adr 101",
                   "DISCONNECT_RESP app @ #103 adr 101"}},
        PEER_CALL{"IncomingCallAccepted",
                  {"listen", "listen_conf 0", "connect_ind", "alert_conf 0", "accept", "active", "b3_ind", "b3_active"},
                  {"LISTEN_REQ app @ #1 adr 1 info mask 40 cip mask 4 0 calling {}", "ALERT_REQ app @ #2 adr 101",
                   "CONNECT_RESP app @ #100 adr 101 reject 0 b 0/0/0 {}{}{}", "CONNECT_ACTIVE_RESP app @ #101 adr 101",
                   "CONNECT_B3_RESP app @ #102 adr 10101 reject 0 ncpi {}",
                   "CONNECT_B3_ACTIVE_RESP app @ #103 adr 10101"}},
        PEER_CALL{"IncomingCallRejected",
                  {"listen", "listen_conf 0", "connect_ind", "alert_conf 0", "reject", "disc_ind 3490"},
                  {"LISTEN_REQ app @ #1 adr 1 info mask 40 cip mask 4 0 calling {}", "ALERT_REQ app @ #2 adr 101",
                   "CONNECT_RESP app @ #100 adr 101 reject 1 b default", "DISCONNECT_RESP app @ #101 adr 101"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A pcap of one frame of the first user link type, which tshark is told to read as X.25.
std::string WriteUserPcap(const std::vector<UCHAR>& Frame)
{
  char Path[] = "/tmp/kvmpax25.XXXXXX";
  const int File = mkstemp(Path);
  if (File < 0) {
    return "";
  }
  close(File);
  const ULONG Header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 147};
  const ULONG Record[4] = {0, 0, (ULONG)Frame.size(), (ULONG)Frame.size()};
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char*>(Header), sizeof(Header));
  Out.write(reinterpret_cast<const char*>(Record), sizeof(Record));
  Out.write(reinterpret_cast<const char*>(Frame.data()), (std::streamsize)Frame.size());
  return Path;
}

std::string TsharkX25(const std::string& Pcap)
{
  const std::string Command = std::string(KV_TSHARK) + " -r '" + Pcap +
                              "' -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"x.25\",\"0\",\"\",\"0\",\"\"' -T fields"
                              " -E separator=/s -e x25.type -e x25.called_address -e x25.calling_address"
                              " -e _ws.malformed 2>/dev/null";
  std::string Output;
  if (FILE* Pipe = popen(Command.c_str(), "r")) {
    char Text[256];
    while (fgets(Text, sizeof(Text), Pipe) != nullptr) {
      Output += Text;
    }
    pclose(Pipe);
  }
  return Output;
}

using X25PeerTest = ConnectionBench;

TEST_F(X25PeerTest, TsharkReadsTheNcpiAddressBlockAsTheCallRequestsAddresses)
{
  ASSERT_TRUE(Connection->setX25Ncpi("1234", "567", nullptr, 0, nullptr, 0));
  for (const char* Action : {"call", "connect_conf 0", "active"}) {
    Act(Action);
  }
  std::vector<std::vector<UCHAR>> Messages = SentMessages();
  ASSERT_FALSE(Messages.empty());
  std::vector<UCHAR> ConnectB3 = Messages.back();
  ConnectB3.resize(2048, 0);
  _cmsg Message;
  memset(&Message, 0, sizeof(Message));
  ASSERT_EQ(0u, capi_message2cmsg(&Message, ConnectB3.data()));
  ASSERT_EQ(CAPI_CONNECT_B3_REQ, CAPICMD(Message.Command, Message.Subcommand));
  // The NCPI: flags, group, channel, then the call request packet from its address block on.
  const _cstruct Ncpi = Message.NCPI;
  ASSERT_TRUE(Ncpi != nullptr && Ncpi[0] > 3);
  std::vector<UCHAR> Packet = {(UCHAR)(0x10 | (Ncpi[2] & 0x0F)), Ncpi[3], 0x0B};
  Packet.insert(Packet.end(), Ncpi + 4, Ncpi + 1 + Ncpi[0]);
  const std::string Pcap = WriteUserPcap(Packet);
  ASSERT_FALSE(Pcap.empty());
  EXPECT_EQ("0x0b 1234 567 \n", TsharkX25(Pcap));
  unlink(Pcap.c_str());
}

} // namespace

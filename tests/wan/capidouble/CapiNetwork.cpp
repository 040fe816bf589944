/*
 * Plays the network for one application of the double, in two directions. Act turns a verb into a
 * message, and Deliver injects it and waits until the application's get has completed with it.
 * Collect and Await fetch the recorded puts and hand each to Take, which stores it for the Sent
 * methods and notes the numbers that later confirmations echo. A connect_conf or listen_conf
 * therefore needs its request collected first, while data_conf collects by itself. The state has
 * no lock, so calls on one object must not overlap.
 */
#include "CapiNetwork.h"

#include <stdio.h>

#include <sstream>

#include <gtest/gtest.h>

#include "CapiDouble.h"
#include "MessageBuilder.h"

namespace capidouble {

namespace {

std::string Hex(ULONG Value)
{
  char Text[16];
  snprintf(Text, sizeof(Text), "%X", Value);
  return Text;
}

// Reads a little-endian word: 0x86, 0x81 gives 0x8186. Offset + 1 must lie inside the message;
// nothing checks it.
USHORT Word(const std::vector<UCHAR>& Message, size_t Offset)
{
  return static_cast<USHORT>(Message[Offset] | Message[Offset + 1] << 8);
}

ULONG Dword(const std::vector<UCHAR>& Message, size_t Offset)
{
  return Word(Message, Offset) | static_cast<ULONG>(Word(Message, Offset + 2)) << 16;
}

constexpr USHORT ConnectReq = 0x8002;
constexpr USHORT ConnectResp = 0x8302;
constexpr USHORT ListenReq = 0x8005;
constexpr USHORT DataB3Req = 0x8086;

} // namespace

// The command word is at offset 4 and the address at 8. A CONNECT_RESP also shows the word at 12,
// which tells an accept (0) from a reject (1).
std::string MessageLine(const std::vector<UCHAR>& Message)
{
  std::string Line = Hex(Word(Message, 4)) + " " + Hex(Dword(Message, 8));
  if (Word(Message, 4) == ConnectResp) {
    Line += " reject " + std::to_string(Word(Message, 12));
  }
  return Line;
}

void CapiNetwork::Deliver(const std::vector<UCHAR>& Message, const std::vector<UCHAR>& Data)
{
  Inject(App, Message, Data);
  // A time-out means the application had no get waiting for the message. It is recorded as a test
  // failure and the scenario goes on.
  if (!WaitDelivered(App)) {
    ADD_FAILURE_AT(__FILE__, __LINE__);
  }
}

void CapiNetwork::DeliverData(const std::vector<UCHAR>& Data, USHORT Handle)
{
  Deliver(kvtest::MessageBuilder(static_cast<USHORT>(App), 0x8286, NetworkNumber++)
              .u32(Ncci)
              .u64(0)
              .u16(static_cast<USHORT>(Data.size()))
              .u16(Handle)
              .u16(0)
              .build(),
          Data);
}

bool CapiNetwork::Act(const std::string& Action)
{
  std::istringstream Words(Action);
  std::string Verb;
  ULONG Value = 0;
  // The value is read as hex, "disc_ind 3490" giving 0x3490, and stays 0 when the action has none.
  Words >> Verb >> std::hex >> Value;
  auto Message = [this](USHORT CommandWord, USHORT Number, ULONG Address) {
    return kvtest::MessageBuilder(static_cast<USHORT>(App), CommandWord, Number).u32(Address);
  };
  auto Info = static_cast<USHORT>(Value);
  if (Verb == "connect_conf") {
    Deliver(Message(0x8102, ConnectRequestNumber, Plci).u16(Info).build());
  } else if (Verb == "listen_conf") {
    Deliver(Message(0x8105, ListenRequestNumber, 1).u16(Info).build());
  } else if (Verb == "connect_ind" || Verb == "connect_ind_nobch" || Verb == "connect_ind_ctrl2") {
    kvtest::MessageBuilder Indication = Message(0x8202, NetworkNumber++, Verb == "connect_ind_ctrl2" ? 0x102 : Plci);
    // The empty parameters keep their places, so that the last one, filled only for
    // connect_ind_nobch, is found at its position.
    Indication.u16(2)
        .text({0x80}, CalledNumber)
        .text({0x21, 0x80}, CallingNumber)
        .empty()
        .empty()
        .empty()
        .empty()
        .empty();
    if (Verb == "connect_ind_nobch") {
      Indication.structure({2, 2, 0, 0, 0, 0});
    } else {
      Indication.empty();
    }
    Deliver(Indication.build());
  } else if (Verb == "alert_conf") {
    // Here and in the b3_conf, disc_b3_conf and disc_conf branches the message number is fixed,
    // not taken from a request.
    Deliver(Message(0x8101, 7, Plci).u16(Info).build());
  } else if (Verb == "active") {
    Deliver(Message(0x8203, NetworkNumber++, Plci).empty().empty().empty().build());
  } else if (Verb == "b3_ind") {
    Deliver(Message(0x8282, NetworkNumber++, Ncci).empty().build());
  } else if (Verb == "b3_conf") {
    Deliver(Message(0x8182, 8, Ncci).u16(Info).build());
  } else if (Verb == "b3_active") {
    Deliver(Message(0x8283, NetworkNumber++, Ncci).empty().build());
  } else if (Verb == "disc_b3_ind") {
    Deliver(Message(0x8284, NetworkNumber++, Ncci).u16(Info).empty().build());
  } else if (Verb == "disc_b3_conf") {
    Deliver(Message(0x8184, 9, Ncci).u16(0).build());
  } else if (Verb == "disc_ind") {
    Deliver(Message(0x8204, NetworkNumber++, Plci).u16(Info).build());
  } else if (Verb == "disc_conf") {
    Deliver(Message(0x8104, 10, Plci).u16(Info).build());
  } else if (Verb == "get_fails") {
    // Uses the full 32-bit Value, as Info would cut C0000120 to 0120.
    InjectFailure(App, static_cast<NTSTATUS>(Value));
    WaitDelivered(App);
  } else if (Verb == "data") {
    DeliverData({1, 2, 3}, Info);
  } else if (Verb == "data_conf") {
    // Fetches requests sent since the last look; with none left to confirm, the action returns
    // false like an unknown verb.
    Collect();
    if (Unconfirmed.empty()) {
      return false;
    }
    DATA_REQUEST Request = Unconfirmed.front();
    Unconfirmed.pop_front();
    Deliver(Message(0x8186, Request.Number, Ncci).u16(Request.Handle).u16(Info).build());
  } else {
    return false;
  }
  return true;
}

// The words are read before the message is moved away at the end. In a DATA_B3_REQ the handle is
// at offset 22, behind the data's length at 20.
void CapiNetwork::Take(std::vector<UCHAR> Message, std::vector<UCHAR> Data)
{
  USHORT CommandWord = Word(Message, 4);
  if (CommandWord == ConnectReq) {
    ConnectRequestNumber = Word(Message, 6);
  } else if (CommandWord == ListenReq) {
    ListenRequestNumber = Word(Message, 6);
  } else if (CommandWord == DataB3Req) {
    Unconfirmed.push_back({Word(Message, 6), Word(Message, 22)});
    CollectedData.push_back(std::move(Data));
  }
  Collected.push_back(std::move(Message));
}

void CapiNetwork::Collect()
{
  for (PUT& Put : TakePuts(App)) {
    Take(std::move(Put.Message), std::move(Put.Data));
  }
}

// The timeout holds for each put waited for, not for the whole: with Count 3 and 5000 ms it can
// take nearly 15 seconds. Messages collected earlier and still unread count too.
bool CapiNetwork::Await(size_t Count, ULONG TimeoutMilliseconds)
{
  Collect();
  while (Collected.size() < Count) {
    PUT Put;
    if (!WaitPut(App, &Put, TimeoutMilliseconds)) {
      return false;
    }
    Take(std::move(Put.Message), std::move(Put.Data));
  }
  return true;
}

// Empties only the list of messages, which Sent shares; the data for SentData and the requests
// awaiting confirmation stay.
std::vector<std::vector<UCHAR>> CapiNetwork::SentMessages()
{
  Collect();
  std::vector<std::vector<UCHAR>> Messages;
  Messages.swap(Collected);
  return Messages;
}

std::vector<std::vector<UCHAR>> CapiNetwork::SentData()
{
  Collect();
  std::vector<std::vector<UCHAR>> Data;
  Data.swap(CollectedData);
  return Data;
}

std::vector<std::string> CapiNetwork::Sent()
{
  std::vector<std::string> Lines;
  for (const std::vector<UCHAR>& Message : SentMessages()) {
    Lines.push_back(MessageLine(Message));
  }
  return Lines;
}

} // namespace capidouble

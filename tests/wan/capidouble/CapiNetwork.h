// The network's side of one CAPI application at the kvcapi double. Messages are named by a verb and a hex value
// ("connect_conf 0", "disc_ind 3490"; "get_fails C0000120" completes the application's get with that status) and
// delivered before the call returns; what the application sent is read
// back as "<command word> <address>" lines ("8004 101"; a CONNECT_RESP with " reject N"). Confirmations carry the
// numbers of the requests they answer, a DATA_B3_CONF those of the oldest DATA_B3_REQ not yet confirmed.
#pragma once

#include <wdm.h>

#include <deque>
#include <string>
#include <vector>

namespace capidouble {

class CapiNetwork {
public:
  explicit CapiNetwork(ULONG AppId = 1) : App(AppId) {}

  // False for a verb the network does not know.
  bool Act(const std::string& Action);
  void Deliver(const std::vector<UCHAR>& Message, const std::vector<UCHAR>& Data = {});
  // A DATA_B3_IND with these data and this handle.
  void DeliverData(const std::vector<UCHAR>& Data, USHORT Handle);

  // Takes what the application sent so far from the double; Await waits (real time, bounded) until at least
  // Count messages are taken and unread.
  void Collect();
  bool Await(size_t Count, ULONG TimeoutMilliseconds = 5000);
  // What was sent since the last look, taken.
  std::vector<std::string> Sent();
  std::vector<std::vector<UCHAR>> SentMessages();
  // The data of the DATA_B3_REQs sent since the last look, taken.
  std::vector<std::vector<UCHAR>> SentData();

  ULONG App;
  // The numbers a CONNECT_IND offers.
  std::string CalledNumber = "5551";
  std::string CallingNumber = "0301234";
  static constexpr ULONG Plci = 0x101;
  static constexpr ULONG Ncci = 0x10101;

private:
  struct DATA_REQUEST {
    USHORT Number;
    USHORT Handle;
  };
  void Take(std::vector<UCHAR> Message, std::vector<UCHAR> Data);

  std::vector<std::vector<UCHAR>> Collected;
  std::vector<std::vector<UCHAR>> CollectedData;
  std::deque<DATA_REQUEST> Unconfirmed;
  // The message numbers of the last requests, which their confirmations carry.
  USHORT ConnectRequestNumber = 0;
  USHORT ListenRequestNumber = 0;
  USHORT NetworkNumber = 100;
};

// The "<command word> <address>" line of a message.
std::string MessageLine(const std::vector<UCHAR>& Message);

} // namespace capidouble

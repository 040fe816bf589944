// The engine's call side against a played kvusb: D-channel frames are recorded and answered by the test, B-channel
// reads are held until the test delivers data or the stream is closed, and a manual clock drives the PLCI timers.
#pragma once

#include "EngineFixture.h"

// What kvusb answers a B-channel open, close or write and a D-channel write (success unless a test says otherwise).
struct PlayedB3Answers {
  NTSTATUS open = STATUS_SUCCESS;
  NTSTATUS write = STATUS_SUCCESS;
  NTSTATUS dchWrite = STATUS_SUCCESS;
  // B-channel and D-channel writes kept at kvusb until the test completes them.
  bool holdWrites = false;
};

// DSS1 message types the tests send and expect.
constexpr UCHAR Dss1Alerting = 0x01;
constexpr UCHAR Dss1CallProceeding = 0x02;
constexpr UCHAR Dss1Setup = 0x05;
constexpr UCHAR Dss1Connect = 0x07;
constexpr UCHAR Dss1SetupAcknowledge = 0x0D;
constexpr UCHAR Dss1ConnectAcknowledge = 0x0F;
constexpr UCHAR Dss1Disconnect = 0x45;
constexpr UCHAR Dss1Release = 0x4D;
constexpr UCHAR Dss1ReleaseComplete = 0x5A;
constexpr UCHAR Dss1Facility = 0x62;
constexpr UCHAR Dss1StatusEnquiry = 0x75;
constexpr UCHAR Dss1Status = 0x7D;
constexpr UCHAR Dss1Flag = 0x80;

// Elements of the network's frames: channel identification of B1 or B2, a cause.
std::vector<UCHAR> channel(UCHAR b);
std::vector<UCHAR> cause(UCHAR value);
// A CONNECT_REQ of application 1 for controller 1 with the B1 protocol.
kvtest::MessageBuilder connectReq(USHORT b1);

class CallTest : public EngineTest {
protected:
  void SetUp() override;
  void TearDown() override;

  // The DSS1 frames written on the D-channel so far (behind kvusb's header octet), taken once.
  std::vector<std::vector<UCHAR>> takeFrames();
  // The B-channel requests of one kind seen so far, by IOCTL code.
  std::vector<LowerWrite> requests(ULONG ioControlCode);
  // Completes the oldest read held on the stream with the data; false when none is held.
  bool deliverB3(ULONG stream, const std::vector<UCHAR>& data);
  size_t heldReads(ULONG stream);
  // Ends every read held on the stream with the status, as kvusb does at a removal.
  void endReads(ULONG stream, NTSTATUS status);
  // Completes the writes kept at kvusb with success; answers how many there were.
  size_t completeHeldWrites();
  // The messages the application has been signalled since the last call.
  std::vector<std::vector<UCHAR>> takeMessages();
  // A DSS1 frame from the network: protocol discriminator, call reference, type and elements.
  void receive(UCHAR callReference, UCHAR type, const std::vector<UCHAR>& elements = {});
  void advanceMs(ULONG milliseconds);

  // With the first application registered: CONNECT_REQ confirmed and SETUP on the line; answers the PLCI.
  ULONG placeCall(USHORT b1 = 1);
  // The call reference of the network's frames for an outgoing call.
  static UCHAR lineReference(ULONG plci) { return static_cast<UCHAR>(plci >> 8 | Dss1Flag); }
  // CONNECT_B3_REQ answered with its NCCI; the stream is open and its reads are posted.
  ULONG connectB3(ULONG plci);
  // An outgoing call connected on the B-channel with its B3 connection up; answers the NCCI.
  ULONG activeCall(UCHAR bChannel, USHORT b1 = 1);

  PlayedB3Answers answers;
  CCApplication* application = nullptr;

private:
  bool hold(PIRP irp);
  void completeHeldReads(ULONG stream, NTSTATUS status);

  std::mutex m_heldLock;
  std::vector<std::pair<ULONG, PIRP>> m_heldReads;
  std::vector<PIRP> m_heldWrites;
  size_t m_framesTaken = 0;
  size_t m_messagesTaken = 0;
};

// Fields of the messages and frames the tests look at.
USHORT commandOf(const std::vector<UCHAR>& message);
ULONG addressOf(const std::vector<UCHAR>& message);
USHORT infoOf(const std::vector<UCHAR>& message);
UCHAR frameType(const std::vector<UCHAR>& frame);
UCHAR frameCallReference(const std::vector<UCHAR>& frame);
// The cause value (extension bit cleared) of a frame's cause element; 0 without one.
UCHAR frameCause(const std::vector<UCHAR>& frame);

// The engine's call side against a played kvusb: D-channel frames are recorded and answered by the test, B-channel
// reads are held until the test delivers data or the stream is closed, and a manual clock drives the PLCI timers.
#pragma once

#include "EngineFixture.h"

// What kvusb answers a B-channel open, close or write (success unless a test says otherwise).
struct PlayedB3Answers {
  NTSTATUS open = STATUS_SUCCESS;
  NTSTATUS write = STATUS_SUCCESS;
};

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
  // The messages the application has been signalled since the last call.
  std::vector<std::vector<UCHAR>> takeMessages();
  // A DSS1 frame from the network: protocol discriminator, call reference, type and elements.
  void receive(UCHAR callReference, UCHAR type, const std::vector<UCHAR>& elements = {});
  void advanceMs(ULONG milliseconds);

  PlayedB3Answers answers;

private:
  bool hold(PIRP irp);
  void completeHeldReads(ULONG stream, NTSTATUS status);

  std::mutex m_heldLock;
  std::vector<std::pair<ULONG, PIRP>> m_heldReads;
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

// The USB ISDN adapter's firmware as a USB device: descriptors, vendor requests, the event pipe, the control
// channel, the B-channel pipes with their FIFOs, the D-channel toward the line and transfer channels (streams 3
// to 31) that loop every block back to the PC. The host substitute drives it through IUsbDevice; tests drive its
// clock, its line and its faults.
//
// The firmware's choices where the PC leaves a point open:
// - "block waiting" events use kind 0x01; a block the PC does not fetch is announced again after
//   ReannounceMilliseconds (and when its stream is opened again), and only the oldest waiting block of a stream
//   is announced at a time. A PC slower than that sees one block announced twice, and its second READ_BLOCK may
//   find nothing; tests that move the clock in larger steps than the PC can follow set it higher, or 0 for never;
// - READ_BLOCK for a stream with no waiting block, or for a stream that does not exist, is stalled; a READ_BLOCK
//   shorter than the block takes the block all the same (the rest is lost, as from a hardware FIFO);
// - WRITE_BLOCK, OPEN_STREAM and blocks on 0x05 for a stream that is not open are refused (stalled) or, on 0x05,
//   dropped and counted;
// - an OPEN_STREAM of an open stream is accepted: a B-channel starts afresh, other streams keep their blocks;
// - KV_VENDOR_RESET closes every stream and empties every queue; the device stays configured and on the line;
// - with a control channel, blocks for the PC are pushed on 0x84 (PushBlocksOnControlChannel), else announced;
// - every open B-channel sends one IN fragment of 32 line octets each 4 ms (divided by LineSpeedFactor), also when
//   the far end is silent; the B OUT mode byte chooses the idle fill when the PC's data run out (0x55: ones,
//   anything else: flags); D6 follows CBChannelModel;
// - D-channel frames from the line while stream 0 is closed, or longer than MaxControlTransferSize, are dropped;
// - vendor requests are answered in every device state (the PC sends GET_INFO before SET_CONFIGURATION); data
//   endpoints answer only while configured;
// - control requests are served one at a time: behind one that is NAKed the others wait;
// - vendor requests are recognised by the type bits of bmRequestType (0x40) and their direction bit, whatever the
//   recipient: the PC's bus driver sends them to "other" (0x43 out, 0xC3 in).
// - FIFO sizes are 512 octets per B-channel, maxControlTransferSize 256, as in AdapterSettings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "adapter/AdapterSettings.h"
#include "adapter/BChannelModel.h"
#include "adapter/ControlChannel.h"
#include "adapter/UsbDevice.h"
#include "line/LineLink.h"

namespace kvsim {

enum class FaultAction {
  Stall,         // the transfer is stalled; a data endpoint stays halted until CLEAR_FEATURE(ENDPOINT_HALT)
  Nak,           // the transfer never completes (a vendor request that times out, a dead pipe)
  NotResponding, // no handshake
  Unplug,        // the device is pulled out at this transfer
  ShortReply,    // an IN answer is cut to ShortLength bytes
};

struct FaultRule {
  uint8_t Endpoint = 0; // 0: control transfers
  int Request = -1;     // control: bRequest to match, -1 any
  int Index = -1;       // control: wIndex to match, -1 any
  uint32_t Skip = 0;    // matching transfers that pass before the fault hits
  uint32_t Count = 1;   // matching transfers it hits, 0 for all that follow
  FaultAction Action = FaultAction::Stall;
  size_t ShortLength = 0;
};

struct ControlRecord {
  UsbSetupPacket Setup;
  std::vector<uint8_t> OutData;
  UsbStatus Status = UsbStatus::Success;
  bool Pending = false; // NAKed, not answered
};

struct BChannelStats {
  bool Open = false;
  size_t FifoLevel = 0;
  uint64_t TxOverruns = 0;
  uint64_t TxUnderruns = 0;
  uint64_t RxOverruns = 0;
  uint64_t RxUnderruns = 0;
  uint64_t SyncAnswers = 0;
  uint64_t OctetsFromPc = 0;
  CBChannelModel::SyncPhase Phase = CBChannelModel::SyncPhase::None;
  bool FrameRunsDry = false; // see CBChannelModel::FrameRunsDry
};

class CAdapterModel : public IUsbDevice, private kvline::ILineSink {
public:
  explicit CAdapterModel(AdapterSettings settings = AdapterSettings());
  ~CAdapterModel() override;
  CAdapterModel(const CAdapterModel&) = delete;
  CAdapterModel& operator=(const CAdapterModel&) = delete;

  // IUsbDevice
  void SetEvents(IUsbDeviceEvents* events) override;
  bool IsPlugged() const override;
  void SubmitControl(const UsbSetupPacket& setup, std::vector<uint8_t> outData, UsbCompletion done) override;
  void SubmitIn(uint8_t endpoint, size_t length, UsbCompletion done) override;
  void SubmitOut(uint8_t endpoint, std::vector<uint8_t> data, UsbCompletion done) override;
  void Abort(uint8_t endpoint) override;
  void BusReset() override;

  // The line: attaches with the settings' line name and MSNs. False when the service cannot be reached.
  bool ConnectLine(kvline::ILineService* service);
  void DisconnectLine();
  // Asks the network to offer a call to the called number (a line of this exchange), as a test button would.
  bool RequestRing(const std::string& called, const std::string& calling);

  // Time. Tests advance a manual clock; StartClock runs it from the steady clock on a thread of its own, whose
  // completions must not call StopClock. On that clock an interval of an open B-channel waits (at most
  // PcAnswerWait) until the PC has answered the fragments it got, as its transfers posted again show, and has
  // sent more of an HDLC frame that the interval would otherwise cut off: the line
  // then slows down with a PC the machine holds up, instead of draining the FIFO under a frame the PC is late
  // to feed, which a real adapter never sees of a PC that keeps up in real time.
  static constexpr std::chrono::milliseconds PcAnswerWait{100};
  void AdvanceTime(std::chrono::microseconds elapsed);
  void StartClock();
  void StopClock();
  uint64_t NowMicroseconds() const;

  // Pulls the device out: pending transfers complete DeviceGone, so do all later ones; the line is detached.
  void Unplug();

  // Faults and raw injection.
  void AddFault(const FaultRule& rule);
  void ClearFaults();
  // The next IN transfers of the endpoint return exactly these packets, ahead of the firmware's own data.
  void InjectIn(uint8_t endpoint, std::vector<uint8_t> packet);
  // Sees and may change every packet the firmware sends on the endpoint (short, long, corrupt). It runs under the
  // device's lock and must not call the device.
  void SetInFilter(uint8_t endpoint, std::function<void(std::vector<uint8_t>&)> filter);
  // Announces a block of any length on the event pipe, whether or not one waits.
  void AnnounceBlock(uint32_t stream, uint16_t length);
  void InjectFifoError(uint8_t bits);
  // A block for the PC as if it came from the line or the loopback ([stream][payload]).
  void QueueBlockForPc(const Block& block);

  // What the tests observe.
  std::vector<ControlRecord> ControlLog() const;
  uint8_t Configuration() const;
  bool IsHalted(uint8_t endpoint) const;
  bool IsStreamOpen(uint32_t stream) const;
  uint8_t StreamMode(uint32_t stream) const;
  BChannelStats BChannel(uint32_t channel) const;
  std::vector<Block> DFramesToLine() const; // layer-3 messages the PC sent, in order
  size_t PendingTransfers(uint8_t endpoint) const;
  size_t WaitingBlocks(uint32_t stream) const;
  uint64_t BlocksDropped() const;
  bool LineActive() const;
  // The exchange's kvline::LineAttachResult, -1 while none has come.
  int LineAttachResult() const;

private:
  struct PendingTransfer {
    size_t Length = 0;
    std::vector<uint8_t> OutData;
    UsbCompletion Done;
    size_t CutTo = SIZE_MAX;
    bool Parked = false;
  };
  struct PendingControl {
    UsbSetupPacket Setup;
    std::vector<uint8_t> OutData;
    UsbCompletion Done;
    size_t Record = 0;
  };
  struct StreamState {
    bool Open = false;
    uint8_t Mode = 0;
    std::deque<Block> ToPc; // waiting for READ_BLOCK
    bool Announced = false;
    uint64_t AnnouncedAt = 0;
  };
  struct EndpointState {
    bool Halted = false;
    std::deque<PendingTransfer> Pending;
    std::deque<std::vector<uint8_t>> Injected;
    std::deque<std::vector<uint8_t>> Queue;
    std::function<void(std::vector<uint8_t>&)> Filter;
  };
  // Work collected under the lock and done after it is released.
  struct Deferred {
    std::vector<std::pair<UsbCompletion, UsbCompletionResult>> Completions;
    std::vector<kvline::LineMessage> LineMessages;
    bool Unplugged = false;
  };

  // ILineSink
  void OnLineMessage(const kvline::LineMessage& message) override;
  void OnLineClosed() override;

  void run(Deferred& deferred);
  void complete(Deferred& deferred, UsbCompletion& done, UsbStatus status, std::vector<uint8_t> data = {},
                size_t length = 0);

  const FaultRule* matchFault(uint8_t endpoint, const UsbSetupPacket* setup);
  bool endpointExists(uint8_t endpoint) const;
  uint16_t packetSize(uint8_t endpoint) const;

  void startControl(Deferred& deferred);
  UsbStatus answerControl(const UsbSetupPacket& setup, const std::vector<uint8_t>& outData, std::vector<uint8_t>& reply,
                          Deferred& deferred);
  UsbStatus answerStandard(const UsbSetupPacket& setup, std::vector<uint8_t>& reply, Deferred& deferred);
  UsbStatus answerVendor(const UsbSetupPacket& setup, const std::vector<uint8_t>& outData, std::vector<uint8_t>& reply,
                         Deferred& deferred);
  UsbStatus openStream(uint32_t stream, uint16_t value, Deferred& deferred);

  void deliver(uint8_t endpoint, Deferred& deferred);
  void deliverAll(Deferred& deferred);
  void outPacket(uint8_t endpoint, const uint8_t* data, size_t length, Deferred& deferred);
  void blockFromPc(Block block, Deferred& deferred);
  void blockForPc(Block block);
  void queueEvent(std::vector<uint8_t> message);
  void announce(uint32_t stream);
  void fifoError(uint8_t bits);
  void resetFirmware();
  void cancelEndpoints(UsbStatus status, Deferred& deferred);
  void cancelAll(UsbStatus status, Deferred& deferred);
  void interval(Deferred& deferred);
  void advance(std::chrono::microseconds elapsed, bool paced);
  // Under m_lock: a B-channel is open, and the PC has not posted again every transfer it had posted or owes the
  // rest of an HDLC frame the next interval would run dry in.
  bool pcBehind() const;
  void clockThread();

  const AdapterSettings m_settings;
  mutable std::mutex m_lock;
  bool m_plugged = true;
  IUsbDeviceEvents* m_events = nullptr;
  uint8_t m_configuration = 0;

  std::deque<PendingControl> m_control;
  std::vector<ControlRecord> m_controlLog;
  std::map<uint8_t, EndpointState> m_endpoints;
  struct FaultState {
    FaultRule Rule;
    uint32_t Seen = 0;
    uint32_t Hit = 0;
  };
  std::vector<FaultState> m_faults;

  StreamState m_streams[StreamLastTransfer + 1];
  CBChannelModel m_b1;
  CBChannelModel m_b2;
  CControlAssembler m_assembler;
  std::vector<Block> m_dFramesToLine;
  uint64_t m_blocksDropped = 0;

  std::shared_ptr<kvline::ILineLink> m_link;
  bool m_lineActive = false;
  int m_attachResult = -1;

  uint64_t m_nowUs = 0;
  uint64_t m_nextIntervalUs = 0;
  std::thread m_clock;
  bool m_clockStop = false;
  // The most B-channel IN transfers the PC has had posted at once since its pipe last started.
  size_t m_bInPostedMost = 0;
  std::condition_variable m_clockWake;
};

} // namespace kvsim

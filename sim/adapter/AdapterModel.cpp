/*
 * Simulates the adapter as a USB device: it answers the PC's transfers, exchanges D and B channel
 * data with a line link and moves its own clock in B channel intervals. m_lock guards the shared
 * state. Callbacks and line messages are collected in a Deferred under the lock and carried out by
 * run() once it is released, while the other private helpers expect the lock to be held. Packets
 * for the PC wait in endpoint queues until deliver() pairs them with posted IN transfers, so code
 * that adds a packet or a transfer has to be followed by a delivery.
 */
#include "adapter/AdapterModel.h"

#include <algorithm>

namespace kvsim {

const char* UsbStatusName(UsbStatus status)
{
  switch (status) {
  case UsbStatus::Success:
    return "Success";
  case UsbStatus::Stall:
    return "Stall";
  case UsbStatus::NotResponding:
    return "NotResponding";
  case UsbStatus::Babble:
    return "Babble";
  case UsbStatus::Cancelled:
    return "Cancelled";
  case UsbStatus::DeviceGone:
    return "DeviceGone";
  }
  return "?";
}

namespace {

// The channel index counts from 0 here, so B1 has entry 0. A channel without an entry gets a FIFO
// size of 0.
uint16_t fifoSizeOf(const AdapterSettings& settings, size_t channel)
{
  return channel < settings.FifoSizes.size() ? settings.FifoSizes[channel] : 0;
}

uint64_t intervalMicroseconds(const AdapterSettings& settings)
{
  // A speed factor of 0 counts as 1, which keeps the division below defined.
  uint64_t factor = settings.LineSpeedFactor ? settings.LineSpeedFactor : 1;
  // At least a microsecond, however fast the line: the clock must move forward.
  return std::max<uint64_t>(1, static_cast<uint64_t>(FragmentOctets) * 1000000u / (LineOctetsPerSecond * factor));
}

} // namespace

// The channel models and the assembler are built from m_settings, not from the parameter, which
// has been moved from by then. m_settings therefore has to stay declared before them in the class.
CAdapterModel::CAdapterModel(AdapterSettings settings)
    : m_settings(std::move(settings)), m_b1(1, fifoSizeOf(m_settings, 0)), m_b2(2, fifoSizeOf(m_settings, 1)),
      m_assembler(m_settings.MaxControlTransferSize)
{
  m_nextIntervalUs = intervalMicroseconds(m_settings);
  const uint64_t factor = m_settings.LineSpeedFactor ? m_settings.LineSpeedFactor : 1;
  // Turns the delay from milliseconds into octets at the line's speed: 100 ms are a tenth of
  // LineOctetsPerSecond at factor 1 and the whole of it at factor 10.
  const size_t delay = static_cast<size_t>(m_settings.ReceiveDelayMilliseconds * LineOctetsPerSecond * factor / 1000);
  // The queue's room beyond the delay keeps its time, however fast the line runs.
  const size_t limit = delay + static_cast<size_t>(CBChannelModel::RxQueueLimit * factor);
  for (CBChannelModel* channel : {&m_b1, &m_b2}) {
    channel->SetSyncFaults(m_settings.AnswerSyncRequests, m_settings.SyncByteOverride);
    channel->SetReceiveDelay(delay, limit);
  }
}

CAdapterModel::~CAdapterModel()
{
  // The clock thread works on the members and may be sending to the line, so it is joined before
  // the line is closed and the members are destroyed.
  StopClock();
  DisconnectLine();
}

// run() copies the pointer under the lock and calls it after the release, so the old object has to
// outlive a call still under way when it is replaced here.
void CAdapterModel::SetEvents(IUsbDeviceEvents* events)
{
  std::lock_guard<std::mutex> hold(m_lock);
  m_events = events;
}

bool CAdapterModel::IsPlugged() const
{
  std::lock_guard<std::mutex> hold(m_lock);
  return m_plugged;
}

// Has to be called without m_lock: the mutex is not recursive, and a completion may submit its
// next transfer from inside the callback. Line messages go out first, then the completions, and
// the unplug notice comes last, when the cancelled transfers have been reported.
void CAdapterModel::run(Deferred& deferred)
{
  // The shared copy keeps the link object alive during the sends even if another thread
  // disconnects the line meanwhile.
  std::shared_ptr<kvline::ILineLink> link;
  IUsbDeviceEvents* events = nullptr;
  if (!deferred.LineMessages.empty() || deferred.Unplugged) {
    std::lock_guard<std::mutex> hold(m_lock);
    link = m_link;
    events = m_events;
  }
  if (link) {
    for (const kvline::LineMessage& message : deferred.LineMessages) {
      link->Send(message);
    }
  }
  for (auto& [done, result] : deferred.Completions) {
    if (done) {
      done(result);
    }
  }
  if (deferred.Unplugged) {
    DisconnectLine();
    if (events) {
      events->OnDeviceUnplugged();
    }
  }
}

// Only queues the result; the callback runs later in run(). The length argument matters when there
// is no data, as for an OUT transfer: 70 octets taken are reported as length 70 with empty data.
// The callback is moved out of done, so a transfer can be completed just once.
void CAdapterModel::complete(Deferred& deferred, UsbCompletion& done, UsbStatus status, std::vector<uint8_t> data,
                             size_t length)
{
  UsbCompletionResult result;
  result.Status = status;
  result.Length = data.empty() ? length : data.size();
  result.Data = std::move(data);
  deferred.Completions.emplace_back(std::move(done), std::move(result));
}

// The first rule that applies wins, and asking changes its counters, so ask once per transfer.
// With Skip 2 and Count 1 the first two matching transfers pass, the third is hit and later ones
// pass again; Count 0 has no end. A rule that is skipped or used up lets the rules behind it have
// their turn, while rules behind a hit do not count the transfer. The pointer leads into m_faults
// and is good only while the lock is held and the list unchanged.
const FaultRule* CAdapterModel::matchFault(uint8_t endpoint, const UsbSetupPacket* setup)
{
  for (FaultState& fault : m_faults) {
    const FaultRule& rule = fault.Rule;
    if (rule.Endpoint != endpoint) {
      continue;
    }
    if (setup &&
        ((rule.Request >= 0 && rule.Request != setup->Request) || (rule.Index >= 0 && rule.Index != setup->Index))) {
      continue;
    }
    if (fault.Seen++ < rule.Skip) {
      continue;
    }
    if (rule.Count != 0 && fault.Hit >= rule.Count) {
      continue;
    }
    fault.Hit++;
    return &rule;
  }
  return nullptr;
}

bool CAdapterModel::endpointExists(uint8_t endpoint) const
{
  if (endpoint == AdapterEventEndpoint || endpoint == AdapterBInEndpoint || endpoint == m_settings.BOutEndpoint) {
    return true;
  }
  return m_settings.HasControlChannel &&
         (endpoint == AdapterControlInEndpoint || endpoint == AdapterControlOutEndpoint);
}

uint16_t CAdapterModel::packetSize(uint8_t endpoint) const
{
  switch (endpoint) {
  case AdapterEventEndpoint:
    return m_settings.EventPacketSize;
  case AdapterBInEndpoint:
    return m_settings.BInPacketSize;
  case AdapterControlInEndpoint:
    return m_settings.ControlInPacketSize;
  case AdapterControlOutEndpoint:
    return m_settings.ControlOutPacketSize;
  // The B OUT address is a setting and cannot be a case label, so it is what remains. Callers
  // check endpointExists first.
  default:
    return m_settings.BOutPacketSize;
  }
}

//
// Control transfers
//

void CAdapterModel::SubmitControl(const UsbSetupPacket& setup, std::vector<uint8_t> outData, UsbCompletion done)
{
  Deferred deferred;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_plugged) {
      complete(deferred, done, UsbStatus::DeviceGone);
    } else {
      // The log takes a copy of the data before the next line moves it away. The request keeps the
      // index of its entry, not a pointer, because the log may be reallocated as it grows.
      m_controlLog.push_back({setup, outData, UsbStatus::Success, true});
      m_control.push_back({setup, std::move(outData), std::move(done), m_controlLog.size() - 1});
      // A queue that already had an entry is held up by a NAKed request at its head, so the new
      // one just waits behind it.
      if (m_control.size() == 1) {
        startControl(deferred);
      }
    }
  }
  run(deferred);
}

// Serves the control transfers in order until one is NAKed or none is left.
void CAdapterModel::startControl(Deferred& deferred)
{
  while (!m_control.empty() && m_plugged) {
    PendingControl& request = m_control.front();
    ControlRecord& record = m_controlLog[request.Record];
    const FaultRule* fault = matchFault(0, &request.Setup);
    // The request stays at the head and blocks those behind it until an abort of endpoint 0, a bus
    // reset or an unplug clears the queue. Nothing serves it again.
    if (fault && fault->Action == FaultAction::Nak) {
      return;
    }
    if (fault && fault->Action == FaultAction::Unplug) {
      m_plugged = false;
      deferred.Unplugged = true;
      // The request is still in the queue and is completed here with the rest. The references to
      // it are dead afterwards, hence the return.
      cancelAll(UsbStatus::DeviceGone, deferred);
      return;
    }
    std::vector<uint8_t> reply;
    UsbStatus status;
    // A stall or a missing response replaces the answer, so the request has no effect on the
    // device. A short reply below is cut only after the request has been carried out; a block read
    // that way is gone from its stream.
    if (fault && fault->Action == FaultAction::Stall) {
      status = UsbStatus::Stall;
    } else if (fault && fault->Action == FaultAction::NotResponding) {
      status = UsbStatus::NotResponding;
    } else {
      status = answerControl(request.Setup, request.OutData, reply, deferred);
      if (fault && fault->Action == FaultAction::ShortReply && reply.size() > fault->ShortLength) {
        reply.resize(fault->ShortLength);
      }
    }
    const bool in = (request.Setup.RequestType & UsbDirectionIn) != 0;
    if (status != UsbStatus::Success) {
      reply.clear();
    } else if (in && reply.size() > request.Setup.Length) {
      // The PC gets no more than it asked for, and this is no error: a configuration descriptor of
      // 53 bytes read with length 9 gives its first 9 bytes.
      reply.resize(request.Setup.Length);
    }
    record.Status = status;
    record.Pending = false;
    size_t taken = in ? reply.size() : request.OutData.size();
    complete(deferred, request.Done, status, std::move(reply), taken);
    m_control.pop_front();
    // The request may have queued events or blocks, for which IN transfers may already be waiting.
    deliverAll(deferred);
  }
}

UsbStatus CAdapterModel::answerControl(const UsbSetupPacket& setup, const std::vector<uint8_t>& outData,
                                       std::vector<uint8_t>& reply, Deferred& deferred)
{
  switch (setup.RequestType & UsbTypeMask) {
  case UsbTypeStandard:
    return answerStandard(setup, reply, deferred);
  case UsbTypeVendor:
    return answerVendor(setup, outData, reply, deferred);
  default:
    return UsbStatus::Stall;
  }
}

UsbStatus CAdapterModel::answerStandard(const UsbSetupPacket& setup, std::vector<uint8_t>& reply, Deferred& deferred)
{
  const uint8_t recipient = setup.RequestType & UsbRecipientMask;
  const uint8_t endpoint = static_cast<uint8_t>(setup.Index);
  switch (setup.Request) {
  case UsbRequestGetDescriptor: {
    const uint8_t type = static_cast<uint8_t>(setup.Value >> 8);
    const uint8_t index = static_cast<uint8_t>(setup.Value);
    if (type == UsbDescriptorDevice) {
      reply = BuildDeviceDescriptor(m_settings);
    } else if (type == UsbDescriptorConfiguration) {
      reply = BuildConfigurationDescriptor(m_settings, index);
    } else if (type == UsbDescriptorString) {
      reply = BuildStringDescriptor(m_settings, index);
    }
    // Covers unknown descriptor types as well as indexes without a descriptor.
    return reply.empty() ? UsbStatus::Stall : UsbStatus::Success;
  }
  case UsbRequestSetAddress:
    return UsbStatus::Success;
  case UsbRequestSetConfiguration:
    // Valid values run from 1 to the number of configurations, and 0 takes the configuration away.
    if (setup.Value > m_settings.ConfigurationCount) {
      return UsbStatus::Stall;
    }
    // Selecting the configuration already in force changes nothing: open streams, queued packets
    // and halts stay.
    if (m_configuration != setup.Value) {
      resetFirmware();
      for (auto& [address, state] : m_endpoints) {
        state.Halted = false;
      }
      if (setup.Value == 0) {
        // Back to the address state: the data pipes are gone, the control transfer in hand is not.
        cancelEndpoints(UsbStatus::Cancelled, deferred);
      }
    }
    m_configuration = static_cast<uint8_t>(setup.Value);
    return UsbStatus::Success;
  case UsbRequestGetConfiguration:
    reply = {m_configuration};
    return UsbStatus::Success;
  case UsbRequestGetInterface:
    reply = {0};
    return m_configuration ? UsbStatus::Success : UsbStatus::Stall;
  case UsbRequestSetInterface:
    return m_configuration && setup.Index == 0 && setup.Value == 0 ? UsbStatus::Success : UsbStatus::Stall;
  case UsbRequestGetStatus:
    if (recipient == UsbRecipientEndpoint) {
      if (!endpointExists(endpoint)) {
        return UsbStatus::Stall;
      }
      // The lookup creates a missing entry, so the check above also keeps foreign addresses out of
      // the map.
      reply = {static_cast<uint8_t>(m_endpoints[endpoint].Halted ? 1 : 0), 0};
    } else {
      reply = {0, 0};
    }
    return UsbStatus::Success;
  case UsbRequestClearFeature:
  case UsbRequestSetFeature:
    if (recipient != UsbRecipientEndpoint || setup.Value != UsbFeatureEndpointHalt || !endpointExists(endpoint)) {
      return UsbStatus::Stall;
    }
    // Only the flag changes; queued packets and posted transfers stay as they are.
    m_endpoints[endpoint].Halted = setup.Request == UsbRequestSetFeature;
    return UsbStatus::Success;
  default:
    return UsbStatus::Stall;
  }
}

UsbStatus CAdapterModel::answerVendor(const UsbSetupPacket& setup, const std::vector<uint8_t>& outData,
                                      std::vector<uint8_t>& reply, Deferred& deferred)
{
  const bool in = (setup.RequestType & UsbDirectionIn) != 0;
  switch (setup.Request) {
  case AdapterVendorGetInfo:
    if (!in) {
      return UsbStatus::Stall;
    }
    if (setup.Index == 0) {
      reply = {m_settings.BChannelCount};
    } else if (setup.Index == 1) {
      // The reported sizes may differ from those the FIFOs were built with, so that a PC can be
      // told something else. Missing entries are sent as 0: two channels and the single size 256
      // give the bytes 0, 1, 0, 0.
      const std::vector<uint16_t>& sizes =
          m_settings.ReportedFifoSizes.empty() ? m_settings.FifoSizes : m_settings.ReportedFifoSizes;
      for (size_t i = 0; i < m_settings.BChannelCount; i++) {
        uint16_t size = i < sizes.size() ? sizes[i] : 0;
        reply.push_back(static_cast<uint8_t>(size));
        reply.push_back(static_cast<uint8_t>(size >> 8));
      }
    } else if (setup.Index == 2) {
      reply = {static_cast<uint8_t>(m_settings.MaxControlTransferSize),
               static_cast<uint8_t>(m_settings.MaxControlTransferSize >> 8)};
    } else {
      return UsbStatus::Stall;
    }
    return UsbStatus::Success;
  case AdapterVendorOpenStream:
    if (in || !outData.empty()) {
      return UsbStatus::Stall;
    }
    return openStream(setup.Index, setup.Value, deferred);
  case AdapterVendorWriteBlock: {
    const uint32_t stream = setup.Index;
    // The range test comes before the array access and guards it. B streams are refused because
    // their data has its own endpoint, and the least block is the stream byte with one octet
    // behind it.
    if (in || stream > StreamLastTransfer || stream == StreamB1 || stream == StreamB2 || !m_streams[stream].Open ||
        outData.size() < 2 || outData.size() > m_settings.MaxControlTransferSize) {
      return UsbStatus::Stall;
    }
    Block block = outData;
    // The stream of the request decides; what the PC put into the first byte is overwritten.
    block[0] = static_cast<uint8_t>(stream);
    blockFromPc(std::move(block), deferred);
    return UsbStatus::Success;
  }
  case AdapterVendorReadBlock: {
    const uint32_t stream = setup.Index;
    if (!in || stream > StreamLastTransfer || m_streams[stream].ToPc.empty()) {
      return UsbStatus::Stall;
    }
    StreamState& state = m_streams[stream];
    reply = std::move(state.ToPc.front());
    state.ToPc.pop_front();
    // A stream has at most one announcement outstanding for its front block. Reading that block
    // settles it, and the next block is announced with its own length.
    state.Announced = false;
    if (!state.ToPc.empty()) {
      announce(stream);
    }
    return UsbStatus::Success;
  }
  case AdapterVendorReset:
    if (in) {
      return UsbStatus::Stall;
    }
    // The configuration and the halted endpoints are left alone, unlike after a bus reset.
    resetFirmware();
    return UsbStatus::Success;
  default:
    return UsbStatus::Stall;
  }
}

// The low byte of value is the action, 1 to open and 0 to close, and the high byte the mode:
// 0x0301 opens in mode 3. Other actions stall.
UsbStatus CAdapterModel::openStream(uint32_t stream, uint16_t value, Deferred& deferred)
{
  if (stream > StreamLastTransfer) {
    return UsbStatus::Stall;
  }
  // Compares the stream with the channel count directly, which relies on the B streams being
  // numbered like their channels.
  if ((stream == StreamB1 || stream == StreamB2) && stream > m_settings.BChannelCount) {
    return UsbStatus::Stall;
  }
  const uint8_t action = static_cast<uint8_t>(value);
  const uint8_t mode = static_cast<uint8_t>(value >> 8);
  if (action > 1) {
    return UsbStatus::Stall;
  }
  StreamState& state = m_streams[stream];
  CBChannelModel* channel = stream == StreamB1 ? &m_b1 : stream == StreamB2 ? &m_b2 : nullptr;
  if (action == 1) {
    state.Open = true;
    state.Mode = mode;
    if (channel) {
      channel->Open(mode);
    }
    // Opening the D channel asks the line to become active. m_lineActive changes only when the
    // line answers, and until then no B channel octets are sent to it.
    if (stream == StreamDChannel && !m_lineActive) {
      deferred.LineMessages.push_back(kvline::MakeControl(kvline::LineMessageType::Activate));
    }
    // Blocks can be waiting here only if the stream was open already; the PC is told of the first
    // one again.
    if (!state.ToPc.empty()) {
      announce(stream);
    }
  } else {
    state.Open = false;
    // Drops the blocks still to be fetched. Packets already queued on the control IN endpoint stay
    // there.
    state.ToPc.clear();
    state.Announced = false;
    if (channel) {
      channel->Close();
    }
  }
  return UsbStatus::Success;
}

//
// Data endpoints
//

void CAdapterModel::SubmitIn(uint8_t endpoint, size_t length, UsbCompletion done)
{
  Deferred deferred;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_plugged) {
      complete(deferred, done, UsbStatus::DeviceGone);
    } else if (!m_configuration || !endpointExists(endpoint) || (endpoint & UsbDirectionIn) == 0) {
      // Before a configuration is set the data endpoints do not exist for the PC. This and the
      // halt are tested before the fault rules, so transfers refused here do not use up a rule.
      complete(deferred, done, UsbStatus::NotResponding);
    } else if (m_endpoints[endpoint].Halted) {
      complete(deferred, done, UsbStatus::Stall);
    } else {
      const FaultRule* fault = matchFault(endpoint, nullptr);
      PendingTransfer transfer;
      transfer.Length = length;
      transfer.Done = std::move(done);
      if (!fault || fault->Action == FaultAction::ShortReply || fault->Action == FaultAction::Nak) {
        if (fault && fault->Action == FaultAction::ShortReply) {
          transfer.CutTo = fault->ShortLength;
        }
        // A NAKed transfer never completes, and those behind it wait: the pipe is dead until aborted.
        transfer.Parked = fault && fault->Action == FaultAction::Nak;
        m_endpoints[endpoint].Pending.push_back(std::move(transfer));
        if (endpoint == AdapterBInEndpoint) {
          // Remembers the most transfers the PC has kept posted, counted before deliver() takes
          // this one. pcBehind() measures the PC against it, and the clock may be waiting for just
          // this transfer.
          m_bInPostedMost = std::max(m_bInPostedMost, m_endpoints[endpoint].Pending.size());
          m_clockWake.notify_all();
        }
        deliver(endpoint, deferred);
      } else if (fault->Action == FaultAction::Stall) {
        m_endpoints[endpoint].Halted = true;
        complete(deferred, transfer.Done, UsbStatus::Stall);
      } else if (fault->Action == FaultAction::NotResponding) {
        complete(deferred, transfer.Done, UsbStatus::NotResponding);
      } else {
        // Unplugging is the action left over. This transfer is not in the queue yet, so it is
        // completed by itself before cancelAll() ends the others.
        m_plugged = false;
        deferred.Unplugged = true;
        complete(deferred, transfer.Done, UsbStatus::DeviceGone);
        cancelAll(UsbStatus::DeviceGone, deferred);
      }
    }
  }
  run(deferred);
}

// Hands waiting packets to pending IN transfers, in order.
void CAdapterModel::deliver(uint8_t endpoint, Deferred& deferred)
{
  // A transfer takes one packet, however much room it has. Delivery stops at a parked transfer, so
  // those behind it keep their order and wait.
  EndpointState& state = m_endpoints[endpoint];
  while (!state.Pending.empty() && !state.Pending.front().Parked) {
    // Injected packets overtake the regular queue, and the choice is made anew for each packet.
    std::deque<std::vector<uint8_t>>& source = !state.Injected.empty() ? state.Injected : state.Queue;
    if (source.empty()) {
      return;
    }
    std::vector<uint8_t> packet = std::move(source.front());
    source.pop_front();
    // The filter sees the regular packets only; injected ones reach the PC as they were given.
    if (state.Filter && &source == &state.Queue) {
      state.Filter(packet);
    }
    PendingTransfer transfer = std::move(state.Pending.front());
    state.Pending.pop_front();
    // Cut before the size check, so a shortened packet may fit a transfer that the whole one would
    // overrun.
    if (packet.size() > transfer.CutTo) {
      packet.resize(transfer.CutTo);
    }
    UsbStatus status = UsbStatus::Success;
    // A packet larger than the transfer or the endpoint's packet size is babble. The PC still gets
    // what fits: 64 bytes for a transfer of 32 give Babble with the first 32.
    if (packet.size() > transfer.Length || packet.size() > packetSize(endpoint)) {
      status = UsbStatus::Babble;
      packet.resize(std::min<size_t>(packet.size(), transfer.Length));
    }
    complete(deferred, transfer.Done, status, std::move(packet));
  }
}

void CAdapterModel::deliverAll(Deferred& deferred)
{
  deliver(AdapterEventEndpoint, deferred);
  deliver(AdapterBInEndpoint, deferred);
  if (m_settings.HasControlChannel) {
    deliver(AdapterControlInEndpoint, deferred);
  }
}

void CAdapterModel::SubmitOut(uint8_t endpoint, std::vector<uint8_t> data, UsbCompletion done)
{
  Deferred deferred;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_plugged) {
      complete(deferred, done, UsbStatus::DeviceGone);
    } else if (!m_configuration || !endpointExists(endpoint) || (endpoint & UsbDirectionIn) != 0) {
      complete(deferred, done, UsbStatus::NotResponding);
    } else if (m_endpoints[endpoint].Halted) {
      complete(deferred, done, UsbStatus::Stall);
    } else {
      const FaultRule* fault = matchFault(endpoint, nullptr);
      if (fault && fault->Action == FaultAction::Nak) {
        PendingTransfer transfer;
        // The data is kept with the transfer but never reaches the device; the transfer ends when
        // it is cancelled.
        transfer.Parked = true;
        transfer.OutData = std::move(data);
        transfer.Done = std::move(done);
        m_endpoints[endpoint].Pending.push_back(std::move(transfer));
      } else if (fault && fault->Action == FaultAction::Stall) {
        m_endpoints[endpoint].Halted = true;
        complete(deferred, done, UsbStatus::Stall);
      } else if (fault && fault->Action == FaultAction::NotResponding) {
        complete(deferred, done, UsbStatus::NotResponding);
      } else if (fault && fault->Action == FaultAction::Unplug) {
        m_plugged = false;
        deferred.Unplugged = true;
        complete(deferred, done, UsbStatus::DeviceGone);
        cancelAll(UsbStatus::DeviceGone, deferred);
      } else {
        // A transfer longer than a packet reaches the device as several packets.
        const size_t packet = std::max<size_t>(packetSize(endpoint), 1);
        for (size_t offset = 0; offset < data.size(); offset += packet) {
          outPacket(endpoint, data.data() + offset, std::min(packet, data.size() - offset), deferred);
        }
        complete(deferred, done, UsbStatus::Success, {}, data.size());
        // Looped-back blocks and FIFO errors from these packets may have an IN transfer waiting.
        deliverAll(deferred);
      }
    }
  }
  run(deferred);
}

void CAdapterModel::outPacket(uint8_t endpoint, const uint8_t* data, size_t length, Deferred& deferred)
{
  if (endpoint == AdapterControlOutEndpoint) {
    Block block;
    CControlAssembler::Result result = m_assembler.Push(data, length, &block);
    if (result == CControlAssembler::Result::Complete) {
      const uint32_t stream = block[0];
      // A block for a B stream or a closed stream is lost and counted, while the PC's transfer
      // still succeeds. The vendor request stalls in the same case.
      if (stream == StreamB1 || stream == StreamB2 || !m_streams[stream].Open) {
        m_blocksDropped++;
      } else {
        blockFromPc(std::move(block), deferred);
      }
    } else if (result == CControlAssembler::Result::Dropped) {
      m_blocksDropped++;
    }
    return;
  }
  if (length == 0) {
    return;
  }
  // The low five bits of the first byte name the channel. A fragment for a channel the adapter
  // does not have is ignored without an error.
  const uint32_t channel = data[0] & 0x1F;
  uint8_t errors = 0;
  if (channel == 1 && m_settings.BChannelCount >= 1) {
    errors = m_b1.OnOutFragment(data, length);
  } else if (channel == 2 && m_settings.BChannelCount >= 2) {
    errors = m_b2.OnOutFragment(data, length);
  }
  if (errors) {
    fifoError(errors);
  }
  // The FIFO may have been refilled, which can end the wait in advance().
  m_clockWake.notify_all();
}

void CAdapterModel::blockFromPc(Block block, Deferred& deferred)
{
  const uint32_t stream = block[0];
  if (stream == StreamDChannel) {
    // Kept for DFramesToLine(), whether or not a line is connected. The stream byte is an affair
    // of the USB side and is left off the frame sent to the line.
    m_dFramesToLine.push_back(block);
    deferred.LineMessages.push_back(kvline::MakeDFrame(block.data() + 1, block.size() - 1));
    return;
  }
  // Transfer channels loop back: the PC reads what it wrote.
  blockForPc(std::move(block));
}

void CAdapterModel::blockForPc(Block block)
{
  const uint32_t stream = block[0] & 0x1F;
  block[0] = static_cast<uint8_t>(stream);
  StreamState& state = m_streams[stream];
  // Nothing is kept for a closed stream: a D frame that arrives before the PC opens the D channel
  // is counted as dropped.
  if (!state.Open || block.size() > m_settings.MaxControlTransferSize) {
    m_blocksDropped++;
    return;
  }
  if (m_settings.HasControlChannel && m_settings.PushBlocksOnControlChannel) {
    // A PC that does not read 0x84 fills the firmware's buffer; later blocks are lost whole, never in part.
    std::deque<std::vector<uint8_t>>& queue = m_endpoints[AdapterControlInEndpoint].Queue;
    std::vector<std::vector<uint8_t>> transfers = SplitControlBlock(block, m_settings.ControlInPacketSize);
    // The limit is in packets, eight for each allowed block. With MaxQueuedBlocks 4 there is room
    // for 32, so with 30 waiting a block of three packets is dropped and the queue stays as it
    // was.
    if (queue.size() + transfers.size() > m_settings.MaxQueuedBlocks * 8) {
      m_blocksDropped++;
      return;
    }
    for (std::vector<uint8_t>& transfer : transfers) {
      queue.push_back(std::move(transfer));
    }
    return;
  }
  if (state.ToPc.size() >= m_settings.MaxQueuedBlocks) {
    // On this path the oldest block gives way to the new one. Its announcement named a length that
    // no longer fits the front block, so the flag is cleared and the new front is announced below.
    state.ToPc.pop_front();
    state.Announced = false;
    m_blocksDropped++;
  }
  state.ToPc.push_back(std::move(block));
  if (!state.Announced) {
    announce(stream);
  }
}

void CAdapterModel::queueEvent(std::vector<uint8_t> message)
{
  // The firmware holds a few messages for a PC that does not poll; the oldest go first.
  constexpr size_t eventLimit = 32;
  std::deque<std::vector<uint8_t>>& queue = m_endpoints[AdapterEventEndpoint].Queue;
  if (queue.size() >= eventLimit) {
    // If a waiting-block message is lost here, the repetition in advance() makes up for it,
    // provided that ReannounceMilliseconds is not 0.
    queue.pop_front();
  }
  queue.push_back(std::move(message));
}

// Needs at least one waiting block, as it reads the front one. The length goes out low byte first:
// 300 becomes 44 and 1.
void CAdapterModel::announce(uint32_t stream)
{
  StreamState& state = m_streams[stream];
  const uint16_t length = static_cast<uint16_t>(state.ToPc.front().size());
  queueEvent({AdapterEventCommand, AdapterEventBlockWaiting, static_cast<uint8_t>(stream), static_cast<uint8_t>(length),
              static_cast<uint8_t>(length >> 8)});
  state.Announced = true;
  state.AnnouncedAt = m_nowUs;
}

void CAdapterModel::fifoError(uint8_t bits)
{
  // Reports not yet read by the PC are merged, as in a status register.
  std::deque<std::vector<uint8_t>>& queue = m_endpoints[AdapterEventEndpoint].Queue;
  // Merges with the newest message only, so errors keep their place relative to block
  // announcements: bits 1 and then 4 become one report with 5, but two reports if an announcement
  // came in between.
  if (!queue.empty() && queue.back()[1] == AdapterEventFifoError) {
    queue.back()[2] |= bits;
    return;
  }
  queueEvent({AdapterEventCommand, AdapterEventFifoError, bits, 0, 0});
}

// Clears the streams, the FIFOs, a half-assembled block and the packets queued for the PC. Posted
// transfers, halts, injected packets, filters and the line state stay, and callers that need more
// do it themselves.
void CAdapterModel::resetFirmware()
{
  for (StreamState& state : m_streams) {
    state = StreamState();
  }
  m_b1.Close();
  m_b2.Close();
  m_assembler.Reset();
  for (auto& [address, state] : m_endpoints) {
    state.Queue.clear();
  }
}

// Completing only moves the callbacks into deferred, so no callback can change the lists during
// the loop.
void CAdapterModel::cancelEndpoints(UsbStatus status, Deferred& deferred)
{
  for (auto& [address, state] : m_endpoints) {
    for (PendingTransfer& transfer : state.Pending) {
      complete(deferred, transfer.Done, status);
    }
    state.Pending.clear();
  }
}

// The log entries of the control requests are closed here too, otherwise they would stay pending
// for good.
void CAdapterModel::cancelAll(UsbStatus status, Deferred& deferred)
{
  cancelEndpoints(status, deferred);
  for (PendingControl& request : m_control) {
    m_controlLog[request.Record].Status = status;
    m_controlLog[request.Record].Pending = false;
    complete(deferred, request.Done, status);
  }
  m_control.clear();
}

// Endpoint 0 means the control queue. Aborting ends posted transfers but neither clears a halt nor
// discards packets waiting for the PC.
void CAdapterModel::Abort(uint8_t endpoint)
{
  Deferred deferred;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (endpoint == 0) {
      for (PendingControl& request : m_control) {
        m_controlLog[request.Record].Status = UsbStatus::Cancelled;
        m_controlLog[request.Record].Pending = false;
        complete(deferred, request.Done, UsbStatus::Cancelled);
      }
      m_control.clear();
    } else {
      auto it = m_endpoints.find(endpoint);
      if (it != m_endpoints.end()) {
        for (PendingTransfer& transfer : it->second.Pending) {
          complete(deferred, transfer.Done, UsbStatus::Cancelled);
        }
        it->second.Pending.clear();
      }
      if (endpoint == AdapterBInEndpoint) {
        // The PC took its transfers back on purpose, so the clock should not wait for it to post
        // as many again.
        m_bInPostedMost = 0;
      }
    }
  }
  run(deferred);
}

void CAdapterModel::BusReset()
{
  Deferred deferred;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_plugged) {
      // Transfers are ended first, then the device returns to its unconfigured state with halts
      // and injected packets gone. The line link and the clock go on.
      cancelAll(UsbStatus::Cancelled, deferred);
      m_bInPostedMost = 0;
      resetFirmware();
      for (auto& [address, state] : m_endpoints) {
        state.Halted = false;
        state.Injected.clear();
      }
      m_configuration = 0;
    }
  }
  run(deferred);
}

void CAdapterModel::Unplug()
{
  Deferred deferred;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // The test makes the notice go out once, however often this is called.
    if (m_plugged) {
      m_plugged = false;
      deferred.Unplugged = true;
      cancelAll(UsbStatus::DeviceGone, deferred);
    }
  }
  run(deferred);
}

//
// The line
//

bool CAdapterModel::ConnectLine(kvline::ILineService* service)
{
  std::unique_ptr<kvline::ILineLink> link = service ? service->Connect(this) : nullptr;
  if (!link) {
    return false;
  }
  // Shared from here on, so that run() and RequestRing() can use the link without holding the
  // lock.
  std::shared_ptr<kvline::ILineLink> shared(std::move(link));
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_link = shared;
    m_lineActive = false;
    // Set before the attach request is sent, so that a quick answer is not overwritten.
    // LineAttachResult() gives -1 until the answer comes.
    m_attachResult = -1;
  }
  std::vector<std::string> msns{m_settings.Msn};
  msns.insert(msns.end(), m_settings.ExtraMsns.begin(), m_settings.ExtraMsns.end());
  // True says only that the request was sent, not that the line accepted it.
  return shared->Send(kvline::MakeAttach(m_settings.LineName, msns));
}

void CAdapterModel::DisconnectLine()
{
  std::shared_ptr<kvline::ILineLink> link;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Takes the link out under the lock and closes it outside, since the line's callbacks need the
    // same lock. A second call finds no link and does nothing.
    link = std::move(m_link);
    m_lineActive = false;
  }
  if (link) {
    link->Close();
  }
}

bool CAdapterModel::RequestRing(const std::string& called, const std::string& calling)
{
  std::shared_ptr<kvline::ILineLink> link;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    link = m_link;
  }
  return link && link->Send(kvline::MakeRing(called, calling));
}

void CAdapterModel::OnLineMessage(const kvline::LineMessage& message)
{
  Deferred deferred;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_plugged) {
      return;
    }
    switch (message.Type) {
    case kvline::LineMessageType::AttachResult:
      // The result of the attachment travels in the message's channel field.
      m_attachResult = static_cast<int>(message.Channel);
      break;
    case kvline::LineMessageType::Activated:
      m_lineActive = true;
      break;
    case kvline::LineMessageType::Deactivated:
      m_lineActive = false;
      break;
    case kvline::LineMessageType::DFrame: {
      // Puts the stream byte in front of the frame, the reverse of what blockFromPc() takes off.
      Block block{static_cast<uint8_t>(StreamDChannel)};
      block.insert(block.end(), message.Data.begin(), message.Data.end());
      blockForPc(std::move(block));
      break;
    }
    case kvline::LineMessageType::BData: {
      uint8_t errors = 0;
      if (message.Channel == 1) {
        // The octets go into the channel model; interval() later queues the fragments for the PC.
        errors = m_b1.OnLineOctets(message.Data.data(), message.Data.size());
      } else if (message.Channel == 2) {
        errors = m_b2.OnLineOctets(message.Data.data(), message.Data.size());
      }
      if (errors) {
        fifoError(errors);
      }
      break;
    }
    default:
      break;
    }
    deliverAll(deferred);
  }
  run(deferred);
}

void CAdapterModel::OnLineClosed()
{
  std::lock_guard<std::mutex> hold(m_lock);
  m_lineActive = false;
}

//
// Time
//

void CAdapterModel::interval(Deferred& deferred)
{
  for (CBChannelModel* channel : {&m_b1, &m_b2}) {
    if (!channel->IsOpen()) {
      continue;
    }
    // One step works in both directions: it gives a fragment for the PC and the octets for the
    // line.
    CBChannelModel::Interval step = channel->OnInterval();
    std::deque<std::vector<uint8_t>>& queue = m_endpoints[AdapterBInEndpoint].Queue;
    // A PC that does not poll loses the oldest fragments, as the firmware's receive buffer overflows.
    constexpr size_t queueLimit = 16;
    if (queue.size() >= queueLimit) {
      // The overrun is charged to the channel whose fragment is lost, read from its first byte. As
      // both channels share this queue, it may be the other one.
      step.FifoErrors |= (queue.front()[0] & 0x1F) == 1 ? FifoB1RxOverrun : FifoB2RxOverrun;
      queue.pop_front();
    }
    queue.push_back(std::move(step.Fragment));
    // The step has been taken already, so while the line is not active the octets are simply
    // discarded.
    if (m_lineActive) {
      deferred.LineMessages.push_back(
          kvline::MakeBData(channel->Channel(), step.LineOctets.data(), step.LineOctets.size()));
    }
    if (step.FifoErrors) {
      fifoError(step.FifoErrors);
    }
  }
}

// Unpaced: the time moves at once and does not wait for a slow PC, so the caller decides when the
// PC gets its turn.
void CAdapterModel::AdvanceTime(std::chrono::microseconds elapsed)
{
  advance(elapsed, false);
}

// Expects the lock to be held. The PC is behind when a frame in a FIFO is about to run dry, or
// when fewer B IN transfers are posted than at its best: with 4 as the most, 3 pending mean that
// one answer is still due.
bool CAdapterModel::pcBehind() const
{
  if (!m_b1.IsOpen() && !m_b2.IsOpen()) {
    return false;
  }
  if (m_b1.FrameRunsDry() || m_b2.FrameRunsDry()) {
    return true;
  }
  const auto found = m_endpoints.find(AdapterBInEndpoint);
  return found != m_endpoints.end() && found->second.Pending.size() < m_bInPostedMost;
}

void CAdapterModel::advance(std::chrono::microseconds elapsed, bool paced)
{
  if (elapsed.count() <= 0) {
    return;
  }
  uint64_t end;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    end = m_nowUs + static_cast<uint64_t>(elapsed.count());
  }
  // Interval by interval with the lock released in between, so that what the PC answers to one fragment
  // reaches the FIFO before the next interval drains it.
  for (;;) {
    Deferred deferred;
    bool more = false;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      // The wait gives up the lock, so the PC can submit meanwhile, and lasts PcAnswerWait at most
      // for one interval. The branch is entered only when that time ran out.
      if (paced && m_nextIntervalUs <= end &&
          !m_clockWake.wait_for(hold, PcAnswerWait, [this] { return m_clockStop || !m_plugged || !pcBehind(); })) {
        // A PC that keeps fewer transfers posted from now on is not behind: the next interval does not wait for it.
        const auto found = m_endpoints.find(AdapterBInEndpoint);
        m_bInPostedMost = found != m_endpoints.end() ? found->second.Pending.size() : 0;
      }
      // Tested after the wait, during which the device may have been unplugged or the clock
      // stopped.
      if (!m_plugged || m_clockStop) {
        return;
      }
      // An example with intervals of 4000 µs: at time 5000, with the next one due at 8000,
      // advancing by 8000 gives the end 13000. Two rounds run the intervals at 8000 and 12000, and
      // the third sets the time to 13000 with the next due at 16000.
      if (m_nextIntervalUs <= end) {
        m_nowUs = m_nextIntervalUs;
        m_nextIntervalUs += intervalMicroseconds(m_settings);
        // Time goes on without a configuration, but the channels do not run.
        if (m_configuration) {
          interval(deferred);
        }
        more = true;
      } else {
        // Another caller may have moved the time further while the lock was free, and it must not
        // go back.
        m_nowUs = std::max(m_nowUs, end);
      }
      const uint64_t reannounce = static_cast<uint64_t>(m_settings.ReannounceMilliseconds) * 1000;
      for (uint32_t stream = 0; stream <= StreamLastTransfer; stream++) {
        StreamState& state = m_streams[stream];
        // Repeats the announcement of a block that the PC has not fetched. announce() renews the
        // time stamp, so the repetition comes once per period; a period of 0 turns it off.
        if (state.Announced && !state.ToPc.empty() && reannounce && m_nowUs - state.AnnouncedAt >= reannounce) {
          announce(stream);
        }
      }
      deliverAll(deferred);
    }
    run(deferred);
    if (!more) {
      return;
    }
  }
}

uint64_t CAdapterModel::NowMicroseconds() const
{
  std::lock_guard<std::mutex> hold(m_lock);
  return m_nowUs;
}

void CAdapterModel::StartClock()
{
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_clock.joinable()) {
    return;
  }
  // Cleared before the thread starts, which would otherwise end at once after an earlier stop.
  // While a clock thread exists a second start does nothing.
  m_clockStop = false;
  m_clock = std::thread([this] { clockThread(); });
}

// The thread needs the lock to see the flag, so the join happens outside it. Not to be called from
// a callback that runs on the clock thread, which cannot join itself.
void CAdapterModel::StopClock()
{
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_clockStop = true;
  }
  m_clockWake.notify_all();
  if (m_clock.joinable()) {
    m_clock.join();
  }
}

void CAdapterModel::clockThread()
{
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(m_lock);
      m_clockWake.wait_for(hold, std::chrono::milliseconds(1), [this] { return m_clockStop; });
      if (m_clockStop) {
        return;
      }
    }
    auto now = std::chrono::steady_clock::now();
    // The real time since the last round is measured, not assumed to be a millisecond, so a late
    // wake-up is caught up by several intervals in one call.
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - last);
    last = now;
    advance(elapsed, true);
  }
}

//
// Faults and observation
//

void CAdapterModel::AddFault(const FaultRule& rule)
{
  std::lock_guard<std::mutex> hold(m_lock);
  // Both counters start at 0. The order in which rules are added is the order in which
  // matchFault() tries them.
  m_faults.push_back({rule, 0, 0});
}

void CAdapterModel::ClearFaults()
{
  std::lock_guard<std::mutex> hold(m_lock);
  m_faults.clear();
}

// Without a posted transfer the packet waits, ahead of the regular queue. A firmware reset leaves
// it there, a bus reset removes it.
void CAdapterModel::InjectIn(uint8_t endpoint, std::vector<uint8_t> packet)
{
  Deferred deferred;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_endpoints[endpoint].Injected.push_back(std::move(packet));
    deliver(endpoint, deferred);
  }
  run(deferred);
}

// The filter may change or shorten a packet in place. deliver() calls it with the lock held, so it
// must not call back into the model. An empty function removes it.
void CAdapterModel::SetInFilter(uint8_t endpoint, std::function<void(std::vector<uint8_t>&)> filter)
{
  std::lock_guard<std::mutex> hold(m_lock);
  m_endpoints[endpoint].Filter = std::move(filter);
}

// Sends the message alone: no block needs to exist, and the stream's own announcement state is not
// touched.
void CAdapterModel::AnnounceBlock(uint32_t stream, uint16_t length)
{
  Deferred deferred;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    queueEvent({AdapterEventCommand, AdapterEventBlockWaiting, static_cast<uint8_t>(stream),
                static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
    deliver(AdapterEventEndpoint, deferred);
  }
  run(deferred);
}

void CAdapterModel::InjectFifoError(uint8_t bits)
{
  Deferred deferred;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    fifoError(bits);
    deliver(AdapterEventEndpoint, deferred);
  }
  run(deferred);
}

void CAdapterModel::QueueBlockForPc(const Block& block)
{
  // The first byte names the stream, so an empty block has no destination.
  if (block.empty()) {
    return;
  }
  Deferred deferred;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    blockForPc(block);
    deliverAll(deferred);
  }
  run(deferred);
}

std::vector<ControlRecord> CAdapterModel::ControlLog() const
{
  std::lock_guard<std::mutex> hold(m_lock);
  return m_controlLog;
}

uint8_t CAdapterModel::Configuration() const
{
  std::lock_guard<std::mutex> hold(m_lock);
  return m_configuration;
}

bool CAdapterModel::IsHalted(uint8_t endpoint) const
{
  std::lock_guard<std::mutex> hold(m_lock);
  // Searches instead of indexing, as a const method cannot add the entry; an endpoint not used so
  // far is not halted.
  auto it = m_endpoints.find(endpoint);
  return it != m_endpoints.end() && it->second.Halted;
}

bool CAdapterModel::IsStreamOpen(uint32_t stream) const
{
  std::lock_guard<std::mutex> hold(m_lock);
  return stream <= StreamLastTransfer && m_streams[stream].Open;
}

uint8_t CAdapterModel::StreamMode(uint32_t stream) const
{
  std::lock_guard<std::mutex> hold(m_lock);
  return stream <= StreamLastTransfer ? m_streams[stream].Mode : 0;
}

BChannelStats CAdapterModel::BChannel(uint32_t channel) const
{
  std::lock_guard<std::mutex> hold(m_lock);
  // A number other than 1 reads the second channel. The values are taken under one lock and so
  // belong to the same moment.
  const CBChannelModel& b = channel == 1 ? m_b1 : m_b2;
  BChannelStats stats;
  stats.Open = b.IsOpen();
  stats.FifoLevel = b.FifoLevel();
  stats.TxOverruns = b.TxOverruns();
  stats.TxUnderruns = b.TxUnderruns();
  stats.RxOverruns = b.RxOverruns();
  stats.RxUnderruns = b.RxUnderruns();
  stats.SyncAnswers = b.SyncAnswers();
  stats.OctetsFromPc = b.OctetsFromPc();
  stats.Phase = b.Phase();
  stats.FrameRunsDry = b.FrameRunsDry();
  return stats;
}

std::vector<Block> CAdapterModel::DFramesToLine() const
{
  std::lock_guard<std::mutex> hold(m_lock);
  return m_dFramesToLine;
}

// Parked transfers count as well, and endpoint 0 gives the control requests not yet served.
size_t CAdapterModel::PendingTransfers(uint8_t endpoint) const
{
  std::lock_guard<std::mutex> hold(m_lock);
  if (endpoint == 0) {
    return m_control.size();
  }
  auto it = m_endpoints.find(endpoint);
  return it == m_endpoints.end() ? 0 : it->second.Pending.size();
}

size_t CAdapterModel::WaitingBlocks(uint32_t stream) const
{
  std::lock_guard<std::mutex> hold(m_lock);
  return stream <= StreamLastTransfer ? m_streams[stream].ToPc.size() : 0;
}

uint64_t CAdapterModel::BlocksDropped() const
{
  std::lock_guard<std::mutex> hold(m_lock);
  return m_blocksDropped + m_assembler.Dropped();
}

int CAdapterModel::LineAttachResult() const
{
  std::lock_guard<std::mutex> hold(m_lock);
  return m_attachResult;
}

bool CAdapterModel::LineActive() const
{
  std::lock_guard<std::mutex> hold(m_lock);
  return m_lineActive;
}

} // namespace kvsim

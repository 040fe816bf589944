#include "CallFixture.h"

#include <cstring>

#include "KvUsbInterface.h"
#include "ke_control.h"

namespace {

ULONG readStream(ULONG ioControlCode)
{
  return ioControlCode == IOCTL_KV_B1_READ ? 1 : ioControlCode == IOCTL_KV_B2_READ ? 2 : 0;
}

ULONG closeStream(ULONG ioControlCode)
{
  return ioControlCode == IOCTL_KV_B1_CLOSE ? 1 : ioControlCode == IOCTL_KV_B2_CLOSE ? 2 : 0;
}

} // namespace

USHORT commandOf(const std::vector<UCHAR>& message)
{
  return wordAt(message.data(), 4);
}

ULONG addressOf(const std::vector<UCHAR>& message)
{
  return dwordAt(message.data(), 8);
}

USHORT infoOf(const std::vector<UCHAR>& message)
{
  return wordAt(message.data(), 12);
}

UCHAR frameType(const std::vector<UCHAR>& frame)
{
  return frame.size() > 3 ? frame[3] : 0;
}

UCHAR frameCallReference(const std::vector<UCHAR>& frame)
{
  return frame.size() > 2 ? frame[2] : 0;
}

UCHAR frameCause(const std::vector<UCHAR>& frame)
{
  for (size_t position = 4; position + 1 < frame.size(); position += 2 + frame[position + 1]) {
    if (frame[position] == 0x08 && frame[position + 1] >= 2 && position + 3 < frame.size()) {
      return frame[position + 3] & 0x7F;
    }
  }
  return 0;
}

std::vector<UCHAR> channel(UCHAR b)
{
  return {0x18, 0x01, static_cast<UCHAR>(0x88 | b)};
}

std::vector<UCHAR> cause(UCHAR value)
{
  return {0x08, 0x02, 0x80, static_cast<UCHAR>(0x80 | value)};
}

kvtest::MessageBuilder connectReq(USHORT b1)
{
  return kvtest::MessageBuilder(1, CapiConnectReq, 1)
      .u32(1)
      .u16(1)
      .structure({0x80, '1', '2'})
      .empty()
      .empty()
      .empty()
      .structure({static_cast<UCHAR>(b1), 0, 1, 0, 0, 0, 0, 0, 0})
      .empty()
      .empty()
      .empty()
      .empty();
}

void CallTest::SetUp()
{
  EngineTest::SetUp();
  setLowerRequestHook([this](PIRP irp) { return hold(irp); });
  startManager();
  application = registerApplication();
  ASSERT_NE(nullptr, application);
  EXPECT_EQ(1u, application->applicationId());
}

ULONG CallTest::placeCall(USHORT b1)
{
  EXPECT_EQ(CapiInfoSuccess, put(application, connectReq(b1)));
  auto messages = takeMessages();
  EXPECT_EQ(1u, messages.size());
  if (messages.empty()) {
    return 0;
  }
  EXPECT_EQ(CapiConnectConf, commandOf(messages[0]));
  EXPECT_EQ(CapiInfoSuccess, infoOf(messages[0]));
  ULONG plci = addressOf(messages[0]);
  auto frames = takeFrames();
  EXPECT_EQ(1u, frames.size());
  if (!frames.empty()) {
    EXPECT_EQ(Dss1Setup, frameType(frames[0]));
    EXPECT_EQ(plci >> 8, frameCallReference(frames[0]));
  }
  return plci;
}

ULONG CallTest::connectB3(ULONG plci)
{
  EXPECT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiConnectB3Req, 2).u32(plci).empty()));
  auto messages = takeMessages();
  EXPECT_EQ(2u, messages.size());
  if (messages.size() != 2) {
    return 0;
  }
  EXPECT_EQ(CapiConnectB3Conf, commandOf(messages[0]));
  EXPECT_EQ(CapiInfoSuccess, infoOf(messages[0]));
  EXPECT_EQ(CapiConnectB3ActiveInd, commandOf(messages[1]));
  return addressOf(messages[0]);
}

ULONG CallTest::activeCall(UCHAR bChannel, USHORT b1)
{
  ULONG plci = placeCall(b1);
  receive(lineReference(plci), Dss1Connect, channel(bChannel));
  auto messages = takeMessages();
  EXPECT_EQ(1u, messages.size());
  return connectB3(plci);
}

void CallTest::TearDown()
{
  // Whatever a test left open ends as a closing handle ends it: the release closes the streams, which ends their reads.
  EngineTest::TearDown();
  EXPECT_EQ(0u, heldReads(1) + heldReads(2)) << "reads left at kvusb";
}

bool CallTest::hold(PIRP irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  if (ULONG stream = readStream(code)) {
    IoMarkIrpPending(irp);
    std::lock_guard<std::mutex> guard(m_heldLock);
    m_heldReads.emplace_back(stream, irp);
    return true;
  }
  if (ULONG stream = closeStream(code)) {
    // kvusb ends the stream's reads before it answers the close.
    completeHeldReads(stream, STATUS_VIRTUAL_CIRCUIT_CLOSED);
    return false;
  }
  bool write = code == IOCTL_KV_B1_WRITE || code == IOCTL_KV_B2_WRITE || code == IOCTL_KV_DCH_WRITE;
  if (write && answers.holdWrites) {
    IoMarkIrpPending(irp);
    std::lock_guard<std::mutex> guard(m_heldLock);
    m_heldWrites.push_back(irp);
    return true;
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (code == IOCTL_KV_B1_OPEN || code == IOCTL_KV_B2_OPEN) {
    status = answers.open;
  } else if (code == IOCTL_KV_B1_WRITE || code == IOCTL_KV_B2_WRITE) {
    status = answers.write;
  } else if (code == IOCTL_KV_DCH_WRITE) {
    status = answers.dchWrite;
  }
  if (status == STATUS_SUCCESS) {
    return false;
  }
  IoMarkIrpPending(irp);
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return true;
}

void CallTest::endReads(ULONG stream, NTSTATUS status)
{
  completeHeldReads(stream, status);
  settle();
}

size_t CallTest::completeHeldWrites()
{
  std::vector<PIRP> writes;
  {
    std::lock_guard<std::mutex> guard(m_heldLock);
    writes.swap(m_heldWrites);
  }
  for (PIRP irp : writes) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  settle();
  return writes.size();
}

void CallTest::completeHeldReads(ULONG stream, NTSTATUS status)
{
  std::vector<PIRP> ended;
  {
    std::lock_guard<std::mutex> guard(m_heldLock);
    for (auto it = m_heldReads.begin(); it != m_heldReads.end();) {
      if (it->first == stream) {
        ended.push_back(it->second);
        it = m_heldReads.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (PIRP irp : ended) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

bool CallTest::deliverB3(ULONG stream, const std::vector<UCHAR>& data)
{
  PIRP irp = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_heldLock);
    for (auto it = m_heldReads.begin(); it != m_heldReads.end(); ++it) {
      if (it->first == stream) {
        irp = it->second;
        m_heldReads.erase(it);
        break;
      }
    }
  }
  if (irp == nullptr) {
    return false;
  }
  std::memcpy(irp->AssociatedIrp.SystemBuffer, data.data(), data.size());
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = data.size();
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  settle();
  return true;
}

size_t CallTest::heldReads(ULONG stream)
{
  std::lock_guard<std::mutex> guard(m_heldLock);
  size_t count = 0;
  for (const auto& held : m_heldReads) {
    count += held.first == stream ? 1 : 0;
  }
  return count;
}

std::vector<std::vector<UCHAR>> CallTest::takeFrames()
{
  std::vector<std::vector<UCHAR>> frames;
  std::vector<LowerWrite> all = lowerRequests();
  for (size_t index = m_framesTaken; index < all.size(); ++index) {
    if (all[index].ioControlCode == IOCTL_KV_DCH_WRITE && !all[index].input.empty()) {
      frames.emplace_back(all[index].input.begin() + 1, all[index].input.end());
    }
  }
  m_framesTaken = all.size();
  return frames;
}

std::vector<LowerWrite> CallTest::requests(ULONG ioControlCode)
{
  std::vector<LowerWrite> found;
  for (const LowerWrite& request : lowerRequests()) {
    if (request.ioControlCode == ioControlCode) {
      found.push_back(request);
    }
  }
  return found;
}

std::vector<std::vector<UCHAR>> CallTest::takeMessages()
{
  settle();
  // The worker may take further work before its next signal pass: one more pass over every application, begun after
  // the work above, fetches all it signalled.
  size_t applications = 0;
  for (ULONG id = 1; id <= CCapiManager::MaxApplications; ++id) {
    applications += manager->application(id) != nullptr ? 1 : 0;
  }
  size_t passes = signal.passes().size();
  manager->triggerSignal();
  EXPECT_TRUE(waitUntil([this, passes, applications] { return signal.passes().size() >= passes + applications; }));
  std::vector<std::vector<UCHAR>> all = signal.messages();
  std::vector<std::vector<UCHAR>> taken(all.begin() + static_cast<ptrdiff_t>(m_messagesTaken), all.end());
  m_messagesTaken = all.size();
  return taken;
}

void CallTest::receive(UCHAR callReference, UCHAR type, const std::vector<UCHAR>& elements)
{
  std::vector<UCHAR> frame = {0x00, 0x08, 0x01, callReference, type};
  for (UCHAR octet : elements) {
    frame.push_back(octet);
  }
  receiveFrame(frame);
  settle();
}

void CallTest::advanceMs(ULONG milliseconds)
{
  KiAdvanceClock(static_cast<ULONGLONG>(milliseconds) * 10000);
  settle();
}

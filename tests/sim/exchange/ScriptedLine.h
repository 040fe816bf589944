// A scripted user side of one line: what the exchange sends is kept for the test to take in order.
#pragma once

#include "exchange/Exchange.h"
#include "exchange/Q931.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace kvexchange::test {

class CScriptedLine : public kvline::ILineSink {
public:
  void OnLineMessage(const kvline::LineMessage& message) override
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    switch (message.Type) {
    case kvline::LineMessageType::DFrame: {
      CQ931Message frame;
      EXPECT_EQ(frame.Decode(message.Data.data(), message.Data.size()), Q931_DECODE_OK);
      m_Frames.push_back(frame);
      break;
    }
    case kvline::LineMessageType::BData:
      m_BData[message.Channel].insert(m_BData[message.Channel].end(), message.Data.begin(), message.Data.end());
      break;
    case kvline::LineMessageType::AttachResult:
      m_AttachResult = static_cast<int>(message.Channel);
      break;
    case kvline::LineMessageType::Activated:
      m_Activations++;
      break;
    default:
      break;
    }
    m_Changed.notify_all();
  }
  void OnLineClosed() override
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Closed = true;
    m_Changed.notify_all();
  }

  // Connects and attaches; the attach result as the exchange gave it.
  int Attach(kvline::ILineService& service, const std::string& name, const std::vector<std::string>& msns)
  {
    m_Link = service.Connect(this);
    if (!m_Link) {
      return -1;
    }
    m_Link->Send(kvline::MakeAttach(name, msns));
    std::unique_lock<std::mutex> guard(m_Lock);
    m_Changed.wait_for(guard, std::chrono::seconds(5), [this] { return m_AttachResult >= 0; });
    return m_AttachResult;
  }

  bool Send(const CQ931Message& message)
  {
    std::vector<uint8_t> frame = message.Encode();
    return SendRaw(frame);
  }
  bool SendRaw(const std::vector<uint8_t>& frame)
  {
    return m_Link->Send(kvline::MakeDFrame(frame.data(), frame.size()));
  }
  bool SendB(uint32_t channel, const std::vector<uint8_t>& octets)
  {
    return m_Link->Send(kvline::MakeBData(channel, octets.data(), octets.size()));
  }
  bool SendRing(const std::string& called, const std::string& calling, const std::string& bearer = "")
  {
    return m_Link->Send(kvline::MakeRing(called, calling, bearer));
  }
  void Unplug() { m_Link->Close(); }

  // The next frame from the exchange, if one came (waits a while for the socket form).
  bool Next(CQ931Message* frame, int waitMs = 0)
  {
    std::unique_lock<std::mutex> guard(m_Lock);
    if (waitMs > 0) {
      m_Changed.wait_for(guard, std::chrono::milliseconds(waitMs), [this] { return !m_Frames.empty(); });
    }
    if (m_Frames.empty()) {
      return false;
    }
    *frame = m_Frames.front();
    m_Frames.pop_front();
    return true;
  }
  size_t Pending()
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Frames.size();
  }
  std::vector<uint8_t> TakeB(uint32_t channel)
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::vector<uint8_t> octets;
    octets.swap(m_BData[channel]);
    return octets;
  }
  bool WaitForB(uint32_t channel, size_t count, int waitMs)
  {
    std::unique_lock<std::mutex> guard(m_Lock);
    return m_Changed.wait_for(guard, std::chrono::milliseconds(waitMs),
                              [&] { return m_BData[channel].size() >= count; });
  }
  bool WaitForClosed(int waitMs)
  {
    std::unique_lock<std::mutex> guard(m_Lock);
    return m_Changed.wait_for(guard, std::chrono::milliseconds(waitMs), [this] { return m_Closed; });
  }
  int Activations()
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Activations;
  }

  // The call reference the network gave the last call it offered to this line.
  uint16_t OfferedCallReference = 0;

private:
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  std::unique_ptr<kvline::ILineLink> m_Link;
  std::deque<CQ931Message> m_Frames;
  std::map<uint32_t, std::vector<uint8_t>> m_BData;
  int m_AttachResult = -1;
  int m_Activations = 0;
  bool m_Closed = false;
};

// An en-bloc SETUP for unrestricted digital data, as a terminal that knows the whole number sends it.
inline CQ931Message EnBlocSetup(uint16_t callReference, const std::string& called)
{
  CQ931Message setup(Q931_SETUP, callReference, false);
  setup.AddSingleOctet(Q931_IE_SENDING_COMPLETE);
  setup.Add(Q931_IE_BEARER_CAPABILITY, {0x88, 0x90});
  setup.Add(Q931_IE_CALLED_PARTY_NUMBER, MakeCalledNumber(called));
  return setup;
}

// The type of the next frame from the exchange, 0 when none came.
inline uint8_t NextType(CScriptedLine& line, CQ931Message* frame = nullptr, int waitMs = 0)
{
  CQ931Message local;
  CQ931Message& target = frame != nullptr ? *frame : local;
  return line.Next(&target, waitMs) ? target.MessageType : 0;
}

} // namespace kvexchange::test

// The host side of the adapter, scripted: what kvusb and the USB host substitute would send, one call at a time.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/AdapterModel.h"
#include "line/LineLink.h"

namespace kvtest {

using kvsim::UsbCompletionResult;
using kvsim::UsbStatus;
using Bytes = std::vector<uint8_t>;

// A transfer's result, filled in when the device completes it.
struct Transfer {
  std::mutex Lock;
  // Stays empty until the completion runs, which tells a pending transfer from one that completed
  // with an error or without data.
  std::optional<UsbCompletionResult> Result;

  bool Done()
  {
    std::lock_guard<std::mutex> hold(Lock);
    return Result.has_value();
  }
  // Does not wait. A transfer still pending reads as Cancelled with no data, so check Done() first
  // where the difference matters.
  UsbCompletionResult Get()
  {
    std::lock_guard<std::mutex> hold(Lock);
    return Result.value_or(UsbCompletionResult{UsbStatus::Cancelled, {}, 0});
  }
};
using TransferRef = std::shared_ptr<Transfer>;

// The callback holds its own reference, so the Transfer outlives a test that has dropped its
// TransferRef while the device still has the request.
inline kvsim::UsbCompletion Record(const TransferRef& transfer)
{
  return [transfer](const UsbCompletionResult& result) {
    std::lock_guard<std::mutex> hold(transfer->Lock);
    transfer->Result = result;
  };
}

class ScriptedHost {
public:
  explicit ScriptedHost(kvsim::CAdapterModel& device) : m_device(device) {}

  // Returns once the request is submitted. The result may be there already or arrive later through
  // Record.
  TransferRef Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                      Bytes out = {})
  {
    auto transfer = std::make_shared<Transfer>();
    kvsim::UsbSetupPacket setup;
    setup.RequestType = requestType;
    setup.Request = request;
    setup.Value = value;
    setup.Index = index;
    setup.Length = length;
    m_device.SubmitControl(setup, std::move(out), Record(transfer));
    return transfer;
  }

  // Synchronous forms for requests the device answers at once.
  UsbCompletionResult VendorIn(uint8_t request, uint16_t index, uint16_t length, uint16_t value = 0)
  {
    return Control(0xC3, request, value, index, length)->Get();
  }
  UsbCompletionResult VendorOut(uint8_t request, uint16_t value, uint16_t index, Bytes data = {})
  {
    return Control(0x43, request, value, index, static_cast<uint16_t>(data.size()), std::move(data))->Get();
  }
  UsbCompletionResult GetDescriptor(uint8_t type, uint8_t index, uint16_t length)
  {
    // The descriptor type goes in the high byte and the index in the low one: type 2, index 0
    // gives 0x0200. Only string descriptors carry a language ID, 0x0409 for US English; the others
    // send 0.
    return Control(0x80, kvsim::UsbRequestGetDescriptor, static_cast<uint16_t>(type << 8 | index),
                   type == kvsim::UsbDescriptorString ? 0x0409 : 0, length)
        ->Get();
  }
  UsbStatus SetConfiguration(uint8_t value)
  {
    return Control(0x00, kvsim::UsbRequestSetConfiguration, value, 0, 0)->Get().Status;
  }
  UsbStatus ClearHalt(uint8_t endpoint)
  {
    return Control(0x02, kvsim::UsbRequestClearFeature, kvsim::UsbFeatureEndpointHalt, endpoint, 0)->Get().Status;
  }
  UsbStatus OpenStream(uint32_t stream, uint8_t mode)
  {
    // The mode sits in the high byte above a set low bit, so mode 3 sends 0x0301. CloseStream uses
    // the same request with value 0.
    return VendorOut(kvsim::AdapterVendorOpenStream, static_cast<uint16_t>(mode << 8 | 1),
                     static_cast<uint16_t>(stream))
        .Status;
  }
  UsbStatus CloseStream(uint32_t stream)
  {
    return VendorOut(kvsim::AdapterVendorOpenStream, 0, static_cast<uint16_t>(stream)).Status;
  }

  // Hands back the transfer instead of its result, because an IN may stay pending until the device
  // has data.
  TransferRef In(uint8_t endpoint, size_t length)
  {
    auto transfer = std::make_shared<Transfer>();
    m_device.SubmitIn(endpoint, length, Record(transfer));
    return transfer;
  }
  // Reads the result straight after submitting, so an OUT the device has not completed by then
  // reads as Cancelled.
  UsbCompletionResult Out(uint8_t endpoint, Bytes data)
  {
    auto transfer = std::make_shared<Transfer>();
    m_device.SubmitOut(endpoint, std::move(data), Record(transfer));
    return transfer->Get();
  }

  // What kvusb does up to the first channel open: descriptors, GET_INFO before the configuration, strings.
  void Start()
  {
    // A failed ASSERT leaves only this helper. The calling test carries on unless it checks
    // HasFatalFailure().
    ASSERT_EQ(UsbStatus::Success, GetDescriptor(kvsim::UsbDescriptorDevice, 0, 18).Status);
    ASSERT_EQ(UsbStatus::Success, VendorIn(kvsim::AdapterVendorGetInfo, 0, 1).Status);
    ASSERT_EQ(UsbStatus::Success, GetDescriptor(kvsim::UsbDescriptorConfiguration, 0, 1024).Status);
    ASSERT_EQ(UsbStatus::Success, SetConfiguration(1));
  }

private:
  kvsim::CAdapterModel& m_device;
};

// Keeps one IN transfer posted on an endpoint, as kvusb does, and keeps every packet that comes back.
class InPoller {
public:
  InPoller(kvsim::CAdapterModel& device, uint8_t endpoint, size_t length)
      : m_state(std::make_shared<State>(device, endpoint, length))
  {
    // The first transfer is posted before OnPacket() can be called, so a packet that comes back at
    // once is kept but reaches no handler.
    post(m_state);
  }
  ~InPoller() { Stop(); }

  // Cancels nothing. The transfer still posted may bring one more packet, which is kept but not
  // handed on. A callback already past the Stopped check still runs its handler and posts once
  // more.
  void Stop()
  {
    std::lock_guard<std::mutex> hold(m_state->Lock);
    m_state->Stopped = true;
  }
  std::vector<Bytes> Packets()
  {
    std::lock_guard<std::mutex> hold(m_state->Lock);
    return m_state->Packets;
  }
  std::vector<UsbStatus> Errors()
  {
    std::lock_guard<std::mutex> hold(m_state->Lock);
    return m_state->Errors;
  }
  // Called for each packet before the next transfer is posted (the PC's answer to a B-channel fragment).
  void OnPacket(std::function<void(const Bytes&)> handler)
  {
    std::lock_guard<std::mutex> hold(m_state->Lock);
    m_state->Handler = std::move(handler);
  }

private:
  // Held by shared pointer from both the poller and the pending callback, so a completion after
  // the poller is gone still finds it. The device is only referenced and must outlive the
  // transfers.
  struct State {
    State(kvsim::CAdapterModel& device, uint8_t endpoint, size_t length)
        : Device(device), Endpoint(endpoint), Length(length)
    {
    }
    kvsim::CAdapterModel& Device;
    uint8_t Endpoint;
    size_t Length;
    std::mutex Lock;
    bool Stopped = false;
    std::vector<Bytes> Packets;
    std::vector<UsbStatus> Errors;
    std::function<void(const Bytes&)> Handler;
  };

  static void post(const std::shared_ptr<State>& state)
  {
    state->Device.SubmitIn(state->Endpoint, state->Length, [state](const UsbCompletionResult& result) {
      std::function<void(const Bytes&)> handler;
      {
        std::lock_guard<std::mutex> hold(state->Lock);
        if (result.Status != UsbStatus::Success) {
          state->Errors.push_back(result.Status);
          return; // an IN error stops the pipe, as in kvusb
        }
        state->Packets.push_back(result.Data);
        if (state->Stopped) {
          return;
        }
        // Copied under the lock and called after its release, because the mutex is not recursive
        // and a handler may call Packets(), Stop() or OnPacket().
        handler = state->Handler;
      }
      if (handler) {
        handler(result.Data);
      }
      // If the device completes the new transfer inside SubmitIn, this nests one level deeper for
      // each packet already waiting.
      post(state);
    });
  }

  std::shared_ptr<State> m_state;
};

// The exchange's end of the line, in process: records what the adapter sends and lets the test send.
class FakeLine : public kvline::ILineService {
public:
  // Has no state of its own. The closed flag belongs to the line, so a later Connect() also
  // reopens an earlier Link.
  class Link : public kvline::ILineLink {
  public:
    explicit Link(FakeLine& line) : m_line(line) {}
    bool Send(const kvline::LineMessage& message) override
    {
      std::lock_guard<std::mutex> hold(m_line.m_lock);
      if (m_line.m_closed) {
        return false;
      }
      m_line.m_received.push_back(message);
      return true;
    }
    void Close() override
    {
      std::lock_guard<std::mutex> hold(m_line.m_lock);
      m_line.m_closed = true;
      // From here on the test's Send() finds no sink and drops its messages.
      m_line.m_sink = nullptr;
    }

  private:
    FakeLine& m_line;
  };

  // Reopens a closed line but keeps the messages recorded so far; Clear() removes those.
  std::unique_ptr<kvline::ILineLink> Connect(kvline::ILineSink* sink) override
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_sink = sink;
    m_closed = false;
    return std::make_unique<Link>(*this);
  }

  void Send(const kvline::LineMessage& message)
  {
    kvline::ILineSink* sink;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      // Only the pointer is read under the lock. The sink may answer through Link::Send, which
      // takes the same lock and would deadlock if it were still held.
      sink = m_sink;
    }
    if (sink) {
      sink->OnLineMessage(message);
    }
  }

  std::vector<kvline::LineMessage> Received(kvline::LineMessageType type)
  {
    // Copies the matches in order of arrival and leaves the record alone, so asking twice gives
    // the same messages again.
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<kvline::LineMessage> matching;
    for (const kvline::LineMessage& message : m_received) {
      if (message.Type == type) {
        matching.push_back(message);
      }
    }
    return matching;
  }

  void Clear()
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_received.clear();
  }

  bool Closed()
  {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_closed;
  }

private:
  std::mutex m_lock;
  kvline::ILineSink* m_sink = nullptr;
  bool m_closed = false;
  std::vector<kvline::LineMessage> m_received;
};

} // namespace kvtest

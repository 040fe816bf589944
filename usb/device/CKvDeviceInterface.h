// The adapter's device interface: every request to "\Device\Telvex3000_<unit>" ends here. Each open file has a
// channel reference (a CTransferChannel in FsContext and in the channel list); the D-channel and the B-channels
// are members that the per-stream codes reach. It owns the adapter's pipes and routes their events to the
// channels, and it is the channels' owner: the device worker hands received blocks to them.
#pragma once

#include "CBChannelInstance.h"
#include "CBChannelPipe.h"
#include "CChannelOwner.h"
#include "CControlChannelPipe.h"
#include "CTransferChannel.h"
#include "CUsbDeviceInterface.h"
#include "KvAdapterProtocol.h"
#include "KvUsbInterface.h"

class CKvDeviceInterface : public CUsbDeviceInterface, public CChannelOwner {
public:
  CKvDeviceInterface();
  ~CKvDeviceInterface() override;

  NTSTATUS onCreate(PIRP irp) override;
  NTSTATUS onCleanup(PIRP irp) override;
  NTSTATUS onClose(PIRP irp) override;
  NTSTATUS onRead(PIRP irp) override;
  NTSTATUS onWrite(PIRP irp) override;
  NTSTATUS onDeviceControl(PIRP irp) override;
  NTSTATUS onInternalDeviceControl(PIRP irp) override;

  NTSTATUS OnStopDevice(ULONG pnpCode) override;
  NTSTATUS OnQueryPower(PIRP irp) override;
  NTSTATUS OnDevicePowerUp() override;
  NTSTATUS OnDeviceSleep() override;
  bool isRemoveAllowed() override;

  NTSTATUS usbCreatePipeList() override;
  NTSTATUS usbStartPipes() override;
  USHORT vendorFunction() override { return URB_FUNCTION_VENDOR_OTHER; }
  UCHAR configurationValue() override;
  ULONG controlRequestCount() override { return ControlRequests; }

  const DeviceProperties& properties() const { return m_properties; }

private:
  static constexpr ULONG ControlRequests = 5;
  static constexpr ULONG BChannelRequests = 8;

  // The caller's channel reference if it is a listed one, else NULL.
  CTransferChannel* findReference(PIRP irp);
  bool isListed(CTransferChannel* reference);
  // The first listed reference that holds the stream; NULL when none does.
  CTransferChannel* referenceOfStream(ULONG stream);
  // Stream 0: the D-channel member; else the first listed reference with the stream.
  CTransferChannel* channelOfStream(ULONG stream);
  // Completes a request that no channel took, with the byte count for a success.
  static NTSTATUS completeNow(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

  NTSTATUS openChannel(PIRP irp, ULONG code);
  NTSTATUS openTransferChannel(CTransferChannel* instance, PIRP irp, const OpenChannelRequest& request);
  NTSTATUS openBChannel(PIRP irp, const OpenChannelRequest& request);
  NTSTATUS onCloseChannel(PIRP irp);
  // The per-stream codes of the D-channel and B-channels, from the opener of the stream only.
  NTSTATUS dispatchStreamCode(PIRP irp, ULONG code);
  void startChannelPipes();
  // Every channel's requests completed with status (references, then the members).
  void cleanupChannels(NTSTATUS status);
  void stopPipes(ULONG pnpCode);
  // The file that opened the D-channel is gone: the members stop serving it, and the B-channels' data stop.
  void releaseMembersOf(CTransferChannel* reference);
  // A member is opened by the file that opened it last, or by any file once it is closed or left by its opener.
  static bool mayOpen(CChannelInstance* member, CTransferChannel* reference);
  // The B-channel member of a stream; NULL for any other stream.
  CBChannelInstance* bChannelOfStream(ULONG stream);
  bool isBChannelConnected() { return m_b1.isConnected() || m_b2.isConnected(); }
  void deleteReference(CTransferChannel* reference, PFILE_OBJECT file);

  NTSTATUS answerString(PIRP irp, const CHAR* text);
  NTSTATUS getProperties(PIRP irp);
  NTSTATUS getTraceMasks(PIRP irp);
  NTSTATUS setTraceMasks(PIRP irp);
  NTSTATUS readDeviceStrings();

  static VOID onEventPipeSignal(PVOID userData, ULONG event, PVOID buffer, ULONG length, ULONG stream);
  static VOID onControlChannelSignal(PVOID userData, ULONG event, PVOID buffer, ULONG length, ULONG stream);
  static VOID onResetAnswered(PVOID context, ULONG event, NTSTATUS status, ULONG length, UCHAR requestCode);
  void onEventPipeData(const UCHAR* data, ULONG length);
  void onControlChannelEvent(ULONG event, PVOID buffer, ULONG length, ULONG stream);

  CEventPipe m_eventPipe;
  CBChannelPipe m_bChannelIn;
  CBChannelPipe m_bChannelOut;
  CControlChannelPipe m_controlChannelOut;
  CControlChannelPipe m_controlChannelIn;
  DeviceProperties m_properties;
  KV_ADAPTER_INFO m_adapterInfo;
  UCHAR m_hasControlChannel;
  bool m_hasControlOut;
  bool m_workerAttached;
  KSpinLockedList m_channels;
  CBChannelInstance m_b1;
  CBChannelInstance m_b2;
  CDChannelInstance m_dChannel;
};

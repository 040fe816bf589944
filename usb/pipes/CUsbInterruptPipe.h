// An interrupt (or bulk) endpoint: an IN pipe keeps its reads posted, an OUT pipe sends the writes it is given.
#pragma once

#include "CUsbPipe.h"

class CUsbInterruptPipe : public CUsbPipe {
public:
  static constexpr ULONG PollingReads = 1;

  CUsbInterruptPipe();
  ~CUsbInterruptPipe() override = default;

  // Sends one transfer from the caller's buffer, which is not copied and must stay until the completion.
  virtual NTSTATUS write(PVOID data, ULONG length, PUSB_REQUEST_CALLBACK callback, PVOID context);

  NTSTATUS resetPipe() override;
  NTSTATUS startTransfers() override;
  void onReadCompleted(CUsbRequest* request) override;
  void onWriteCompleted(CUsbRequest* request) override;
  void onTimer() override;
  void setDefaultName() override;

protected:
  NTSTATUS startRead(CUsbRequest* request);
};

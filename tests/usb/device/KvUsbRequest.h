// One request of a kernel client of kvusb: its buffer, and the event and status block the I/O manager ends it with.
#pragma once

#include <vector>

#include "wdm.h"

struct KvUsbRequest {
  KEVENT done;
  IO_STATUS_BLOCK ioStatus = {};
  std::vector<UCHAR> input;
  std::vector<UCHAR> buffer;
  PIRP irp = nullptr;
  NTSTATUS sent = STATUS_PENDING;
};

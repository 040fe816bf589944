// The test-only requests of the CAPI device double, beside the CAPI device's own control codes.
#pragma once

#include <wintypes.h>

// Input {u32 application ID, u32 count}: queues count INFO_IND messages (message numbers 1 to count) for the
// application, as if the network had sent them.
constexpr ULONG IOCTL_CAPIDOUBLE_INDICATE = 0x80012200;
// Input u32 application ID; output CAPIDOUBLE_QUEUE_STATE.
constexpr ULONG IOCTL_CAPIDOUBLE_QUERY = 0x80012204;

struct CAPIDOUBLE_QUEUE_STATE {
  ULONG QueuedMessages; // waiting for the application's next read
  ULONG ReadPending;    // 1 while a read of the application waits
};

// What INFO_IND carries in its Info number parameter, to tell the indicated messages from answers.
constexpr USHORT CAPIDOUBLE_INFO_NUMBER = 0x7E;

// DATA_B3_REQ data handles the double refuses, as kvcapi refuses a block: with no transfer control block for B3
// data free (STATUS_TOO_MANY_COMMANDS, CAPI info 0x1103), or with no message block free
// (STATUS_INSUFFICIENT_RESOURCES, 0x1108).
constexpr USHORT CAPIDOUBLE_NO_B3_BLOCK_HANDLE = 0xB3B3;
constexpr USHORT CAPIDOUBLE_NO_MESSAGE_BLOCK_HANDLE = 0xB1B1;

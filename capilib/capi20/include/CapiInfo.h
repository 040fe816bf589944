// The CAPI 2.0 info values that the CAPI interface library's exports answer.
#pragma once

#include <wintypes.h>

constexpr ULONG CAPI_NOERROR = 0;
constexpr ULONG CAPI_REGISTER_OS_RESOURCE_ERROR = 0x1008;
constexpr ULONG CAPI_ILLEGAL_APPL_ID = 0x1101;
constexpr ULONG CAPI_SEND_QUEUE_FULL = 0x1103;
constexpr ULONG CAPI_RECEIVE_QUEUE_EMPTY = 0x1104;
constexpr ULONG CAPI_ILLEGAL_MSG_PARAMETER_CODING = 0x1107;
constexpr ULONG CAPI_MSG_OS_RESOURCE_ERROR = 0x1108;
constexpr ULONG CAPI_NOT_INSTALLED = 0x1109;

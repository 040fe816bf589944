// The CAPI info values the engine answers (u16, in confirmations and as results inside the engine).
#pragma once

#include "wintypes.h"

constexpr USHORT CapiInfoSuccess = 0;
constexpr USHORT CapiInfoTooManyApplications = 0x1001;
constexpr USHORT CapiInfoTooManyConnections = 0x1005;
constexpr USHORT CapiInfoRegisterResourceError = 0x1008;
constexpr USHORT CapiInfoIllegalApplication = 0x1101;
constexpr USHORT CapiInfoNotSupported = 0x1102;
constexpr USHORT CapiInfoQueueFull = 0x1103;
constexpr USHORT CapiInfoQueueEmpty = 0x1104;
constexpr USHORT CapiInfoOsResourceError = 0x1108;
constexpr USHORT CapiInfoBadState = 0x2001;
constexpr USHORT CapiInfoIllegalIdentifier = 0x2002;
constexpr USHORT CapiInfoNoPlci = 0x2003;
constexpr USHORT CapiInfoNoNcci = 0x2004;

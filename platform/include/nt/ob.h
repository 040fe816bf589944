#pragma once

#include "../wintypes.h"
#include "../ntstatus.h"

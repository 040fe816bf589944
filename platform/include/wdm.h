// Kernel-mode interface of the substitute Windows: what a driver image includes.
#pragma once

#include "wintypes.h"
#include "ntstatus.h"
#include "nt/ke.h"
#include "nt/ex.h"
#include "nt/rtl.h"
#include "nt/reg.h"
#include "nt/ob.h"
#include "nt/io.h"
#include "nt/pnp.h"
#include "nt/po.h"
#include "nt/dbg.h"

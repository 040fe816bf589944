// The trace dumps of the TAPI capability records a call manager answers: one line per field, in record order.
#pragma once

#include <ndistapi.h>

void dumpLineDevCaps(const LINE_DEV_CAPS* caps);
void dumpLineAddressCaps(const LINE_ADDRESS_CAPS* caps);

// The scripted line: the test VC of kvmpa's NDIS side. Each line operation is recorded ("connect 0301234",
// "transmit 30") and answered as the test scripted it; the test raises the line's events when it chooses.
// Made through the VC factory of the test image, so every VC the call manager hands out is one. The image's
// adapter is the ISDN adapter, whose start hooks a test can make fail once.
#pragma once

#include <ndis.h>

namespace scripted {

struct LINE;

// The lines the factory made that still exist, oldest first. Nothing allocated crosses between the image and
// the test program, whose allocators differ: texts stay the line's until it goes or is cleared.
ULONG LineCount();
LINE* LineAt(ULONG Index);
ULONG OperationCount(LINE* Line);
const char* OperationAt(LINE* Line, ULONG Index);
void ClearOperations(LINE* Line);
// The next answer of an operation ("transmit", "connect", "listen", "stoplisten", "disconnect", "accept",
// "reject", "confirm"); unscripted, the line answers NDIS_STATUS_PENDING where it starts something and success
// elsewhere.
void Answer(LINE* Line, const char* Operation, NDIS_STATUS Status);
// Every transmission is confirmed inside netTransmitData.
void ConfirmAtOnce(LINE* Line, bool AtOnce);

// The VC's state and what it dials.
ULONG State(LINE* Line);
const char* DialString(LINE* Line);
NDIS_HANDLE NdisVc(LINE* Line);

// Events of the line, raised at DISPATCH_LEVEL as the CAPI side raises them.
void Connect(LINE* Line);
void FailCall(LINE* Line);
void FailListen(LINE* Line);
void Disconnect(LINE* Line);
void Hangup(LINE* Line);
void RejectCall(LINE* Line);
void TxConfirm(LINE* Line, ULONG Info = 0);
void Receive(LINE* Line, const void* Data, ULONG Length);
ULONG IncomingCall(LINE* Line, const char* Called, const char* Calling);

// The next adapter's hook ("readParameters" or "startHardware") answers Status; later adapters start normally.
void FailAdapterHook(const char* Hook, NDIS_STATUS Status);

} // namespace scripted

// Socket and thread helpers both ends of the gate use.
#pragma once

#include <string>
#include <vector>

#include <ntstatus.h>

#include "GateCodec.h"

struct sockaddr_un;

// The address of the machine folder's gate socket. A folder too deep for a socket name is reached through a
// descriptor of the folder (*folder, to be closed by the caller after bind or connect; -1 when not needed).
bool GateSocketAddress(const std::string& machineFolder, struct sockaddr_un* address, int* folder);

// Reads or writes exactly length bytes of a stream socket; false when the peer is gone first.
bool GateReadExactly(int socket, UCHAR* buffer, SIZE_T length);
bool GateWriteExactly(int socket, const UCHAR* buffer, SIZE_T length);
// Reads one whole frame: the header first, checked, then its payload. False when the connection ended or the
// header is not a gate header (the stream cannot be resynchronised then).
bool GateReadFrame(int socket, std::vector<UCHAR>* frame);
// Writes all of the frame; false when the peer is gone.
bool GateSendFrame(int socket, const std::vector<UCHAR>& frame);
// A detached thread; false when none could be made.
bool GateStartThread(void* (*routine)(void*), void* context);

/*
 * Builds the Unix-domain address of the gate socket, moves whole frames over a stream socket and
 * starts detached threads. GateReadFrame and GateSendFrame rest on loops that repeat recv or send
 * until the full length has passed, since a stream may split a transfer anywhere. The folder
 * descriptor from GateSocketAddress must stay open through bind or connect.
 */
#include "GateSocket.h"

#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

bool GateReadExactly(int socket, UCHAR* buffer, SIZE_T length)
{
  while (length > 0) {
    const ssize_t got = recv(socket, buffer, length, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    buffer += got;
    length -= static_cast<SIZE_T>(got);
  }
  return true;
}

bool GateSocketAddress(const std::string& machineFolder, struct sockaddr_un* address, int* folder)
{
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  *folder = -1;
  std::string path = machineFolder + "/" + KV_GATE_SOCKET_NAME;
  // Equality counts as too long because the terminating zero needs a byte: where sun_path holds
  // 108 bytes, 107 characters fit and 108 do not.
  if (path.size() >= sizeof(address->sun_path)) {
    *folder = open(machineFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*folder < 0) {
      return false;
    }
    char shortPath[64];
    snprintf(shortPath, sizeof(shortPath), "/proc/self/fd/%d/%s", *folder, KV_GATE_SOCKET_NAME);
    path = shortPath;
  }
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool GateReadFrame(int socket, std::vector<UCHAR>* frame)
{
  frame->resize(KV_GATE_HEADER_SIZE);
  GATE_HEADER header;
  if (!GateReadExactly(socket, frame->data(), KV_GATE_HEADER_SIZE) ||
      !NT_SUCCESS(GateDecodeHeader(frame->data(), KV_GATE_HEADER_SIZE, &header))) {
    return false;
  }
  // Resizing may move the storage, so data() is fetched again for the payload. A length of 0
  // succeeds without a recv.
  frame->resize(KV_GATE_HEADER_SIZE + header.Length);
  return GateReadExactly(socket, frame->data() + KV_GATE_HEADER_SIZE, header.Length);
}

bool GateWriteExactly(int socket, const UCHAR* buffer, SIZE_T length)
{
  while (length > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    const ssize_t n = send(socket, buffer, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    buffer += n;
    length -= static_cast<SIZE_T>(n);
  }
  return true;
}

bool GateSendFrame(int socket, const std::vector<UCHAR>& frame)
{
  return GateWriteExactly(socket, frame.data(), frame.size());
}

bool GateStartThread(void* (*routine)(void*), void* context)
{
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, routine, context) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

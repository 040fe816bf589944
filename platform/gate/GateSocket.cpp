#include "GateSocket.h"

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>

namespace {

bool ReadExactly(int socket, UCHAR* buffer, SIZE_T length) {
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

}  // namespace

bool GateReadFrame(int socket, std::vector<UCHAR>* frame) {
  frame->resize(KV_GATE_HEADER_SIZE);
  GATE_HEADER header;
  if (!ReadExactly(socket, frame->data(), KV_GATE_HEADER_SIZE) ||
      !NT_SUCCESS(GateDecodeHeader(frame->data(), KV_GATE_HEADER_SIZE, &header))) {
    return false;
  }
  frame->resize(KV_GATE_HEADER_SIZE + header.Length);
  return ReadExactly(socket, frame->data() + KV_GATE_HEADER_SIZE, header.Length);
}

bool GateSendFrame(int socket, const std::vector<UCHAR>& frame) {
  SIZE_T sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = send(socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    sent += static_cast<SIZE_T>(n);
  }
  return true;
}

bool GateStartThread(void* (*routine)(void*), void* context) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, routine, context) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

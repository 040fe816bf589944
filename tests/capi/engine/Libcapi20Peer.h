// libcapi20's CAPI 2.0 coder as an independent reader of the messages kvcapi gives applications.
#pragma once

#include <capiutils.h>

#include <string.h>

#include <vector>

#include "EngineFixture.h"

// The message decoded by libcapi20 and encoded again; empty when libcapi20 cannot decode it.
inline std::vector<UCHAR> libcapi20Reencoded(std::vector<UCHAR> message)
{
  _cmsg cmsg;
  memset(&cmsg, 0, sizeof(cmsg));
  message.resize(2048, 0);
  if (capi_message2cmsg(&cmsg, message.data()) != 0) {
    return {};
  }
  std::vector<UCHAR> out(2048, 0);
  capi_cmsg2message(&cmsg, out.data());
  out.resize(wordAt(out.data(), 0));
  return out;
}

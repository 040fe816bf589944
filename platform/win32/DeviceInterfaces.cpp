// Device interface lists from the PC, for the configuration manager functions.
#include <string.h>

#include <win/kvsystem.h>

#include "GateClient.h"

extern "C" {

// Asks the PC for the links of one interface class and returns them as null-terminated strings in
// a row, closed by one more null.
DWORD WINAPI KvGetDeviceInterfaceList(LPCGUID InterfaceClass, PWSTR Buffer, ULONG BufferCharacters,
                                      PULONG RequiredCharacters)
{
  if (InterfaceClass == nullptr || (Buffer == nullptr && BufferCharacters != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::u16string list;
  // Without a PC the call still succeeds, with an empty list of one null.
  if (CGateClient::Instance().EnsureConnected()) {
    CGateWriter request;
    request.Guid(*InterfaceClass);
    GATE_REPLY reply;
    const NTSTATUS status = CGateClient::Instance().Call(GateEnumInterfaces, request.Buffer(), &reply);
    if (!NT_SUCCESS(status)) {
      return RtlNtStatusToDosError(status);
    }
    CGateReader answer(reply.Data.data(), reply.Data.size());
    ULONG count = 0;
    if (!answer.U32(&count)) {
      return ERROR_INVALID_DATA;
    }
    for (ULONG i = 0; i < count; i++) {
      std::u16string link;
      if (!answer.Name(&link, KV_GATE_MAX_NAME_BYTES)) {
        return ERROR_INVALID_DATA;
      }
      list += link;
      list += u'\0';
    }
  }
  // Links "ab" and "c" give 3 + 2 + 1 = 6 characters.
  list += u'\0';
  // Set before the size check, so a null buffer of length 0 can query the size.
  if (RequiredCharacters != nullptr) {
    *RequiredCharacters = static_cast<ULONG>(list.size());
  }
  if (list.size() > BufferCharacters) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // Buffer is not null here: the list holds at least one character, so length 0 has already
  // failed.
  memcpy(Buffer, list.data(), list.size() * sizeof(WCHAR));
  return ERROR_SUCCESS;
}

} // extern "C"

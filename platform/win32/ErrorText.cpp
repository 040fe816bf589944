// Error texts (FormatMessage with the system's message table), the NTSTATUS to Win32 error mapping, and the local
// heap that FormatMessage allocates from.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <windows.h>

#include "Win32Internal.h"

namespace {

// Turns error codes into text and NTSTATUS values into Win32 codes by exact-match searches through
// two constant tables. Both FormatMessage entry points take the same path: MessageText picks the
// text in 8-bit form, then DeliverText copies it out in the caller's character type. The wide
// version converts on the way in and on the way out, so the selection rules exist once. A buffer
// that DeliverText allocates comes from LocalAlloc here, and the caller gives it back through
// LocalFree. Failures return 0 with the reason in the last error; the tables are never written, so
// lookups need no lock.
struct MESSAGE_ENTRY {
  DWORD Id;
  // Handed out by pointer and never copied into the table, so it must be a literal or other
  // storage that lives as long as the program. FormatMessageW converts it from UTF-8, so a text
  // with characters beyond ASCII has to be stored in that encoding.
  const char* Text;
};

// The system's texts, each ending in "\r\n" as Windows has them.
const MESSAGE_ENTRY kSystemMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NO_MORE_FILES, "There are no more files.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command.\r\n"},
    {ERROR_INVALID_DATA, "The data is invalid.\r\n"},
    {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation.\r\n"},
    {ERROR_NOT_READY, "The device is not ready.\r\n"},
    {ERROR_BAD_COMMAND, "The device does not recognize the command.\r\n"},
    {ERROR_CRC, "Data error (cyclic redundancy check).\r\n"},
    {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect.\r\n"},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_HANDLE_EOF, "Reached the end of the file.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_DEV_NOT_EXIST, "The specified network resource or device is no longer available.\r\n"},
    {ERROR_FILE_EXISTS, "The file exists.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_BROKEN_PIPE, "The pipe has been ended.\r\n"},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long.\r\n"},
    {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found.\r\n"},
    {ERROR_BAD_ARGUMENTS, "One or more arguments are not correct.\r\n"},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty.\r\n"},
    {ERROR_BUSY, "The requested resource is in use.\r\n"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered.\r\n"},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {ERROR_MORE_DATA, "More data is available.\r\n"},
    {ERROR_DIRECTORY, "The directory name is invalid.\r\n"},
    {ERROR_NO_MORE_ITEMS, "No more data is available.\r\n"},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller.\r\n"},
    {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore.\r\n"},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address.\r\n"},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state.\r\n"},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress.\r\n"},
    {ERROR_NOACCESS, "Invalid access to memory location.\r\n"},
    {ERROR_INVALID_FLAGS, "Invalid flags.\r\n"},
    {ERROR_BADDB, "The configuration registry database is corrupt.\r\n"},
    {ERROR_BADKEY, "The configuration registry key is invalid.\r\n"},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened.\r\n"},
    {ERROR_CANTREAD, "The configuration registry key could not be read.\r\n"},
    {ERROR_CANTWRITE, "The configuration registry key could not be written.\r\n"},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service.\r\n"},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion.\r\n"},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running.\r\n"},
    {ERROR_SERVICE_DISABLED,
     "The service cannot be started, either because it is disabled or because it has no enabled devices associated "
     "with it.\r\n"},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service.\r\n"},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time.\r\n"},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started.\r\n"},
    {ERROR_EXCEPTION_IN_SERVICE, "An exception occurred in the service when handling the control request.\r\n"},
    {ERROR_DATABASE_DOES_NOT_EXIST, "The database specified does not exist.\r\n"},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion.\r\n"},
    {ERROR_SERVICE_EXISTS, "The specified service already exists.\r\n"},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error.\r\n"},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected.\r\n"},
    {ERROR_NOT_FOUND, "Element not found.\r\n"},
    {ERROR_CANCELLED, "The operation was canceled by the user.\r\n"},
    {ERROR_NOT_ALL_ASSIGNED, "Not all privileges or groups referenced are assigned to the caller.\r\n"},
    {ERROR_NO_SUCH_PRIVILEGE, "A specified privilege does not exist.\r\n"},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client.\r\n"},
    {ERROR_NO_SYSTEM_RESOURCES, "Insufficient system resources exist to complete the requested service.\r\n"},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired.\r\n"},
    {ERROR_RESOURCE_DATA_NOT_FOUND, "The specified image file did not contain a resource section.\r\n"},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "The specified resource type cannot be found in the image file.\r\n"},
    {ERROR_RESOURCE_NAME_NOT_FOUND, "The specified resource name cannot be found in the image file.\r\n"},
    {ERROR_RESOURCE_LANG_NOT_FOUND, "The specified resource language ID cannot be found in the image file.\r\n"},
    {ERROR_DEVICE_REMOVED, "The device has been removed.\r\n"},
    {ERROR_INVALID_STATE, "The group or resource is not in the correct state to perform the requested "
                          "operation.\r\n"},
    {ERROR_INVALID_LEVEL, "The system call level is not correct.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long.\r\n"},
    {ERROR_INVALID_USER_BUFFER, "The supplied user buffer is not valid for the requested operation.\r\n"},
    // The device installer's and the INF reader's own codes.
    {ERROR_EXPECTED_SECTION_NAME, "A non-empty line was encountered in the INF before the start of a section.\r\n"},
    {ERROR_BAD_SECTION_NAME_LINE,
     "A section name marker in the INF is not complete, or does not exist on a line by itself.\r\n"},
    {ERROR_SECTION_NAME_TOO_LONG,
     "An INF section was encountered whose name exceeds the maximum section name length.\r\n"},
    {ERROR_GENERAL_SYNTAX, "The syntax of the INF is invalid.\r\n"},
    {ERROR_WRONG_INF_STYLE, "The style of the INF is different than what was requested.\r\n"},
    {ERROR_SECTION_NOT_FOUND, "The required section was not found in the INF.\r\n"},
    {ERROR_LINE_NOT_FOUND, "The required line was not found in the INF.\r\n"},
    {ERROR_NO_ASSOCIATED_CLASS,
     "The INF or the device information set or element does not have an associated install class.\r\n"},
    {ERROR_CLASS_MISMATCH,
     "The INF or the device information set or element does not match the specified install class.\r\n"},
    {ERROR_INVALID_DEVINST_NAME, "The device instance name is invalid.\r\n"},
    {ERROR_INVALID_CLASS, "The install class is not present or is invalid.\r\n"},
    {ERROR_DEVINST_ALREADY_EXISTS, "The device instance cannot be created because it already exists.\r\n"},
    {ERROR_DEVINFO_NOT_REGISTERED,
     "The operation cannot be performed on a device information element that has not been registered.\r\n"},
    {ERROR_INVALID_REG_PROPERTY, "The device property code is invalid.\r\n"},
    {ERROR_NO_SUCH_DEVINST, "The device instance does not exist in the hardware tree.\r\n"},
    {ERROR_INVALID_CLASS_INSTALLER, "The class installer registry entry is invalid.\r\n"},
    {ERROR_DI_DO_DEFAULT,
     "The class installer has indicated that the default action should be performed for this installation "
     "request.\r\n"},
    {ERROR_NO_CLASSINSTALL_PARAMS,
     "There are no class install parameters for the specified device information set or element.\r\n"},
};

// One row of the status translation. Several statuses may share an error, for example 0xC000000F
// and 0xC0000034 both give ERROR_FILE_NOT_FOUND, so the table cannot be read backwards to recover
// a status.
struct STATUS_ENTRY {
  // Unsigned, because the failure codes have the top bit set: a constant such as 0xC0000005 does
  // not fit a signed 32-bit field and would be a narrowing error in the braces below.
  ULONG Status;
  DWORD Error;
};

// Searched from the top, so the order of rows carries no meaning as long as each status appears
// once. Some results, such as 121 or 1359, have no row in kSystemMessages; a caller that formats
// them gets no text until one is added there.
const STATUS_ENTRY kStatusMap[] = {
    {0x00000000, ERROR_SUCCESS},
    {0x00000103, ERROR_IO_PENDING},          // STATUS_PENDING
    {0x80000005, ERROR_MORE_DATA},           // STATUS_BUFFER_OVERFLOW
    {0x80000011, ERROR_BUSY},                // STATUS_DEVICE_BUSY
    {0x8000001A, ERROR_NO_MORE_ITEMS},       // STATUS_NO_MORE_ENTRIES
    {0xC0000001, ERROR_GEN_FAILURE},         // STATUS_UNSUCCESSFUL
    {0xC0000002, ERROR_INVALID_FUNCTION},    // STATUS_NOT_IMPLEMENTED
    {0xC0000003, ERROR_INVALID_PARAMETER},   // STATUS_INVALID_INFO_CLASS
    {0xC0000004, ERROR_BAD_LENGTH},          // STATUS_INFO_LENGTH_MISMATCH
    {0xC0000005, ERROR_NOACCESS},            // STATUS_ACCESS_VIOLATION
    {0xC0000008, ERROR_INVALID_HANDLE},      // STATUS_INVALID_HANDLE
    {0xC000000D, ERROR_INVALID_PARAMETER},   // STATUS_INVALID_PARAMETER
    {0xC000000E, ERROR_FILE_NOT_FOUND},      // STATUS_NO_SUCH_DEVICE
    {0xC000000F, ERROR_FILE_NOT_FOUND},      // STATUS_NO_SUCH_FILE
    {0xC0000010, ERROR_INVALID_FUNCTION},    // STATUS_INVALID_DEVICE_REQUEST
    {0xC0000011, ERROR_HANDLE_EOF},          // STATUS_END_OF_FILE
    {0xC0000013, ERROR_NOT_READY},           // STATUS_NO_MEDIA_IN_DEVICE
    {0xC0000016, ERROR_MORE_DATA},           // STATUS_MORE_PROCESSING_REQUIRED
    {0xC0000017, ERROR_NOT_ENOUGH_MEMORY},   // STATUS_NO_MEMORY
    {0xC0000022, ERROR_ACCESS_DENIED},       // STATUS_ACCESS_DENIED
    {0xC0000023, ERROR_INSUFFICIENT_BUFFER}, // STATUS_BUFFER_TOO_SMALL
    {0xC0000024, ERROR_INVALID_HANDLE},      // STATUS_OBJECT_TYPE_MISMATCH
    {0xC0000033, ERROR_INVALID_NAME},        // STATUS_OBJECT_NAME_INVALID
    {0xC0000034, ERROR_FILE_NOT_FOUND},      // STATUS_OBJECT_NAME_NOT_FOUND
    {0xC0000035, ERROR_ALREADY_EXISTS},      // STATUS_OBJECT_NAME_COLLISION
    {0xC000003A, ERROR_PATH_NOT_FOUND},      // STATUS_OBJECT_PATH_NOT_FOUND
    {0xC000003C, ERROR_IO_DEVICE},           // STATUS_DATA_OVERRUN
    {0xC0000043, ERROR_SHARING_VIOLATION},   // STATUS_SHARING_VIOLATION
    {0xC0000047, ERROR_TOO_MANY_POSTS},      // STATUS_SEMAPHORE_LIMIT_EXCEEDED
    {0xC0000056, ERROR_ACCESS_DENIED},       // STATUS_DELETE_PENDING
    {0xC000008A, 1813},                      // STATUS_RESOURCE_TYPE_NOT_FOUND: ERROR_RESOURCE_TYPE_NOT_FOUND
    {0xC000009A, ERROR_NO_SYSTEM_RESOURCES}, // STATUS_INSUFFICIENT_RESOURCES
    {0xC000009C, ERROR_CRC},                 // STATUS_DEVICE_DATA_ERROR
    {0xC000009D, ERROR_NOT_READY},           // STATUS_DEVICE_NOT_CONNECTED
    {0xC00000A3, ERROR_NOT_READY},           // STATUS_DEVICE_NOT_READY
    {0xC00000AF, ERROR_INVALID_FUNCTION},    // STATUS_ILLEGAL_FUNCTION
    {0xC00000B5, 121},                       // STATUS_IO_TIMEOUT: ERROR_SEM_TIMEOUT
    {0xC00000B6, ERROR_HANDLE_EOF},          // STATUS_FILE_FORCED_CLOSED
    {0xC00000BB, ERROR_NOT_SUPPORTED},       // STATUS_NOT_SUPPORTED
    {0xC00000BF, 54},                        // STATUS_NETWORK_BUSY: ERROR_NETWORK_BUSY
    {0xC00000C0, ERROR_DEV_NOT_EXIST},       // STATUS_DEVICE_DOES_NOT_EXIST
    {0xC00000C1, 56},                        // STATUS_TOO_MANY_COMMANDS: ERROR_TOO_MANY_CMDS
    {0xC00000CE, 69},                        // STATUS_TOO_MANY_SESSIONS: ERROR_TOO_MANY_SESS
    {0xC00000D6, 240},                       // STATUS_VIRTUAL_CIRCUIT_CLOSED: ERROR_VC_DISCONNECTED
    {0xC00000E5, 1359},                      // STATUS_INTERNAL_ERROR: ERROR_INTERNAL_ERROR
    {0xC00000E8, 1784},                      // STATUS_INVALID_USER_BUFFER: ERROR_INVALID_USER_BUFFER
    {0xC0000120, ERROR_OPERATION_ABORTED},   // STATUS_CANCELLED
    {0xC0000128, ERROR_INVALID_HANDLE},      // STATUS_FILE_CLOSED
    {0xC000014B, ERROR_BROKEN_PIPE},         // STATUS_PIPE_BROKEN
    {0xC0000184, ERROR_BAD_COMMAND},         // STATUS_INVALID_DEVICE_STATE
    {0xC0000185, ERROR_IO_DEVICE},           // STATUS_IO_DEVICE_ERROR
    {0xC0000186, ERROR_IO_DEVICE},           // STATUS_DEVICE_PROTOCOL_ERROR
    {0xC0000206, 1784},                      // STATUS_INVALID_BUFFER_SIZE: ERROR_INVALID_USER_BUFFER
    {0xC000020A, 52},                        // STATUS_ADDRESS_ALREADY_EXISTS: ERROR_DUP_NAME
    {0xC0000225, ERROR_NOT_FOUND},           // STATUS_NOT_FOUND
    {0xC00002B6, ERROR_DEVICE_REMOVED},      // STATUS_DEVICE_REMOVED
    {0xC00002D3, 21},                        // STATUS_POWER_STATE_INVALID: ERROR_NOT_READY
};

// Compares the whole 32-bit value and strips nothing. ERROR_ACCESS_DENIED (5) is found, while the
// same error wrapped as the HRESULT 0x80070005 is not. The result points into the constant table:
// the caller must neither free nor change it.
const char* SystemMessage(DWORD id)
{
  for (const MESSAGE_ENTRY& entry : kSystemMessages) {
    if (entry.Id == id) {
      return entry.Text;
    }
  }
  // Null means the table has no such code. MessageText depends on this to report
  // ERROR_MR_MID_NOT_FOUND instead of delivering an empty text.
  return nullptr;
}

// The text FormatMessage answers, in 8-bit characters; false (last error set) when there is none.
bool MessageText(DWORD flags, LPCVOID source, DWORD messageId, std::string* text)
{
  // The string source is tested first, so it wins when a caller sets both source flags, and
  // messageId then plays no part. The source must be zero-terminated 8-bit text at this point;
  // FormatMessageW has converted its own before calling.
  if ((flags & FORMAT_MESSAGE_FROM_STRING) != 0) {
    if (source == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    *text = static_cast<const char*>(source);
  } else if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) {
    const char* message = SystemMessage(messageId);
    // An unknown code is an error of its own and is not replaced by a generic sentence, so callers
    // can fall back to printing the number.
    if (message == nullptr) {
      SetLastError(ERROR_MR_MID_NOT_FOUND);
      return false;
    }
    *text = message;
    // Returns before the check for inserts below. The table's texts contain no percent sign, so
    // the system source works with or without FORMAT_MESSAGE_IGNORE_INSERTS; a new text with an
    // insert would be handed out unexpanded.
    return true;
  } else {
    // Reached when neither a string nor the system is named as the source. A module's message
    // table alone is therefore refused; together with FORMAT_MESSAGE_FROM_SYSTEM the module is
    // ignored and only the system table is searched.
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Inserts need the argument list; only strings without them are taken as they stand.
  if ((flags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0 && text->find('%') != std::string::npos) {
    // Every percent sign counts, not just numbered inserts: without the ignore flag "50% done" and
    // "%1 failed" are both refused. The text has already been stored in the output by now, so
    // callers must go by the return value.
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// Hands the text over in one of two ways and returns its length without the terminator, or 0 with
// the last error set. All sizes are in characters of CharT, not bytes. "The file exists.\r\n" has
// 18 characters: a caller's buffer of 19 takes it and the result is 18, while a buffer of 18 is
// refused whole, with nothing cut off or written.
template <typename CharT>
DWORD DeliverText(DWORD flags, const std::basic_string<CharT>& text, CharT* buffer, DWORD size)
{
  const SIZE_T length = text.size();
  // In this mode buffer is not a text buffer but the address of the caller's pointer, cast to fit
  // the parameter. The new block's address is stored there, so the caller has to pass the address
  // of a pointer variable.
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    if (buffer == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // Here size is a minimum, not a limit. For an 18-character text a size of 0 allocates 19
    // characters and a size of 64 allocates 64, which lets a caller append to the text in place.
    SIZE_T characters = length + 1 > size ? length + 1 : size;
    // LPTR includes the zero-fill flag, so the part of a larger block behind the text reads as
    // zeros. The block belongs to the caller once its address is stored, and LocalFree releases
    // it.
    auto* allocated = static_cast<CharT*>(LocalAlloc(LPTR, characters * sizeof(CharT)));
    if (allocated == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    memcpy(allocated, text.c_str(), (length + 1) * sizeof(CharT));
    *reinterpret_cast<CharT**>(buffer) = allocated;
    return static_cast<DWORD>(length);
  }
  // The terminator needs room too, hence the 1 added to the length. A null buffer gets the same
  // error as one that is too small.
  if (buffer == nullptr || length + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(buffer, text.c_str(), (length + 1) * sizeof(CharT));
  return static_cast<DWORD>(length);
}

} // namespace

extern "C" {

// Gives the Win32 code for a status without touching the last error; a caller that wants it there
// must set it. The comparison is on all 32 bits, so a warning such as 0x80000005 and an error with
// the same low bits, 0xC0000005, stay apart: the first gives ERROR_MORE_DATA, the second
// ERROR_NOACCESS.
ULONG WINAPI RtlNtStatusToDosError(NTSTATUS Status)
{
  for (const STATUS_ENTRY& entry : kStatusMap) {
    if (entry.Status == static_cast<ULONG>(Status)) {
      return entry.Error;
    }
  }
  // The answer for a status without a row. It is a nonzero error, so an unlisted status is never
  // mistaken for success, even one from the success range.
  return ERROR_MR_MID_NOT_FOUND;
}

// Looks at LMEM_ZEROINIT only. The value returned is the address of the memory itself whatever the
// other flags say, which is why DeliverText can write to it without locking a handle first.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
  // A request for 0 bytes is raised to 1, because malloc(0) and calloc with a zero size may return
  // null, which the check below would report as lack of memory.
  void* memory = (uFlags & LMEM_ZEROINIT) != 0 ? calloc(1, uBytes == 0 ? 1 : uBytes) : malloc(uBytes == 0 ? 1 : uBytes);
  if (memory == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return memory;
}

// Releases with free, so it accepts only what LocalAlloc returned, including the buffers
// FormatMessage allocates. Null does nothing. The null result is Win32's sign of success for this
// call.
HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
  free(hMem);
  return nullptr;
}

// The language and the argument list are accepted but unused: there is one set of texts, and
// inserts are not expanded. On failure the last error set by MessageText or DeliverText is left
// for the caller.
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD, LPSTR lpBuffer, DWORD nSize,
                            va_list*)
{
  std::string text;
  if (!MessageText(dwFlags, lpSource, dwMessageId, &text)) {
    return 0;
  }
  return DeliverText<char>(dwFlags, text, lpBuffer, nSize);
}

DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD, LPWSTR lpBuffer, DWORD nSize,
                            va_list*)
{
  std::string text;
  // Only a string source is text; for other sources lpSource means something else and must not be
  // read as characters. A null string is passed on unconverted so that MessageText rejects it.
  if ((dwFlags & FORMAT_MESSAGE_FROM_STRING) != 0 && lpSource != nullptr) {
    text = Win32Internal::Utf16ToUtf8(static_cast<LPCWSTR>(lpSource));
    // lpSource now points into text, which therefore has to stay alive and unchanged until
    // MessageText has copied from it.
    lpSource = text.c_str();
  }
  std::string message;
  if (!MessageText(dwFlags, lpSource, dwMessageId, &message)) {
    return 0;
  }
  // Converting before delivery makes both the size check and the returned length count UTF-16
  // units and not UTF-8 bytes, which differ as soon as a string source goes beyond ASCII.
  return DeliverText<WCHAR>(dwFlags, Win32Internal::Utf8ToUtf16(message), lpBuffer, nSize);
}

} // extern "C"

// kernel32 on regular files: CreateFile, ReadFile, WriteFile, SetFilePointer, GetFileSize, GetFileTime. The share modes
// of all handles meet on the host file as open-file-description locks at offsets past any data: one byte says "an open
// has this access", one "an open refuses to share it". A process that ends drops its locks with its descriptors, as its
// handles close on Windows.
#include "DiskFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "DiskPath.h"
#include "GateClient.h"
#include "Win32Internal.h"

namespace {

// Lock records are 64-bit also in a 32-bit process: the lock calls below take the 64-bit record.
constexpr off64_t kShareLockBase = 0x7FFF000000000000LL;
// A kind is the index into kShareFlag and into the rights in Wants, and the offset of its lock
// bytes, so all of them must keep this order.
constexpr int kAccessRead = 0, kAccessWrite = 1, kAccessDelete = 2;
constexpr int kAccessKinds = 3;
constexpr DWORD kShareFlag[kAccessKinds] = {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE};

// FILE_READ_DATA, FILE_WRITE_DATA | FILE_APPEND_DATA.
constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | 0x0001;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | 0x0002 | 0x0004;
constexpr DWORD kDeleteRights = DELETE | GENERIC_ALL;
constexpr DWORD kCreationAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Checks and locks of one process meet here, so that two threads cannot both pass the check.
std::mutex g_ShareLock;

// One matching bit is enough: GENERIC_ALL is in all three sets and so wants reading, writing and
// deleting at once.
bool Wants(DWORD access, int kind)
{
  const DWORD rights[kAccessKinds] = {kReadRights, kWriteRights, kDeleteRights};
  return (access & rights[kind]) != 0;
}

// Access bytes lie at the base + 0 to 2, refusal bytes at the base + 3 to 5. Write access is base
// + 1, the refusal to share writing base + 4.
off64_t AccessByte(int kind)
{
  return kShareLockBase + kind;
}
off64_t RefusalByte(int kind)
{
  return kShareLockBase + kAccessKinds + kind;
}

// Asks about a write lock without taking it, because that collides with the read locks Hold sets.
// Locks of this same descriptor do not show, and a failed query counts as not held.
bool Held(int descriptor, off64_t byte)
{
  struct flock64 probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = byte;
  probe.l_len = 1;
  return fcntl64(descriptor, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// A read lock, so that many opens can hold the same byte side by side. It belongs to the open file
// description, so closing another descriptor of the file, as ShareAllows does, leaves it in place.
void Hold(int descriptor, off64_t byte)
{
  struct flock64 lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  fcntl64(descriptor, F_OFD_SETLK, &lock);
}

// An open that asks for none of the three accesses neither checks nor records share modes.
bool CountsForSharing(DWORD access)
{
  return Wants(access, kAccessRead) || Wants(access, kAccessWrite) || Wants(access, kAccessDelete);
}

// Sharing must agree both ways: no earlier open may refuse what this one wants, and this one may
// not refuse what an earlier one has. An open that shares only reading conflicts with an existing
// writer even if that writer shares everything.
bool Conflicts(int descriptor, DWORD access, DWORD share)
{
  for (int kind = 0; kind < kAccessKinds; kind++) {
    if (Wants(access, kind) && Held(descriptor, RefusalByte(kind))) {
      return true;
    }
    if ((share & kShareFlag[kind]) == 0 && Held(descriptor, AccessByte(kind))) {
      return true;
    }
  }
  return false;
}

// Belongs after Conflicts, under the same hold of g_ShareLock; otherwise another thread could pass
// its check in between.
void Record(int descriptor, DWORD access, DWORD share)
{
  for (int kind = 0; kind < kAccessKinds; kind++) {
    if (Wants(access, kind)) {
      Hold(descriptor, AccessByte(kind));
    }
    if ((share & kShareFlag[kind]) == 0) {
      Hold(descriptor, RefusalByte(kind));
    }
  }
}

} // namespace

bool CDiskFile::ShareAllows(const std::string& host, DWORD access, DWORD share)
{
  const int descriptor = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened here counts as allowed, and the last error stays as it was.
  if (descriptor < 0) {
    return true;
  }
  bool allowed;
  {
    std::lock_guard<std::mutex> guard(g_ShareLock);
    allowed = !Conflicts(descriptor, access, share);
  }
  close(descriptor);
  if (!allowed) {
    SetLastError(ERROR_SHARING_VIOLATION);
  }
  return allowed;
}

bool CDiskFile::InUse(const std::string& host)
{
  // Without a machine folder the gate is not asked and no file counts as in use. A failed call
  // below gives the same answer.
  if (Win32Internal::MachineFolder().empty()) {
    return false;
  }
  CGateWriter file;
  file.U32(static_cast<ULONG>(host.size()));
  file.Bytes(host.data(), host.size());
  GATE_REPLY reply;
  const bool inUse =
      NT_SUCCESS(CGateClient::Instance().Call(GateFileInUse, file.Buffer(), &reply)) && reply.Information == 1;
  if (inUse) {
    SetLastError(ERROR_ACCESS_DENIED);
  }
  return inUse;
}

CDiskFile* CDiskFile::Open(const std::string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
  std::string full, host;
  if (!DiskPath::Resolve(name, &full, &host)) {
    return nullptr;
  }
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  struct stat info;
  const bool exists = stat(host.c_str(), &info) == 0;
  if (!exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
    SetLastError(DiskPath::ErrorOf(ENOENT, host));
    return nullptr;
  }
  if (exists && disposition == CREATE_NEW) {
    SetLastError(ERROR_FILE_EXISTS);
    return nullptr;
  }
  if (exists && S_ISDIR(info.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // CREATE_ALWAYS and TRUNCATE_EXISTING empty the file, so they count as writing even when the
  // access asks for reading only.
  const bool writes = Wants(access, kAccessWrite) || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  if ((writes || !exists || Wants(access, kAccessDelete)) && !DiskPath::MayChange(full)) {
    return nullptr;
  }
  if (exists && writes && InUse(host)) {
    return nullptr;
  }
  if (exists) {
    const DWORD attributes = DiskPath::Attributes(host, info);
    // For a hidden file (0x2) and flags that name only archive (0x20), 0x2 & ~0x20 leaves 0x2 and
    // CREATE_ALWAYS is refused; naming hidden leaves 0.
    const DWORD wanted = flags & kCreationAttributes;
    // As NTFS: a read-only file opens for reading only; CREATE_ALWAYS over a hidden or system file must name them.
    if ((writes && (attributes & FILE_ATTRIBUTE_READONLY) != 0) ||
        (disposition == CREATE_ALWAYS &&
         (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) & ~wanted) != 0)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  // Never write-only: the host grants the read locks of Hold only on a descriptor that is open for
  // reading.
  int mode = Wants(access, kAccessWrite) || writes ? O_RDWR : O_RDONLY;
  if (!exists) {
    // If someone else creates the file after the stat above, the open fails instead of taking that
    // file for a new one.
    mode |= O_CREAT | O_EXCL;
  }
  // Held until the return, so that check and record are one step for the threads of this process.
  std::lock_guard<std::mutex> guard(g_ShareLock);
  const int descriptor = open(host.c_str(), mode | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    SetLastError(DiskPath::ErrorOf(errno, host));
    return nullptr;
  }
  if (CountsForSharing(access)) {
    if (Conflicts(descriptor, access, share)) {
      close(descriptor);
      SetLastError(ERROR_SHARING_VIOLATION);
      return nullptr;
    }
    Record(descriptor, access, share);
  }
  // Emptied only after the share check, not by O_TRUNC in the open, so that a sharing violation
  // leaves the contents untouched.
  if (exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
    if (ftruncate(descriptor, 0) != 0) {
      close(descriptor);
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  // An existing file keeps its attributes with OPEN_EXISTING, OPEN_ALWAYS and TRUNCATE_EXISTING.
  if (!exists || disposition == CREATE_ALWAYS) {
    DiskPath::SetAttributes(host, (flags & kCreationAttributes) | FILE_ATTRIBUTE_ARCHIVE);
  }
  // The open succeeds either way; the last error is how a caller learns that the file was there
  // before.
  SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                      : ERROR_SUCCESS);
  return new CDiskFile(descriptor, access);
}

CDiskFile::~CDiskFile()
{
  // This also drops the share locks that Open recorded on the descriptor.
  close(m_Descriptor);
}

// One read or write: refused without its access right, the count answered as the host transferred it.
template <typename Transfer>
BOOL TransferBytes(bool allowed, LPDWORD done, Transfer transfer)
{
  if (!allowed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A count below the requested length is still a success; a read at the end of the file answers
  // TRUE with 0 bytes.
  const ssize_t count = transfer();
  if (count < 0) {
    SetLastError(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_GEN_FAILURE);
    return FALSE;
  }
  if (done != nullptr) {
    *done = static_cast<DWORD>(count);
  }
  return TRUE;
}

BOOL CDiskFile::Read(LPVOID buffer, DWORD length, LPDWORD done)
{
  return TransferBytes(Wants(m_Access, kAccessRead), done, [&] { return read(m_Descriptor, buffer, length); });
}

BOOL CDiskFile::Write(LPCVOID buffer, DWORD length, LPDWORD done)
{
  return TransferBytes(Wants(m_Access, kAccessWrite), done, [&] { return write(m_Descriptor, buffer, length); });
}

DWORD CDiskFile::Seek(LONG low, PLONG high, DWORD method)
{
  const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (method > FILE_END) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // With a high part, low is the unsigned lower half: high 0 and low -1 mean 4294967295 bytes
  // forward. Without one, low is signed and -1 means one byte back.
  const LONGLONG distance =
      high != nullptr
          ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<ULONG>(*high)) << 32) | static_cast<ULONG>(low))
          : static_cast<LONGLONG>(low);
  // The start is looked up first so that a target before the file's beginning can be refused: from
  // an end at 10, a distance of -11 gives -1.
  const off_t start = lseek(m_Descriptor, 0, whence[method]);
  if (start < 0 || start + distance < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  const off_t position = lseek(m_Descriptor, start + distance, SEEK_SET);
  if (high != nullptr) {
    *high = static_cast<LONG>(static_cast<ULONGLONG>(position) >> 32);
  }
  // The lower half of a valid position can equal INVALID_SET_FILE_POINTER, so callers need the
  // last error to tell it from a failure.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(position);
}

DWORD CDiskFile::Size(LPDWORD high)
{
  struct stat info;
  if (fstat(m_Descriptor, &info) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return INVALID_FILE_SIZE;
  }
  if (high != nullptr) {
    *high = static_cast<DWORD>(static_cast<ULONGLONG>(info.st_size) >> 32);
  }
  // Cleared for the same reason as in Seek: a lower half of 0xFFFFFFFF is also INVALID_FILE_SIZE.
  // A file of 5368709120 bytes gives high 1 and low 0x40000000.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(info.st_size);
}

// Null pointers skip their time. The creation time given here moves whenever the file's contents
// or metadata change, so it is no stable mark of a file.
BOOL CDiskFile::Times(LPFILETIME creation, LPFILETIME access, LPFILETIME write)
{
  struct stat info;
  if (fstat(m_Descriptor, &info) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  // The host keeps no creation time; the change time is the nearest it has.
  if (creation != nullptr) {
    *creation = DiskPath::FileTimeOf(info.st_ctim);
  }
  if (access != nullptr) {
    *access = DiskPath::FileTimeOf(info.st_atim);
  }
  if (write != nullptr) {
    *write = DiskPath::FileTimeOf(info.st_mtim);
  }
  return TRUE;
}

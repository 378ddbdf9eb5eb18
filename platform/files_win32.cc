#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/files.h"

const char path_separator = '\\';
const name_rules platform_name_rules = name_rules::windows;

namespace {

// The C runtime takes Windows permission bits only: 0644 becomes read and write for the owner.
constexpr int new_file_mode = _S_IREAD | _S_IWRITE;

file_kind kind_of(HANDLE handle, DWORD attributes, bool opened_link_itself) {
  if (opened_link_itself && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return file_kind::symbolic_link;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return file_kind::directory;
  return GetFileType(handle) == FILE_TYPE_DISK ? file_kind::regular : file_kind::other;
}

// `opened_link_itself`: the handle was opened on a reparse point rather than through it, so
// its reparse attribute means a link stands at the path.
bool facts_from_handle(HANDLE handle, bool opened_link_itself, file_facts* facts) {
  BY_HANDLE_FILE_INFORMATION information;
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &information)) {
    return false;
  }
  facts->kind = kind_of(handle, information.dwFileAttributes, opened_link_itself);
  facts->size = static_cast<int64_t>((static_cast<uint64_t>(information.nFileSizeHigh) << 32) |
                                     information.nFileSizeLow);
  // The runtime's inode numbers are always 0 here; the volume serial number and file index are
  // what tell two names of one file apart.
  facts->volume = information.dwVolumeSerialNumber;
  facts->file_index =
      (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  facts->link_count = information.nNumberOfLinks;
  const bool folder = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool read_only = (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  facts->mode = folder ? 0755u : read_only ? 0444u : 0666u;
  // FILETIME counts 100 ns steps from 1601.
  const int64_t ticks = static_cast<int64_t>(
      (static_cast<uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
      information.ftLastWriteTime.dwLowDateTime);
  constexpr int64_t ticks_before_1970 = 116444736000000000;
  const int64_t since_1970 = ticks - ticks_before_1970;
  int64_t seconds = since_1970 / 10000000;
  int64_t rest = since_1970 % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  facts->modified_seconds = seconds;
  facts->modified_nanoseconds = static_cast<uint32_t>(rest * 100);
  return true;
}

}  // namespace

int file_open_for_reading(const char* path) {
  return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

// Named pipes live in a namespace of their own: no path a user gives to an archive opens one
// that waits.
int file_open_for_reading_no_wait(const char* path) { return file_open_for_reading(path); }

// The runtime opens files by path only.
int directory_open(const char* /*path*/) { return -1; }

int directory_return(int /*held*/, const char* path) { return _chdir(path); }

// A folder's entries here are never FIFOs (named pipes live in a namespace of their own), so
// no open of a listed file can wait.
int file_open_in_directory(int /*directory*/, const char* /*name*/, const char* path) {
  return file_open_for_reading(path);
}

int file_sync(int descriptor) { return _commit(descriptor); }

// The runtime's rename refuses to replace a file; Windows itself can.
int file_replace(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return -1;
}

int file_create(const char* path) {
  return _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, new_file_mode);
}

int file_open_for_rewriting(const char* path) {
  // The runtime's open always follows a symbolic link (a reparse point), so one standing at the
  // path is refused before the open. What remains: a link put there between this look and the
  // open is followed; the caller's look at the open file still sees what it reached.
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    errno = ELOOP;
    return -1;
  }
  return _open(path, _O_WRONLY | _O_BINARY | _O_NOINHERIT);
}

int file_create_new(const char* path) {
  return _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, new_file_mode);
}

int file_remove(const char* path) { return _unlink(path); }

bool file_is_readable(const char* path) { return _access(path, 4) == 0; }

// Windows has no files without a name: archives are written under a temporary one.
int file_create_unnamed_beside(const char*) {
  errno = ENOTSUP;
  return -1;
}

int file_name_unnamed(int, const char*) {
  errno = ENOTSUP;
  return -1;
}

int file_create_new_plain(const char* path) { return file_create_new(path); }

// (Its permissions are not the POSIX bits.)
int file_mode_like(int, const char*) { return 0; }

// The rename is durable once it returns.
int directory_sync_of(const char*) { return 0; }

int file_create_scratch() {
  char* const path = _tempnam(nullptr, "qar");
  if (path == nullptr) return -1;
  const int made = _open(path, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
  std::free(path);
  return made;
}

int file_duplicate(int descriptor) { return _dup(descriptor); }

void file_size_limit_fails_writes() {}

int32_t file_read(int descriptor, void* buffer, int32_t size) {
  return _read(descriptor, buffer, static_cast<unsigned>(size));
}

int32_t file_write(int descriptor, const void* buffer, int32_t size) {
  return _write(descriptor, buffer, static_cast<unsigned>(size));
}

// The C runtime has no positional read, and ReadFile at an offset moves a synchronous handle's
// position too; so the position is put back after the read, keeping the read's errno.
int32_t file_read_at(int descriptor, void* buffer, int32_t size, int64_t position) {
  const int64_t current = _lseeki64(descriptor, 0, SEEK_CUR);
  if (current < 0 || _lseeki64(descriptor, position, SEEK_SET) != position) return -1;
  const int32_t got = _read(descriptor, buffer, static_cast<unsigned>(size));
  const int read_error = errno;
  if (_lseeki64(descriptor, current, SEEK_SET) != current) return -1;
  errno = read_error;
  return got;
}

// The C runtime has no such copy; reads and writes do it all.
// ReadFile with the offset in an OVERLAPPED record reads there whatever another thread does
// with the handle; on a synchronous handle it then leaves the file pointer after what it read.
int32_t file_read_shared(int descriptor, void* buffer, int32_t size, int64_t position) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(position));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(position) >> 32);
  DWORD got = 0;
  if (ReadFile(handle, buffer, static_cast<DWORD>(size), &got, &at))
    return static_cast<int32_t>(got);
  if (GetLastError() == ERROR_HANDLE_EOF) return 0;
  errno = EIO;
  return -1;
}

int64_t file_copy_in_kernel(int /*source*/, int64_t* /*source_position*/, int /*destination*/,
                            int32_t /*size*/) {
  errno = ENOSYS;
  return -1;
}

int file_truncate(int descriptor, int64_t size) {
  return _chsize_s(descriptor, size) == 0 ? 0 : -1;
}

int64_t file_position(int descriptor) { return _lseeki64(descriptor, 0, SEEK_CUR); }

int64_t file_skip(int descriptor, int64_t count) { return _lseeki64(descriptor, count, SEEK_CUR); }

int file_close(int descriptor) { return _close(descriptor); }

void standard_descriptors_open() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (_get_osfhandle(descriptor) != -1) continue;
    // Read-only, so that what is printed to a closed stream fails as it would have.
    const int null_device = _open("NUL", _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    // The runtime hands out the lowest free number, so it usually is the closed one already.
    if (null_device >= 0 && null_device != descriptor) {
      _dup2(null_device, descriptor);
      _close(null_device);
    }
  }
}

bool descriptor_is_terminal(int descriptor) { return _isatty(descriptor) != 0; }

// Windows directories have no mode bits to give.
void stream_binary(FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

int directory_create(const char* path) { return _mkdir(path); }

int file_set_mode(const char* path, uint32_t mode) {
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    errno = ENOENT;
    return -1;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;  // a folder's bit means else here
  return _chmod(path, (mode & 0200) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
}

int file_set_modified(const char* path, int64_t seconds, uint32_t nanoseconds) {
  // Folders open only with backup semantics.
  const HANDLE handle =
      CreateFileA(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EACCES;
    return -1;
  }
  constexpr int64_t ticks_before_1970 = 116444736000000000;
  const uint64_t ticks =
      static_cast<uint64_t>(seconds * 10000000 + nanoseconds / 100 + ticks_before_1970);
  FILETIME written;
  written.dwLowDateTime = static_cast<DWORD>(ticks);
  written.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  const BOOL set = SetFileTime(handle, nullptr, nullptr, &written);
  CloseHandle(handle);
  if (!set) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

int file_set_mode_and_modified(int /*descriptor*/, const char* path, uint32_t mode,
                               int64_t seconds, uint32_t nanoseconds) {
  const int timed = file_set_modified(path, seconds, nanoseconds);
  const int moded = file_set_mode(path, mode);
  return timed == 0 && moded == 0 ? 0 : -1;
}

uint32_t process_umask() { return 0; }

int directory_enter(const char* path) { return _chdir(path); }

char* directory_current() { return _getcwd(nullptr, 0); }

bool file_facts_of_descriptor(int descriptor, file_facts* facts) {
  return facts_from_handle(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)), false, facts);
}

bool file_facts_of_path(const char* path, bool follow_links, file_facts* facts) {
  // No access rights are asked for: the handle only serves to read the file's identity.
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // As the runtime's own calls report it, so that callers can say why.
    const DWORD error = GetLastError();
    errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
            : error == ERROR_ACCESS_DENIED                                 ? EACCES
                                                                           : EIO;
    return false;
  }
  const bool known = facts_from_handle(handle, !follow_links, facts);
  CloseHandle(handle);
  return known;
}

void pause_briefly() { Sleep(1); }

// (The C runtime's descriptors go up to 8,192; the handles behind them have no such limit.)
int descriptors_left() { return -1; }

int processor_count() {
  const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return count > 0 ? static_cast<int>(count) : 1;
}

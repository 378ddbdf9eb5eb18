/*
 * Wraps Linux system calls for files, folders, descriptors and process limits; a failing call
 * leaves its own errno for the caller. Descriptors other than those put on the null device are
 * opened close-on-exec, so a program started later does not inherit them. A file written whole is
 * put in place by file_create_unnamed_beside, the writes, file_mode_like, file_sync,
 * file_name_unnamed and directory_sync_of, in that order. The current folder, umask and signal
 * handling belong to the whole process, so changes made here reach its other threads.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>

#include "platform/files.h"

const char path_separator = '/';
const name_rules platform_name_rules = name_rules::posix;

namespace {
constexpr mode_t new_file_mode = 0644;
constexpr mode_t new_directory_mode = 0755;

file_kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return file_kind::regular;
  if (S_ISDIR(mode)) return file_kind::directory;
  if (S_ISLNK(mode)) return file_kind::symbolic_link;
  return file_kind::other;
}

// Inode numbers are unique only within one device, so same_file needs both st_dev and st_ino. The
// mask drops the file type bits: a regular file's 0100644 is stored as 0644.
void facts_from_stat(const struct stat& status, file_facts* facts) {
  facts->kind = kind_of(status.st_mode);
  facts->size = status.st_size;
  facts->volume = static_cast<uint64_t>(status.st_dev);
  facts->file_index = static_cast<uint64_t>(status.st_ino);
  facts->link_count = static_cast<uint64_t>(status.st_nlink);
  facts->mode = static_cast<uint32_t>(status.st_mode & 07777);
  facts->modified_seconds = static_cast<int64_t>(status.st_mtim.tv_sec);
  facts->modified_nanoseconds = static_cast<uint32_t>(status.st_mtim.tv_nsec);
}
}  // namespace

int file_open_for_reading(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

// Opened without waiting, then back to blocking reads, so that nothing read through it later
// (splice included) can end early for want of cached pages.
int file_open_for_reading_no_wait(const char* path) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // F_SETFL replaces the status flags, so 0 clears O_NONBLOCK; the access mode and close-on-exec
  // are not among the flags it changes.
  if (descriptor >= 0) fcntl(descriptor, F_SETFL, 0);
  return descriptor;
}

int directory_open(const char* path) { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int directory_return(int held, const char* path) { return held >= 0 ? fchdir(held) : chdir(path); }

// O_NONBLOCK changes nothing for a regular file; for a FIFO it means the open does not wait for
// a writer and a read without one ends at once.
int file_open_in_directory(int directory, const char* name, const char* path) {
  // Unlike file_open_for_reading_no_wait, this leaves O_NONBLOCK set: a read from a FIFO that has
  // a writer but no data fails with EAGAIN instead of waiting.
  constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  return directory >= 0 ? openat(directory, name, flags) : open(path, flags);
}

int file_create(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, new_file_mode);
}

int file_open_for_rewriting(const char* path) {
  return open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

int file_create_new(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
              new_file_mode);
}

int file_sync(int descriptor) { return fsync(descriptor); }

namespace {
// The folder part of `path` ("." for a bare name) into `folder` (`room` bytes); false when it
// does not fit.
bool folder_of(const char* path, char* folder, size_t room) {
  // For example, a/b/c gives a/b, a bare c gives the current folder and /c gives the root. The
  // root needs its own case because nothing stands before its slash, and the general case would
  // give an empty name.
  const char* const slash = std::strrchr(path, '/');
  const int written = slash == nullptr ? std::snprintf(folder, room, ".")
                      : slash == path  ? std::snprintf(folder, room, "/")
                                       : std::snprintf(folder, room, "%.*s",
                                                       static_cast<int>(slash - path), path);
  return written > 0 && static_cast<size_t>(written) < room;
}

void proc_link_of(int descriptor, char* link, size_t room) {
  std::snprintf(link, room, "/proc/self/fd/%d", descriptor);
}
}  // namespace

int file_create_unnamed_beside(const char* beside) {
  char folder[PATH_MAX];
  if (!folder_of(beside, folder, sizeof folder)) return -1;
  // No O_EXCL here: with O_TMPFILE it would forbid giving the file a name later.
  const int made = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (made < 0) return -1;
  // Naming it goes through /proc: without it the file could never be named.
  char link[64];
  proc_link_of(made, link, sizeof link);
  if (access(link, F_OK) != 0) {
    close(made);
    return -1;
  }
  return made;
}

int file_name_unnamed(int descriptor, const char* path) {
  char link[64];
  proc_link_of(descriptor, link, sizeof link);
  // The /proc entry is a symbolic link, and AT_SYMLINK_FOLLOW makes linkat link the open file
  // behind it; without the flag it would try to link the /proc entry itself, which is on another
  // file system, and fail.
  return linkat(AT_FDCWD, link, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

int file_create_new_plain(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
}

int file_mode_like(int descriptor, const char* like) {
  struct stat status;
  // With no file to imitate, the descriptor keeps the mode it was created with and this counts as
  // success. stat follows links, so a link at this path lends its target's bits.
  if (stat(like, &status) != 0) return errno == ENOENT ? 0 : -1;
  return fchmod(descriptor, status.st_mode & 07777);
}

int directory_sync_of(const char* path) {
  char folder[PATH_MAX];
  if (!folder_of(path, folder, sizeof folder)) return -1;
  const int opened = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return -1;
  const int synced = fsync(opened);
  close(opened);
  return synced;
}

int file_create_scratch() {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || folder[0] == '\0') folder = "/tmp";
  const int unnamed = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) return unnamed;
  char path[PATH_MAX];
  if (std::snprintf(path, sizeof path, "%s/qar-XXXXXX", folder) >= static_cast<int>(sizeof path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int made = mkostemp(path, O_CLOEXEC);
  // mkostemp has written the chosen name over the Xs in path. With the name removed at once, the
  // file lasts until its last descriptor is closed, even if the process dies.
  if (made >= 0) unlink(path);
  return made;
}

int file_duplicate(int descriptor) { return fcntl(descriptor, F_DUPFD_CLOEXEC, 0); }

void file_size_limit_fails_writes() { signal(SIGXFSZ, SIG_IGN); }

int file_replace(const char* from, const char* to) { return rename(from, to); }

int file_remove(const char* path) { return unlink(path); }

bool file_is_readable(const char* path) { return access(path, R_OK) == 0; }

int32_t file_read(int descriptor, void* buffer, int32_t size) {
  // Fewer bytes than asked for is not a failure; a caller that needs them all has to call again.
  // The size must not be negative, as the cast would turn it into a huge count.
  return static_cast<int32_t>(read(descriptor, buffer, static_cast<size_t>(size)));
}

int32_t file_write(int descriptor, const void* buffer, int32_t size) {
  return static_cast<int32_t>(write(descriptor, buffer, static_cast<size_t>(size)));
}

int32_t file_read_at(int descriptor, void* buffer, int32_t size, int64_t position) {
  return static_cast<int32_t>(
      pread(descriptor, buffer, static_cast<size_t>(size), static_cast<off_t>(position)));
}

int32_t file_read_shared(int descriptor, void* buffer, int32_t size, int64_t position) {
  return file_read_at(descriptor, buffer, size, position);
}

int64_t file_copy_in_kernel(int source, int64_t* source_position, int destination, int32_t size) {
  off_t position = source_position != nullptr ? static_cast<off_t>(*source_position) : 0;
  const ssize_t moved = copy_file_range(source, source_position != nullptr ? &position : nullptr,
                                        destination, nullptr, static_cast<size_t>(size), 0);
  // The kernel advances position by the count moved: from 4096, a copy of 1000 bytes stores 5096.
  // A call that moves nothing leaves it as it was.
  if (source_position != nullptr) *source_position = position;
  return moved;
}

int file_truncate(int descriptor, int64_t size) {
  return ftruncate(descriptor, static_cast<off_t>(size));
}

int64_t file_position(int descriptor) { return lseek(descriptor, 0, SEEK_CUR); }

int64_t file_skip(int descriptor, int64_t count) {
  return lseek(descriptor, static_cast<off_t>(count), SEEK_CUR);
}

int file_close(int descriptor) { return close(descriptor); }

void standard_descriptors_open() {
  // Going upwards matters: open takes the lowest free number, so the numbers below must be taken
  // already. With 0 and 2 closed, 0 is filled first and the next open then yields 2.
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    // The lowest free number is the closed one itself.
    // Read-only, so that what is printed to a closed stream fails as it would have, rather
    // than vanishing into the null device as if written.
    if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDONLY);
  }
}

void stream_binary(FILE* /*stream*/) {}

bool descriptor_is_terminal(int descriptor) { return isatty(descriptor) == 1; }

int directory_create(const char* path) { return mkdir(path, new_directory_mode); }

int file_set_mode(const char* path, uint32_t mode) {
  return fchmodat(AT_FDCWD, path, static_cast<mode_t>(mode & 07777), 0);
}

int file_set_modified(const char* path, int64_t seconds, uint32_t nanoseconds) {
  // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
  // time. Its nanoseconds have to stay below 1000000000, as larger values are refused or have
  // special meanings.
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  return utimensat(AT_FDCWD, path, times, 0);
}

int file_set_mode_and_modified(int descriptor, const char* /*path*/, uint32_t mode,
                               int64_t seconds, uint32_t nanoseconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  const int moded = fchmod(descriptor, static_cast<mode_t>(mode & 07777));
  const int timed = futimens(descriptor, times);
  return moded == 0 && timed == 0 ? 0 : -1;
}

uint32_t process_umask() {
  const mode_t mask = umask(022);
  umask(mask);
  return static_cast<uint32_t>(mask);
}

int directory_enter(const char* path) { return chdir(path); }

char* directory_current() { return getcwd(nullptr, 0); }

bool file_facts_of_descriptor(int descriptor, file_facts* facts) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return false;
  facts_from_stat(status, facts);
  return true;
}

bool file_facts_of_path(const char* path, bool follow_links, file_facts* facts) {
  struct stat status;
  // For a link whose target is gone, following fails with ENOENT, while not following succeeds and
  // gives the length of the target's path as the size.
  if (fstatat(AT_FDCWD, path, &status, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return false;
  facts_from_stat(status, facts);
  return true;
}

void pause_briefly() {
  const struct timespec millisecond {0, 1000000};
  nanosleep(&millisecond, nullptr);
}

int descriptors_left() {
  struct rlimit limit;
  constexpr rlim_t counted_below = 65536;
  // The ceiling keeps the loop below to fewer than 65536 calls and the limit within an int.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= counted_below) {
    return -1;
  }
  int open_now = 0;
  for (int descriptor = 0; descriptor < static_cast<int>(limit.rlim_cur); ++descriptor) {
    open_now += fcntl(descriptor, F_GETFD) != -1 ? 1 : 0;
  }
  // With a limit of 1024 and descriptors 0 to 4 open this gives 1019. It is a snapshot: later
  // opens anywhere in the process use it up.
  return static_cast<int>(limit.rlim_cur) - open_now;
}

int processor_count() {
  cpu_set_t allowed;
  // A process confined to 2 of 8 processors gets 2. The call fails when the kernel's mask is
  // larger than cpu_set_t, and the count of online processors is used instead.
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return CPU_COUNT(&allowed);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

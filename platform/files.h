// Descriptor-level file access and the working directory: the calls whose flags, modes and
// file identities differ between POSIX and the Windows C runtime. Every function reports failure
// the way the runtime does (a negative result or false, with errno set) and prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The character that joins a directory and a name in the paths the packer builds.
extern const char path_separator;

// The rules file names follow: Windows adds reserved device names, more forbidden characters
// and a second path separator, the backslash.
enum class name_rules { posix, windows };

// The rules of the platform the program runs on.
extern const name_rules platform_name_rules;

// Opens a file for reading in binary mode; -1 on failure.
int file_open_for_reading(const char* path);

// As file_open_for_reading, but it never waits: a FIFO opens at once (to be refused by its
// kind), where an ordinary open would wait for a writer. Reads of a regular file opened so block
// as usual.
int file_open_for_reading_no_wait(const char* path);

// Opens a directory so that the files in it can be opened by name (file_open_in_directory)
// without the directory's path being walked again for each; -1 on failure, and always where
// the platform has no such opens.
int directory_open(const char* path);

// Makes the directory `held` (from directory_open) the current one, or, where `held` is -1,
// the one at `path`: a directory held open is returned to whatever its path leads to by now.
int directory_return(int held, const char* path);

// Opens the file `name` in `directory` (from directory_open, or -1) for reading in binary mode;
// `path` names the same file and is what is opened when `directory` is -1. It never waits: a
// FIFO opens at once and, with no writer, reads as empty, since a file found by a listing may
// have been replaced since. -1 on failure.
int file_open_in_directory(int directory, const char* name, const char* path);

// Creates or truncates a file for writing in binary mode with mode 0644; -1 on failure.
int file_create(const char* path);

// Opens the file that stands at the path for writing in binary mode, without creating or
// truncating it. It never opens through a symbolic link (such a path fails with ELOOP, and the
// link and its target stay untouched) and never waits on a FIFO (with no reader it fails with
// ENXIO).
int file_open_for_rewriting(const char* path);

// Creates a new file for writing in binary mode with mode 0644; fails with EEXIST when anything
// stands at the path, a symbolic link included, and never waits.
int file_create_new(const char* path);

// The processors this process may run on (at least 1).
int processor_count();

// Lets a millisecond pass, for a thread that waits on others to give something back.
void pause_briefly();

// How many more descriptors this process may open under its limit, or -1 when the limit is so
// high (or absent) that threads need not count them.
int descriptors_left();

// Writes what the file holds to its device: once it returns 0, a crash cannot lose it.
int file_sync(int descriptor);

// Files written whole and then put in place (archives). The first creates a file without a name
// in the folder that holds `beside`, so that nothing of it is left when the process dies before
// it is whole; -1 where the system or the file system has no such files (the caller makes a
// named one with file_create_new_plain). file_name_unnamed gives it the name `path` (EEXIST
// when that is taken). New files of both kinds get the mode a new file gets (0666 less the
// umask); file_mode_like then gives `descriptor` the permission bits of the file at `like`,
// where one stands. directory_sync_of makes the changes to the folder holding `path` (a rename
// into it) durable.
int file_create_unnamed_beside(const char* beside);
int file_name_unnamed(int descriptor, const char* path);
int file_create_new_plain(const char* path);
int file_mode_like(int descriptor, const char* like);
int directory_sync_of(const char* path);

// A new file for the process alone, gone once closed (in $TMPDIR, or the system's folder for
// such files), open for reading and writing in binary mode; -1 on failure.
int file_create_scratch();

// A second descriptor of the same open file; -1 on failure.
int file_duplicate(int descriptor);

// Lets a write past the process's file size limit fail with EFBIG rather than end the process.
void file_size_limit_fails_writes();

// Renames `from` to `to`, replacing a file that stands at `to` in one step; -1 on failure.
int file_replace(const char* from, const char* to);

// Whether the process may read the file at `path` (errno says why not).
bool file_is_readable(const char* path);

// Removes the name of a file (not a directory); -1 on failure.
int file_remove(const char* path);

// One read or write call; the count moved, or -1.
int32_t file_read(int descriptor, void* buffer, int32_t size);
int32_t file_write(int descriptor, const void* buffer, int32_t size);

// One read at an absolute position that leaves the descriptor's own position where it was, so
// that a member's data can be read between two reads of the index; the count, or -1.
int32_t file_read_at(int descriptor, void* buffer, int32_t size, int64_t position);

// One read at an absolute position that several threads may make at once on one descriptor:
// it does not go through the descriptor's position (on Windows it may leave that position
// moved, so use it only on descriptors that are read by position alone); the count, or -1.
int32_t file_read_shared(int descriptor, void* buffer, int32_t size, int64_t position);

// Copies up to `size` bytes from `source` to `destination` inside the kernel, where the
// platform can: from *source_position, which advances, or with a null one from the source's own
// position; the destination's position advances. The count moved, 0 at the source's end, or
// -1 where a call failed or these files cannot be copied so. A failure here does not tell a
// read from a write: the caller goes on with file_read and file_write, which do.
int64_t file_copy_in_kernel(int source, int64_t* source_position, int destination, int32_t size);

// Cuts the file to `size` bytes; -1 on failure.
int file_truncate(int descriptor, int64_t size);

// The descriptor's current position, or -1 (with ESPIPE for a pipe).
int64_t file_position(int descriptor);

// Moves the descriptor's position `count` bytes on without reading them; -1 on failure.
int64_t file_skip(int descriptor, int64_t count);

// 0, or -1 when the close reports an error: on a network file system or under a quota, a
// write error can first show itself here.
int file_close(int descriptor);

// Opens each of the standard descriptors 0, 1 and 2 that is closed on the null device, so that
// no file the program opens can take its number and receive what is printed. Read-only: a
// write to a stream that was closed still fails, as the user who closed it expects.
void standard_descriptors_open();

// Whether the descriptor is a terminal, which an archive is never written to.
bool descriptor_is_terminal(int descriptor);

// Puts a standard stream into binary mode where the platform translates line ends in text mode.
void stream_binary(FILE* stream);

// Creates one directory level with mode 0755 (where the platform has modes); -1 on failure.
int directory_create(const char* path);

// Makes the directory current; -1 on failure.
int directory_enter(const char* path);

// The current directory's full path, allocated (release with free); null on failure.
char* directory_current();

enum class file_kind { regular, directory, symbolic_link, other };

// What the programs need to know of an open file or of a path: what kind of thing it is, its
// size, which file it is, so that two names of one file can be recognised, and how many names
// it has.
struct file_facts {
  file_kind kind;
  int64_t size;
  uint64_t volume;
  uint64_t file_index;
  uint64_t link_count;
  // The permission bits (07777; on Windows 0444 or 0666 by the read-only attribute, 0755 for
  // a folder) and the time of the last change of the bytes.
  uint32_t mode;
  int64_t modified_seconds;  // since 1970, UTC
  uint32_t modified_nanoseconds;
};

// A file's or a folder's permission bits and its time of last change set as an archive recorded
// them (Windows: the read-only attribute from the owner's write bit). 0, or -1 with errno.
int file_set_mode(const char* path, uint32_t mode);
int file_set_modified(const char* path, int64_t seconds, uint32_t nanoseconds);

// As both of the above for a file written through `descriptor`, still open, that stands at
// `path` (relative to the current folder): by the descriptor where the platform can, which
// costs no look-up of the path. Called after the last write.
int file_set_mode_and_modified(int descriptor, const char* path, uint32_t mode, int64_t seconds,
                               uint32_t nanoseconds);

// The process's file mode creation mask (0 on Windows). Not alongside threads that create files.
uint32_t process_umask();

bool file_facts_of_descriptor(int descriptor, file_facts* facts);

// The facts of what stands at the path: of the path itself, or with `follow_links` of what a
// symbolic link there leads to. False when nothing stands there or it cannot be examined.
bool file_facts_of_path(const char* path, bool follow_links, file_facts* facts);

inline bool same_file(const file_facts& a, const file_facts& b) {
  return a.volume == b.volume && a.file_index == b.file_index;
}

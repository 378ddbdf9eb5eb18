// qar mount [-f] [-o OPTIONS] ARCHIVE MOUNTPOINT: the archive as a read-only folder through
// FUSE's low-level interface. The archive is opened and checked, the options and the mount point
// too, before anything is mounted; the command returns 0 only once the folder answers. Lookups
// are the library's binary search, and reads go straight to the archive's descriptor (spliced
// where the kernel can), from several threads.
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/print_line.h"
#include "platform/files.h"
#include "qar/archive_set.h"
#include "qar/bucket_listing.h"
#include "qar/command.h"
#include "qar/mount_tree.h"

namespace {

// The archive never changes while it is mounted: the kernel may keep what it learns for good.
constexpr double forever = 365.0 * 24 * 3600;
// Reads of up to this size: large requests, few round trips. The one value of both the options
// the session starts with and what on_init asks of the kernel.
constexpr unsigned largest_read = 1 << 20;
// Reads up to this size are copied through this process; larger ones are spliced.
constexpr size_t largest_copied_read = 64 * 1024;
// After a small member's first read, at most this many members, and bytes of them, that follow
// it are handed to the kernel.
constexpr uint64_t members_stored_ahead = 64;
constexpr size_t bytes_stored_ahead = 256 * 1024;

// The tree and the archive's descriptor, which every request finds through its userdata.
struct mounted {
  mount_tree tree;
  const archive_set* archives;
  // Whether the kernel opens members and the folder without asking (set at the session's start).
  bool kernel_opens_files = false;
  bool kernel_opens_folders = false;
  // For handing members to the kernel ahead of their reads (see store_following_members).
  struct fuse_session* session = nullptr;
  uint8_t* stored = nullptr;  // a bit per entry: handed over already, or read
  // Why reads of an archive on a web server failed, said on standard error in the foreground
  // and to the system log in the background: each reason once when it first comes, not once a
  // read (`told` under `telling`).
  bool foreground = false;
  pthread_mutex_t telling = PTHREAD_MUTEX_INITIALIZER;
  char told[512] = "";
};

void tell_read_failure(mounted& mount, uint32_t archive, const char* why) {
  char text[512];
  std::snprintf(text, sizeof text, "qar: %s: reads fail with EIO: %s",
                mount.archives->paths[archive], why);
  pthread_mutex_lock(&mount.telling);
  const bool told_already = std::strcmp(mount.told, text) == 0;
  if (!told_already) std::snprintf(mount.told, sizeof mount.told, "%s", text);
  pthread_mutex_unlock(&mount.telling);
  if (told_already) return;
  if (mount.foreground) {
    std::fprintf(stderr, "%s\n", text);
  } else {
    syslog(LOG_ERR, "%s", text);
  }
}

mounted& mount_of(fuse_req_t request) { return *static_cast<mounted*>(fuse_req_userdata(request)); }

const mount_tree& tree_of(fuse_req_t request) { return mount_of(request).tree; }

void on_init(void* userdata, struct fuse_conn_info* connection) {
  mounted* const mount = static_cast<mounted*>(userdata);
  // The session checks that this agrees with the max_read of its options, made from the same
  // constant.
  connection->max_read = largest_read;
  connection->max_readahead = largest_read;
  // Member bytes can go from the archive to the reader without passing through this process.
  if (connection->capable & FUSE_CAP_SPLICE_WRITE) connection->want |= FUSE_CAP_SPLICE_WRITE;
  if (connection->capable & FUSE_CAP_SPLICE_MOVE) connection->want |= FUSE_CAP_SPLICE_MOVE;
  // Every listing carries the entries' attributes, whether or not the lister looks at them: a
  // `find` followed by reads of what it found then costs no lookup per member.
  connection->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  // Opens and closes of members and of the folder can be the kernel's alone (see on_open): it
  // then sends no open, flush or release, keeps each member's page cache across opens and
  // caches the folder's listing, so that reading many small members costs no round trip here.
  if (connection->capable & FUSE_CAP_NO_OPEN_SUPPORT) {
    connection->want |= FUSE_CAP_NO_OPEN_SUPPORT;
    mount->kernel_opens_files = true;
  }
  if (connection->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) {
    connection->want |= FUSE_CAP_NO_OPENDIR_SUPPORT;
    mount->kernel_opens_folders = true;
  }
}

void reply_entry(fuse_req_t request, uint64_t inode) {
  struct fuse_entry_param entry;
  std::memset(&entry, 0, sizeof entry);
  entry.ino = inode;
  entry.generation = 1;
  entry.attr_timeout = forever;
  entry.entry_timeout = forever;
  mount_tree_attributes(tree_of(request), inode, &entry.attr);
  fuse_reply_entry(request, &entry);
}

void on_lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  const uint64_t inode = mount_tree_lookup(tree_of(request), parent, name, std::strlen(name));
  if (inode == 0) {
    // A name that is not there stays not there: the kernel may remember that too.
    struct fuse_entry_param missing;
    std::memset(&missing, 0, sizeof missing);
    missing.entry_timeout = forever;
    fuse_reply_entry(request, &missing);
    return;
  }
  reply_entry(request, inode);
}

void on_getattr(fuse_req_t request, fuse_ino_t inode, struct fuse_file_info* /*file*/) {
  struct stat attributes;
  if (!mount_tree_attributes(tree_of(request), inode, &attributes)) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  fuse_reply_attr(request, &attributes, forever);
}

// Where the kernel can do without opens (see on_init), ENOSYS from the first open tells it so
// and it sends no more. Elsewhere each open succeeds and keeps the member's page cache. Opens
// for writing never come here: the mount is read-only.
void on_open(fuse_req_t request, fuse_ino_t /*inode*/, struct fuse_file_info* file) {
  if (mount_of(request).kernel_opens_files) {
    fuse_reply_err(request, ENOSYS);
    return;
  }
  file->keep_cache = 1;
  fuse_reply_open(request, file);
}

void on_opendir(fuse_req_t request, fuse_ino_t /*inode*/, struct fuse_file_info* file) {
  if (mount_of(request).kernel_opens_folders) {
    fuse_reply_err(request, ENOSYS);
    return;
  }
  fuse_reply_open(request, file);
}

// Whether the entry of `inode` had been handed over (or read) before; marks it so.
bool mark_stored(mounted& mount, uint64_t inode) {
  const uint64_t entry = inode - member_inode_base;
  const uint8_t bit = static_cast<uint8_t>(1u << (entry % 8));
  return (__atomic_fetch_or(&mount.stored[entry / 8], bit, __ATOMIC_RELAXED) & bit) != 0;
}

// Reading many small members one after another (cat of every file, a training loop) would cost
// a round trip here for each. After a small member's first read, the small members that follow
// it in the index (the next names in its folder, lying next to it in the archive) are read with
// one pread and stored into the kernel's page cache, each member once: their reads are then
// answered by the kernel alone. A member the kernel does not know yet is refused by it at no
// cost; one the archive cannot fill is left to its own read, which fails it.
void store_following_members(mounted& mount, uint64_t inode) {
  const mount_tree& tree = mount.tree;
  char* const bytes = static_cast<char*>(std::malloc(bytes_stored_ahead));
  if (bytes == nullptr) return;
  uint64_t inodes[members_stored_ahead];
  size_t sizes[members_stored_ahead];
  uint32_t archive = 0;
  int64_t start = 0;
  size_t used = 0;
  size_t taken = 0;
  for (uint64_t next = inode + 1; taken < members_stored_ahead &&
                                  next < member_inode_base + static_cast<uint64_t>(tree.total);
       ++next) {
    uint32_t in_archive = 0;
    int64_t position = 0;
    size_t count = 0;
    if (!mount_tree_read_span(tree, next, 0, largest_copied_read + 1, &in_archive, &position,
                              &count) ||
        count > largest_copied_read || used + count > bytes_stored_ahead) {
      break;
    }
    // Only members lying one after another: one read brings them all.
    if (taken > 0 && (in_archive != archive || position != start + static_cast<int64_t>(used))) {
      break;
    }
    if (mark_stored(mount, next)) break;
    if (taken == 0) {
      archive = in_archive;
      start = position;
    }
    inodes[taken] = next;
    sizes[taken] = count;
    used += count;
    ++taken;
  }
  const int descriptor = mount.archives->archives[archive].descriptor;
  const int32_t got =
      used == 0 ? 0 : file_read_shared(descriptor, bytes, static_cast<int32_t>(used), start);
  size_t done = 0;
  for (size_t k = 0; k < taken && got == static_cast<int32_t>(used); ++k) {
    struct fuse_bufvec data;
    std::memset(&data, 0, sizeof data);
    data.count = 1;
    data.buf[0].size = sizes[k];
    data.buf[0].mem = bytes + done;
    // (A member whose bytes do not match its checksum is left for its own read to fail.)
    const uint32_t entry =
        static_cast<uint32_t>(inodes[k] - member_inode_base) - tree.bases[archive];
    if (sizes[k] > 0 && qar_check_member(mount.archives->archives[archive].archive, entry,
                                         qar_crc32c(0, bytes + done, sizes[k])) == QAR_OK) {
      fuse_lowlevel_notify_store(mount.session, inodes[k], 0, &data, FUSE_BUF_SPLICE_NONBLOCK);
    }
    done += sizes[k];
  }
  std::free(bytes);
}

// A read of an archive on a web server, through the library: the kernel keeps what it gets.
void reply_from_source(fuse_req_t request, uint64_t inode, uint32_t archive, uint64_t offset,
                       size_t count) {
  const mounted& mount = mount_of(request);
  const qar_archive* const source = mount.archives->archives[archive].archive;
  const uint32_t entry =
      static_cast<uint32_t>(inode - member_inode_base) - mount.tree.bases[archive];
  char* const bytes = static_cast<char*>(std::malloc(count + 1));
  if (bytes == nullptr) {
    fuse_reply_err(request, ENOMEM);
    return;
  }
  size_t got = 0;
  const qar_result result = qar_read(source, entry, offset, bytes, count, &got);
  if (result == QAR_OK && got == count) {
    fuse_reply_buf(request, bytes, count);
  } else {
    // (The request is gone once answered.)
    mounted& mount_itself = mount_of(request);
    fuse_reply_err(request, EIO);
    tell_read_failure(mount_itself, archive, archive_failure_text(source, result).text);
  }
  std::free(bytes);
}

void on_read(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset,
             struct fuse_file_info* /*file*/) {
  uint32_t archive = 0;
  int64_t position = 0;
  size_t count = 0;
  if (!mount_tree_read_span(tree_of(request), inode, offset, size, &archive, &position, &count)) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  // A reply shorter than asked would tell the kernel that the member ends there, and it would
  // believe it: a member cut short, or an archive that shrank since the open, fails the read.
  const int descriptor = mount_of(request).archives->archives[archive].descriptor;
  if (descriptor < 0) {
    reply_from_source(request, inode, archive, static_cast<uint64_t>(offset), count);
    return;
  }
  if (count <= largest_copied_read) {
    // A small read costs fewer calls through this process than a splice, and a short pread
    // tells the shrink at once.
    char* const bytes = static_cast<char*>(std::malloc(count + 1));
    if (bytes == nullptr) {
      fuse_reply_err(request, ENOMEM);
      return;
    }
    const int64_t got = count == 0 ? 0 : file_read_shared(descriptor, bytes, static_cast<int32_t>(count), position);
    bool whole = got == static_cast<int64_t>(count);
    // A member read whole in one request is checked against its checksum, where its archive
    // records one.
    const mounted& reading = mount_of(request);
    const qar_archive* const source = reading.archives->archives[archive].archive;
    const uint32_t entry =
        static_cast<uint32_t>(inode - member_inode_base) - reading.tree.bases[archive];
    qar_entry member;
    if (whole && offset == 0 && qar_get_entry(source, entry, &member) == QAR_OK &&
        member.length == static_cast<int64_t>(count) &&
        qar_check_member(source, entry, qar_crc32c(0, bytes, count)) != QAR_OK) {
      whole = false;
    }
    // The reply ends the request: what comes after it cannot reach the mount through it.
    mounted& mount = mount_of(request);
    if (whole) {
      fuse_reply_buf(request, bytes, count);
    } else {
      fuse_reply_err(request, EIO);
    }
    std::free(bytes);
    if (whole && offset == 0 && mount.stored != nullptr && !mark_stored(mount, inode)) {
      store_following_members(mount, inode);
    }
    return;
  }
  struct stat archive_now;
  if (fstat(descriptor, &archive_now) != 0 ||
      archive_now.st_size < position + static_cast<int64_t>(count)) {
    fuse_reply_err(request, EIO);
    return;
  }
  struct fuse_bufvec data;
  std::memset(&data, 0, sizeof data);
  data.count = 1;
  data.buf[0].size = count;
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  data.buf[0].fd = descriptor;
  data.buf[0].pos = position;
  fuse_reply_data(request, &data, FUSE_BUF_SPLICE_MOVE);
}

// One page of the folder's listing from position `offset`. With `plus`, each entry carries its
// attributes and counts as looked up, so that `ls -l` of a fresh mount costs a request per page
// of entries, not a lookup per member.
void reply_listing(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, bool plus) {
  const mount_tree& tree = tree_of(request);
  struct stat folder;
  if (!mount_tree_attributes(tree, inode, &folder) || !S_ISDIR(folder.st_mode)) {
    fuse_reply_err(request, ENOTDIR);
    return;
  }
  char* const buffer = static_cast<char*>(std::malloc(size + 1));
  if (buffer == nullptr) {
    fuse_reply_err(request, ENOMEM);
    return;
  }
  size_t used = 0;
  char name[longest_entry_name + 1];
  uint64_t member = 0;
  bool is_folder = false;
  for (uint64_t index = static_cast<uint64_t>(offset);
       mount_tree_entry_at(tree, inode, index, name, &member, &is_folder); ++index) {
    const off_t next = static_cast<off_t>(index + 1);
    size_t needed = 0;
    if (plus) {
      struct fuse_entry_param entry;
      std::memset(&entry, 0, sizeof entry);
      // "." and ".." are never linked by the kernel: their attributes only name them.
      if (index < 2) {
        entry.attr.st_ino = member;
        entry.attr.st_mode = S_IFDIR;
      } else {
        entry.ino = member;
        entry.generation = 1;
        entry.attr_timeout = forever;
        entry.entry_timeout = forever;
        mount_tree_attributes(tree, member, &entry.attr);
      }
      needed = fuse_add_direntry_plus(request, buffer + used, size - used, name, &entry, next);
    } else {
      struct stat attributes;
      std::memset(&attributes, 0, sizeof attributes);
      attributes.st_ino = member;
      attributes.st_mode = is_folder ? S_IFDIR : S_IFREG;
      needed = fuse_add_direntry(request, buffer + used, size - used, name, &attributes, next);
    }
    if (needed > size - used) break;
    used += needed;
  }
  fuse_reply_buf(request, buffer, used);
  std::free(buffer);
}

void on_readdir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset,
                struct fuse_file_info* /*file*/) {
  reply_listing(request, inode, size, offset, false);
}

void on_readdirplus(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset,
                    struct fuse_file_info* /*file*/) {
  reply_listing(request, inode, size, offset, true);
}

void on_statfs(fuse_req_t request, fuse_ino_t /*inode*/) {
  const mount_tree& tree = tree_of(request);
  struct statvfs totals;
  std::memset(&totals, 0, sizeof totals);
  totals.f_bsize = 4096;
  totals.f_frsize = 4096;
  totals.f_blocks = static_cast<fsblkcnt_t>((tree.shown_bytes + 4095) / 4096);
  totals.f_files = tree.shown_count + tree.folder_count;
  totals.f_namemax = longest_entry_name;
  totals.f_flag = ST_RDONLY;
  fuse_reply_statfs(request, &totals);
}

// Everything that would write.
void refuse_setattr(fuse_req_t request, fuse_ino_t, struct stat*, int, struct fuse_file_info*) {
  fuse_reply_err(request, EROFS);
}
void refuse_mknod(fuse_req_t request, fuse_ino_t, const char*, mode_t, dev_t) {
  fuse_reply_err(request, EROFS);
}
void refuse_mkdir(fuse_req_t request, fuse_ino_t, const char*, mode_t) {
  fuse_reply_err(request, EROFS);
}
void refuse_unlink(fuse_req_t request, fuse_ino_t, const char*) { fuse_reply_err(request, EROFS); }
void refuse_symlink(fuse_req_t request, const char*, fuse_ino_t, const char*) {
  fuse_reply_err(request, EROFS);
}
void refuse_rename(fuse_req_t request, fuse_ino_t, const char*, fuse_ino_t, const char*,
                   unsigned int) {
  fuse_reply_err(request, EROFS);
}
void refuse_link(fuse_req_t request, fuse_ino_t, fuse_ino_t, const char*) {
  fuse_reply_err(request, EROFS);
}
void refuse_write(fuse_req_t request, fuse_ino_t, const char*, size_t, off_t,
                  struct fuse_file_info*) {
  fuse_reply_err(request, EROFS);
}
void refuse_create(fuse_req_t request, fuse_ino_t, const char*, mode_t, struct fuse_file_info*) {
  fuse_reply_err(request, EROFS);
}
void refuse_setxattr(fuse_req_t request, fuse_ino_t, const char*, const char*, size_t, int) {
  fuse_reply_err(request, EROFS);
}
void refuse_removexattr(fuse_req_t request, fuse_ino_t, const char*) {
  fuse_reply_err(request, EROFS);
}

struct fuse_lowlevel_ops operations() {
  struct fuse_lowlevel_ops ops;
  std::memset(&ops, 0, sizeof ops);
  ops.init = on_init;
  ops.lookup = on_lookup;
  ops.getattr = on_getattr;
  ops.open = on_open;
  ops.opendir = on_opendir;
  ops.read = on_read;
  ops.readdir = on_readdir;
  ops.readdirplus = on_readdirplus;
  ops.statfs = on_statfs;
  ops.setattr = refuse_setattr;
  ops.mknod = refuse_mknod;
  ops.mkdir = refuse_mkdir;
  ops.unlink = refuse_unlink;
  ops.rmdir = refuse_unlink;
  ops.symlink = refuse_symlink;
  ops.rename = refuse_rename;
  ops.link = refuse_link;
  ops.write = refuse_write;
  ops.create = refuse_create;
  ops.setxattr = refuse_setxattr;
  ops.removexattr = refuse_removexattr;
  return ops;
}

// What -o and -f ask for. The options FUSE gets: the mount's own, then those of the user that
// FUSE takes, comma-separated.
struct mount_options {
  bool foreground = false;
  bool nonempty = false;
  char* fuse_options = nullptr;
  size_t fuse_options_length = 0;
  uid_t uid = getuid();
  gid_t gid = getgid();
  mode_t file_mode = 0444;
};

// Appends `name` and `option` (with a comma before them unless they are the first), with ','
// and '\' of `option` escaped when `escaped`, as FUSE reads an option's value; false when no
// memory is left.
bool pass_option(mount_options* options, const char* name, const char* option, size_t length,
                 bool escaped) {
  const size_t name_length = std::strlen(name);
  const size_t grown = options->fuse_options_length + 1 + name_length + 2 * length;
  char* const more = static_cast<char*>(std::realloc(options->fuse_options, grown + 1));
  if (more == nullptr) return false;
  size_t used = options->fuse_options_length;
  if (used > 0) more[used++] = ',';
  std::memcpy(more + used, name, name_length);
  used += name_length;
  for (size_t k = 0; k < length; ++k) {
    if (escaped && (option[k] == ',' || option[k] == '\\')) more[used++] = '\\';
    more[used++] = option[k];
  }
  more[used] = '\0';
  options->fuse_options = more;
  options->fuse_options_length = used;
  return true;
}

bool starts_with(const char* option, size_t length, const char* prefix) {
  const size_t prefix_length = std::strlen(prefix);
  return length >= prefix_length && std::strncmp(option, prefix, prefix_length) == 0;
}

bool is_option(const char* option, size_t length, const char* name) {
  return length == std::strlen(name) && std::strncmp(option, name, length) == 0;
}

// The number in `digits` (`length` of them, in `base`), at most `largest`; false for anything
// else: strtoul would take a sign, spaces or a number that wraps.
bool take_number(const char* digits, size_t length, unsigned base, uint64_t largest,
                 uint64_t* value) {
  const char* const allowed = base == 8 ? "01234567" : "0123456789";
  if (length == 0 || length > 20 || std::strspn(digits, allowed) < length) return false;
  uint64_t taken = 0;
  for (size_t k = 0; k < length; ++k) {
    taken = taken * base + static_cast<uint64_t>(digits[k] - '0');
    if (taken > largest) return false;
  }
  *value = taken;
  return true;
}

enum class options_taken { taken, mistake, no_memory };

// Takes one -o list: uid=, gid=, mode= and nonempty are the mount's; rw, max_read=, subtype= and
// fsname= would undo what the mount sets, so they are refused; the rest goes to FUSE.
options_taken take_options(const char* list, mount_options* options, run_output* run) {
  // (uid_t)-1 means "no owner" to the kernel: the largest owner is one less.
  constexpr uint64_t largest_id = 4294967294u;
  for (const char* option = list;; ++option) {
    const char* const comma = std::strchr(option, ',');
    const size_t length =
        comma != nullptr ? static_cast<size_t>(comma - option) : std::strlen(option);
    const int shown = static_cast<int>(length);
    uint64_t value = 0;
    if (starts_with(option, length, "uid=") || starts_with(option, length, "gid=")) {
      if (!take_number(option + 4, length - 4, 10, largest_id, &value)) {
        print_line(run, run->err, "qar: mount: '%.*s': uid= and gid= take a number from 0 to %s\n",
                   shown, option, text_of(largest_id).digits);
        return options_taken::mistake;
      }
      (option[0] == 'u' ? options->uid : options->gid) = static_cast<unsigned>(value);
    } else if (starts_with(option, length, "mode=")) {
      if (!take_number(option + 5, length - 5, 8, 0777, &value) || (value & 0222) != 0) {
        print_line(run, run->err,
                   "qar: mount: '%.*s': mode= takes octal permission bits without write bits, "
                   "such as 0555\n",
                   shown, option);
        return options_taken::mistake;
      }
      options->file_mode = static_cast<mode_t>(value);
    } else if (is_option(option, length, "nonempty")) {
      options->nonempty = true;
    } else if (is_option(option, length, "rw") || starts_with(option, length, "max_read=") ||
               starts_with(option, length, "subtype=") || starts_with(option, length, "fsname=")) {
      print_line(run, run->err,
                 "qar: mount: '%.*s' cannot be changed: the mount is read-only, reads up to "
                 "1 MiB at a time and is named after its archive\n",
                 shown, option);
      return options_taken::mistake;
    } else if (length > 0 && !pass_option(options, "", option, length, false)) {
      return options_taken::no_memory;
    }
    if (comma == nullptr) return options_taken::taken;
    option = comma;
  }
}

// Whether the folder can take the mount: a folder, not a mount already (nor one whose server
// is gone), and empty unless `nonempty`. False after printing why not.
void report_stale_mount(const char* mountpoint, run_output* run) {
  print_line(run, run->err,
             "qar: %s: %s (the server of a mount there has ended; clear it with 'qar umount %s')\n",
             mountpoint, std::strerror(ENOTCONN), mountpoint);
}

bool mount_point_is_fit(const char* mountpoint, bool nonempty, run_output* run) {
  struct stat point;
  if (stat(mountpoint, &point) != 0) {
    if (errno == ENOTCONN) {
      report_stale_mount(mountpoint, run);
    } else {
      print_line(run, run->err, "qar: %s: %s\n", mountpoint, std::strerror(errno));
    }
    return false;
  }
  if (!S_ISDIR(point.st_mode)) {
    print_line(run, run->err, "qar: %s: %s\n", mountpoint, std::strerror(ENOTDIR));
    return false;
  }
  // A mount's root lies on another device than the folder that holds it.
  const size_t length = std::strlen(mountpoint);
  char* const parent_path = static_cast<char*>(std::malloc(length + 4));
  struct stat parent;
  bool mounted = false;
  if (parent_path != nullptr) {
    std::memcpy(parent_path, mountpoint, length);
    std::memcpy(parent_path + length, "/..", 4);
    mounted = stat(parent_path, &parent) == 0 &&
              (parent.st_dev != point.st_dev || parent.st_ino == point.st_ino);
    std::free(parent_path);
  }
  if (mounted) {
    // The kernel may answer a look at a dead mount's root from what it keeps; a statfs always
    // asks the server.
    struct statvfs totals;
    if (statvfs(mountpoint, &totals) != 0 && errno == ENOTCONN) {
      report_stale_mount(mountpoint, run);
    } else {
      print_line(run, run->err, "qar: %s: already a mount point\n", mountpoint);
    }
    return false;
  }
  if (nonempty) return true;
  DIR* const folder = opendir(mountpoint);
  if (folder == nullptr) {
    print_line(run, run->err, "qar: %s: %s\n", mountpoint, std::strerror(errno));
    return false;
  }
  bool empty = true;
  while (const struct dirent* entry = readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(folder);
  if (!empty) {
    print_line(run, run->err,
               "qar: %s: the folder is not empty, and a mount would hide what it holds "
               "(-o nonempty mounts all the same)\n",
               mountpoint);
  }
  return empty;
}

// For the message that names what an archive's entries leave out.
struct tree_place {
  const mount_tree* tree;
  uint32_t archive;
};

bool is_left_out(const qar_archive* /*archive*/, uint32_t entry, const void* context) {
  const tree_place& place = *static_cast<const tree_place*>(context);
  return !mount_tree_shows(*place.tree, mount_tree_entry_number(*place.tree, place.archive, entry));
}

// Tells the command that started the server whether the folder answers: one byte, 0 for yes.
struct readiness {
  const char* mountpoint;
  int pipe;  // -1 in the foreground
  run_output* run;
};

// Runs beside the session's loop: a look at the mount's root, which the kernel answers only
// once the session has started (and with an error if it failed to).
void* report_readiness(void* context) {
  readiness* const ready = static_cast<readiness*>(context);
  struct stat root;
  const bool answers = stat(ready->mountpoint, &root) == 0 && root.st_ino == root_inode;
  const char verdict = answers ? 0 : 1;
  if (!answers) {
    print_line(ready->run, ready->run->err, "qar: %s: the file system did not start: %s\n",
               ready->mountpoint, std::strerror(errno));
  }
  finish_printing(ready->run);
  if (answers) {
    // The server's own streams go nowhere from now on, as a daemon's do.
    const int null_device = open("/dev/null", O_RDWR);
    if (null_device >= 0) {
      dup2(null_device, 1);
      dup2(null_device, 2);
      close(null_device);
    }
  }
  if (write(ready->pipe, &verdict, 1) < 0) {
    // The command that waits has gone; the server serves all the same.
  }
  close(ready->pipe);
  return nullptr;
}

// Mounts and serves until unmounted. In the background this is the child that the command
// forked, and `ready_pipe` tells the command when the folder answers.
int serve(mounted* mount, const char* mountpoint, const mount_options& options, int ready_pipe,
          run_output* run) {
  const struct fuse_lowlevel_ops ops = operations();
  const char* const fuse_argv[] = {"qar", "-o", options.fuse_options};
  struct fuse_args arguments = FUSE_ARGS_INIT(3, const_cast<char**>(fuse_argv));
  struct fuse_session* const session = fuse_session_new(&arguments, &ops, sizeof ops, mount);
  mount->session = session;
  // The session may have added to the arguments; it keeps none of them.
  fuse_opt_free_args(&arguments);
  if (session == nullptr) {
    print_line(run, run->err, "qar: %s: cannot start the file system\n", mountpoint);
    return qar_failed;
  }
  int code = qar_failed;
  if (fuse_set_signal_handlers(session) == 0) {
    if (fuse_session_mount(session, mountpoint) == 0) {
      // The server holds no folder busy but the mount point ("/" is always there to enter).
      static_cast<void>(!chdir("/"));
      readiness ready{mountpoint, ready_pipe, run};
      pthread_t watcher;
      const bool watching =
          ready_pipe >= 0 && pthread_create(&watcher, nullptr, report_readiness, &ready) == 0;
      if (ready_pipe >= 0 && !watching) close(ready_pipe);
      struct fuse_loop_config* const config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_max_threads(config, 8);
      // An unmount ends the loop with 0, SIGINT or SIGTERM with the signal's number: both are
      // the ordinary end; only a negative errno is a failure.
      code = fuse_session_loop_mt(session, config) >= 0 ? qar_ok : qar_failed;
      fuse_loop_cfg_destroy(config);
      fuse_session_unmount(session);
      if (watching) pthread_join(watcher, nullptr);
    } else {
      print_line(run, run->err, "qar: %s: cannot mount\n", mountpoint);
    }
    fuse_remove_signal_handlers(session);
  }
  fuse_session_destroy(session);
  return code;
}

// In the background: forks the server and returns, in the command, once the folder answers
// (qar_ok) or the server has failed (qar_failed; it said why). The server, the child, serves
// until the folder is unmounted and ends its process with its own result.
int serve_in_background(mounted* mount, const char* mountpoint, const mount_options& options,
                        run_output* run) {
  int ready[2];
  finish_printing(run);
  if (pipe(ready) != 0) {
    print_line(run, run->err, "qar: %s\n", std::strerror(errno));
    return qar_failed;
  }
  const pid_t server = fork();
  if (server < 0) {
    print_line(run, run->err, "qar: %s\n", std::strerror(errno));
    close(ready[0]);
    close(ready[1]);
    return qar_failed;
  }
  if (server == 0) {
    close(ready[0]);
    // Out of the command's session, so that its terminal's signals do not reach the server.
    setsid();
    const int code = serve(mount, mountpoint, options, ready[1], run);
    finish_printing(run);
    _exit(code);
  }
  close(ready[1]);
  char verdict = 1;
  ssize_t got;
  do {
    got = read(ready[0], &verdict, 1);
  } while (got < 0 && errno == EINTR);
  close(ready[0]);
  if (got == 1 && verdict == 0) return qar_ok;
  // The server failed before the folder answered; it has said why, and ends.
  waitpid(server, nullptr, 0);
  return qar_failed;
}

int mount_archives(const char* const paths[], int count, const char* mountpoint,
                   const url_settings* urls, mount_options* options, run_output* run) {
  if (!mount_point_is_fit(mountpoint, options->nonempty, run)) return qar_failed;
  archive_set set;
  if (!archive_set_open(paths, count, urls, &set, run)) return qar_failed;
  // A folder that silently lacked a lost part's members would pass for the whole set: a
  // damaged split is not mounted (what is there can still be listed and extracted).
  if (set.damaged) {
    archive_set_close(&set);
    return qar_failed;
  }
  // Every file the folder shows is as old as the newest archive.
  struct timespec modified {};
  for (uint32_t a = 0; a < set.count; ++a) {
    struct stat archive_status;
    // An archive on a web server is dated now.
    if (set.archives[a].descriptor < 0) {
      clock_gettime(CLOCK_REALTIME, &archive_status.st_mtim);
    } else if (fstat(set.archives[a].descriptor, &archive_status) != 0) {
      print_line(run, run->err, "qar: %s: %s\n", set.paths[a], std::strerror(errno));
      archive_set_close(&set);
      return qar_failed;
    }
    if (archive_status.st_mtim.tv_sec > modified.tv_sec ||
        (archive_status.st_mtim.tv_sec == modified.tv_sec &&
         archive_status.st_mtim.tv_nsec > modified.tv_nsec)) {
      modified = archive_status.st_mtim;
    }
  }
  const qar_archive** const archives =
      static_cast<const qar_archive**>(std::malloc((set.count + 1) * sizeof(qar_archive*)));
  for (uint32_t a = 0; archives != nullptr && a < set.count; ++a) {
    archives[a] = set.archives[a].archive;
  }
  // mount and df show the (first) archive as the source: by its full path, since the server
  // leaves the current folder.
  char* const archive_path = realpath(paths[0], nullptr);
  // (A URL shows without its credentials; a prefix or a pattern of a bucket as it was given,
  // not as its first archive.)
  const char* const source = archive_path != nullptr    ? archive_path
                             : is_listing_source(paths[0]) ? paths[0]
                                                           : set.paths[0];
  char* const absolute = realpath(mountpoint, nullptr);
  const char* const point = absolute != nullptr ? absolute : mountpoint;
  mounted mount;
  mount.archives = &set;
  mount.foreground = options->foreground;
  int code = qar_failed;
  if (archives == nullptr || !pass_option(options, "fsname=", source, std::strlen(source), true)) {
    print_line(run, run->err, "qar: %s\n", std::strerror(ENOMEM));
  } else if (!mount_tree_build(&mount.tree, archives, set.count, options->uid, options->gid,
                               options->file_mode, modified)) {
    print_line(run, run->err, "qar: %s: %s\n", paths[0], std::strerror(ENOMEM));
  } else {
    for (uint32_t a = 0; a < set.count; ++a) {
      uint32_t left = 0;
      const tree_place place{&mount.tree, a};
      for (uint32_t k = 0; k < qar_count(archives[a]); ++k) {
        left += is_left_out(archives[a], k, &place) ? 1 : 0;
      }
      report_entries(archives[a], set.paths[a], left,
                     set.count == 1
                         ? "left out (names that cannot be file names, repeated, or a folder's too)"
                         : "left out (names that cannot be file names, repeated, in an earlier "
                           "archive, or a folder's too)",
                     is_left_out, &place, run);
    }
    // Without room for the marks, members are simply not handed over ahead.
    mount.stored = static_cast<uint8_t*>(std::calloc(mount.tree.total / 8 + 1, 1));
    code = options->foreground ? serve(&mount, point, *options, -1, run)
                               : serve_in_background(&mount, point, *options, run);
    std::free(mount.stored);
    mount_tree_release(&mount.tree);
  }
  std::free(archive_path);
  std::free(absolute);
  std::free(archives);
  // (The forked server makes connections of its own to archives on web servers: those this
  // process made are its to close.)
  archive_set_close(&set);
  return code;
}

enum mount_option { foreground, fuse_options, cacert, timeout, no_sign, connections };
const option_form mount_option_forms[] = {
    {'f', "foreground", false}, {'o', "options", true}, cacert_form, timeout_form, no_sign_form, connections_form};

int run_mount(const command_line& line, run_output* run) {
  mount_options options;
  int code = qar_ok;
  char fixed[96];
  std::snprintf(fixed, sizeof fixed, "ro,default_permissions,max_read=%u,subtype=qar",
                largest_read);
  if (!pass_option(&options, "", fixed, std::strlen(fixed), false)) code = qar_failed;
  for (int k = 0; code == qar_ok && k < line.option_count; ++k) {
    if (line.options[k].form == foreground) {
      options.foreground = true;
      continue;
    }
    if (line.options[k].form != fuse_options) continue;
    const options_taken taken = take_options(line.options[k].value, &options, run);
    if (taken == options_taken::mistake) {
      std::fputs(mount_subcommand.usage, run->err);
      code = qar_usage;
    } else if (taken == options_taken::no_memory) {
      code = qar_failed;
    }
  }
  if (code == qar_failed) print_line(run, run->err, "qar: %s\n", std::strerror(ENOMEM));
  if (code == qar_ok && line.operand_count < 2) {
    code = usage_mistake(mount_subcommand, "mount takes archives and a folder", run);
  }
  url_settings urls;
  if (code == qar_ok) url_options_of(line, cacert, timeout, no_sign, connections, mount_subcommand, &urls, run, &code);
  if (code == qar_ok) {
    code = mount_archives(line.operands, line.operand_count - 1,
                          line.operands[line.operand_count - 1], &urls, &options, run);
  }
  std::free(options.fuse_options);
  return code;
}

}  // namespace

const subcommand mount_subcommand{
    "mount", "usage: qar mount [-f] [-o OPTIONS] ARCHIVE... MOUNTPOINT\n", mount_option_forms, 6,
    run_mount,
    "Shows archives as one read-only folder (Linux, FUSE 3); qar umount unmounts it.\n"
    "  -f, --foreground       serve in the foreground (SIGINT or SIGTERM unmounts)\n"
    "  -o OPTIONS             uid=N, gid=N, mode=0555 (files' mode), nonempty; others\n"
    "                         (allow_other, ...) go to FUSE\n"
    QAR_URL_OPTIONS_HELP};

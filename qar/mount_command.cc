// qar mount [-f] [-o OPTIONS] ARCHIVE MOUNTPOINT: the archive as a read-only folder through
// FUSE's low-level interface. The archive is opened and checked before anything is mounted;
// lookups are the library's binary search, and reads go straight to the archive's descriptor
// (spliced where the kernel can), from several threads.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/print_line.h"
#include "platform/files.h"
#include "qar/command.h"
#include "qar/mount_tree.h"

namespace {

// The archive never changes while it is mounted: the kernel may keep what it learns for good.
constexpr double forever = 365.0 * 24 * 3600;
// Reads of up to this size: large requests, few round trips.
constexpr unsigned largest_read = 1 << 20;
// How many names the message about members left out shows, and why they are left out.
constexpr uint32_t left_out_shown = 3;
const char* const left_out_reason = "names that cannot be file names, or repeated";

// The tree and the archive's descriptor, which every request finds through its userdata.
struct mounted {
  mount_tree tree;
  int descriptor;
  // Whether the kernel opens members and the folder without asking (set at the session's start).
  bool kernel_opens_files = false;
  bool kernel_opens_folders = false;
};

mounted& mount_of(fuse_req_t request) { return *static_cast<mounted*>(fuse_req_userdata(request)); }

const mount_tree& tree_of(fuse_req_t request) { return mount_of(request).tree; }

void on_init(void* userdata, struct fuse_conn_info* connection) {
  mounted* const mount = static_cast<mounted*>(userdata);
  connection->max_read = largest_read;
  connection->max_readahead = largest_read;
  // Member bytes can go from the archive to the reader without passing through this process.
  if (connection->capable & FUSE_CAP_SPLICE_WRITE) connection->want |= FUSE_CAP_SPLICE_WRITE;
  if (connection->capable & FUSE_CAP_SPLICE_MOVE) connection->want |= FUSE_CAP_SPLICE_MOVE;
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
  const uint64_t inode =
      parent == root_inode ? mount_tree_lookup(tree_of(request), name, std::strlen(name)) : 0;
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

void on_read(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset,
             struct fuse_file_info* /*file*/) {
  int64_t position = 0;
  size_t count = 0;
  if (!mount_tree_read_span(tree_of(request), inode, offset, size, &position, &count)) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  struct fuse_bufvec data;
  std::memset(&data, 0, sizeof data);
  data.count = 1;
  data.buf[0].size = count;
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  data.buf[0].fd = mount_of(request).descriptor;
  data.buf[0].pos = position;
  fuse_reply_data(request, &data, FUSE_BUF_SPLICE_MOVE);
}

void on_readdir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset,
                struct fuse_file_info* /*file*/) {
  if (inode != root_inode) {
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
  for (uint64_t index = static_cast<uint64_t>(offset);
       mount_tree_entry_at(tree_of(request), index, name, &member); ++index) {
    struct stat attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.st_ino = member;
    attributes.st_mode = member == root_inode ? S_IFDIR : S_IFREG;
    const size_t needed = fuse_add_direntry(request, buffer + used, size - used, name,
                                            &attributes, static_cast<off_t>(index + 1));
    if (needed > size - used) break;
    used += needed;
  }
  fuse_reply_buf(request, buffer, used);
  std::free(buffer);
}

void on_statfs(fuse_req_t request, fuse_ino_t /*inode*/) {
  const mount_tree& tree = tree_of(request);
  struct statvfs totals;
  std::memset(&totals, 0, sizeof totals);
  totals.f_bsize = 4096;
  totals.f_frsize = 4096;
  totals.f_blocks = static_cast<fsblkcnt_t>((tree.shown_bytes + 4095) / 4096);
  totals.f_files = tree.shown_count + 1;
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

const char* const fixed_fuse_options = "ro,default_permissions,max_read=1048576,subtype=qar";

struct mount_options {
  bool foreground = false;
  // The fixed options and those of every -o but uid= and gid=, comma-separated; null until an
  // -o adds to them.
  char* fuse_options = nullptr;
  size_t fuse_options_length = 0;
  uid_t uid = getuid();
  gid_t gid = getgid();
};

// Appends ",option" to the options passed to FUSE; false when no memory is left.
bool pass_option(mount_options* options, const char* option, size_t length) {
  if (options->fuse_options == nullptr) {
    options->fuse_options_length = std::strlen(fixed_fuse_options);
    options->fuse_options = static_cast<char*>(std::malloc(options->fuse_options_length + 1));
    if (options->fuse_options == nullptr) return false;
    std::memcpy(options->fuse_options, fixed_fuse_options, options->fuse_options_length + 1);
  }
  const size_t grown = options->fuse_options_length + 1 + length;
  char* const more = static_cast<char*>(std::realloc(options->fuse_options, grown + 1));
  if (more == nullptr) return false;
  more[options->fuse_options_length] = ',';
  std::memcpy(more + options->fuse_options_length + 1, option, length);
  more[grown] = '\0';
  options->fuse_options = more;
  options->fuse_options_length = grown;
  return true;
}

enum class options_taken { taken, bad_number, no_memory };

// Takes uid= and gid= from one -o list and passes the rest to FUSE.
options_taken take_options(const char* list, mount_options* options) {
  for (const char* option = list;; ++option) {
    const char* const comma = std::strchr(option, ',');
    const size_t length = comma != nullptr ? static_cast<size_t>(comma - option) : std::strlen(option);
    if (length >= 4 && (std::strncmp(option, "uid=", 4) == 0 || std::strncmp(option, "gid=", 4) == 0)) {
      // strtoul would skip a sign or spaces: only digits are a number here.
      if (length == 4 || std::strspn(option + 4, "0123456789") != length - 4) {
        return options_taken::bad_number;
      }
      const unsigned long value = std::strtoul(option + 4, nullptr, 10);
      (option[0] == 'u' ? options->uid : options->gid) = static_cast<unsigned>(value);
    } else if (length > 0 && !pass_option(options, option, length)) {
      return options_taken::no_memory;
    }
    if (comma == nullptr) return options_taken::taken;
    option = comma;
  }
}

void report_left_out(const mount_tree& tree, const char* path, run_output* run) {
  if (tree.left_out == 0) return;
  uint32_t examples[left_out_shown];
  const uint32_t shown = mount_tree_left_out_examples(tree, examples, left_out_shown);
  name_view views[left_out_shown];
  for (uint32_t k = 0; k < shown; ++k) {
    qar_entry entry;
    qar_get_entry(tree.archive, examples[k], &entry);
    views[k] = held_name(entry.name, static_cast<int32_t>(entry.name_length));
  }
  const char* const members = tree.left_out == 1 ? "member" : "members";
  const number_text count = text_of(tree.left_out);
  const char* const more = tree.left_out > shown ? ", ..." : "";
  switch (shown) {
    case 1:
      print_line(run, run->err, "qar: %s: %s %s left out (%s): '%N'%s\n", path, count.digits,
                 members, left_out_reason, &views[0], more);
      break;
    case 2:
      print_line(run, run->err, "qar: %s: %s %s left out (%s): '%N', '%N'%s\n", path,
                 count.digits, members, left_out_reason, &views[0], &views[1], more);
      break;
    default:
      print_line(run, run->err, "qar: %s: %s %s left out (%s): '%N', '%N', '%N'%s\n", path,
                 count.digits, members, left_out_reason, &views[0], &views[1], &views[2], more);
  }
}

int serve(mounted* mount, const char* mountpoint, const mount_options& options, run_output* run) {
  const struct fuse_lowlevel_ops ops = operations();
  const char* const fuse_argv[] = {
      "qar", "-o", options.fuse_options != nullptr ? options.fuse_options : fixed_fuse_options};
  struct fuse_args arguments = FUSE_ARGS_INIT(3, const_cast<char**>(fuse_argv));
  struct fuse_session* const session =
      fuse_session_new(&arguments, &ops, sizeof ops, mount);
  // The session may have added to the arguments; it keeps none of them.
  fuse_opt_free_args(&arguments);
  if (session == nullptr) {
    print_line(run, run->err, "qar: %s: cannot start the file system\n", mountpoint);
    return qar_failed;
  }
  int code = qar_failed;
  if (fuse_set_signal_handlers(session) == 0) {
    if (fuse_session_mount(session, mountpoint) == 0) {
      // Returns in the parent only once the mount is in place; the rest runs in the server.
      finish_printing(run);
      fuse_daemonize(options.foreground ? 1 : 0);
      struct fuse_loop_config* const config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_max_threads(config, 8);
      // An unmount ends the loop with 0, SIGINT or SIGTERM with the signal's number: both are
      // the ordinary end; only a negative errno is a failure.
      code = fuse_session_loop_mt(session, config) >= 0 ? qar_ok : qar_failed;
      fuse_loop_cfg_destroy(config);
      fuse_session_unmount(session);
    } else {
      print_line(run, run->err, "qar: %s: cannot mount\n", mountpoint);
    }
    fuse_remove_signal_handlers(session);
  }
  fuse_session_destroy(session);
  return code;
}

int mount_archive(const char* path, const char* mountpoint, const mount_options& options,
                  run_output* run) {
  file_facts point;
  if (!file_facts_of_path(mountpoint, true, &point) || point.kind != file_kind::directory) {
    const int error = file_facts_of_path(mountpoint, true, &point) ? ENOTDIR : errno;
    print_line(run, run->err, "qar: %s: %s\n", mountpoint, std::strerror(error));
    return qar_failed;
  }
  const int descriptor = file_open_for_reading(path);
  struct stat archive_status;
  if (descriptor < 0 || fstat(descriptor, &archive_status) != 0) {
    print_line(run, run->err, "qar: %s: %s\n", path, std::strerror(errno));
    if (descriptor >= 0) file_close(descriptor);
    return qar_failed;
  }
  qar_archive* archive = nullptr;
  qar_open_problem problem;
  const qar_result opened = qar_open_descriptor(descriptor, &archive, &problem);
  if (opened != QAR_OK) {
    const char* const why = opened == QAR_ERROR_SYSTEM ? std::strerror(errno) : qar_result_text(opened);
    if (problem.entry >= 0) {
      print_line(run, run->err, "qar: %s: entry %s: %s\n", path, text_of(problem.entry).digits, why);
    } else {
      print_line(run, run->err, "qar: %s: %s\n", path, why);
    }
    file_close(descriptor);
    return qar_failed;
  }
  mounted mount;
  mount.descriptor = descriptor;
  int code = qar_failed;
  if (!mount_tree_build(&mount.tree, archive, options.uid, options.gid, archive_status.st_mtim)) {
    print_line(run, run->err, "qar: %s: %s\n", path, std::strerror(ENOMEM));
  } else {
    report_left_out(mount.tree, path, run);
    // The server leaves the current folder (for "/"): the mount point is held by its full path.
    char* const absolute = realpath(mountpoint, nullptr);
    code = serve(&mount, absolute != nullptr ? absolute : mountpoint, options, run);
    std::free(absolute);
    mount_tree_release(&mount.tree);
  }
  qar_close(archive);
  file_close(descriptor);
  return code;
}

int run_mount(int argc, const char* const argv[], run_output* run) {
  mount_options options;
  int at = 0;
  int code = qar_ok;
  for (; code == qar_ok && at < argc && argv[at][0] == '-' && argv[at][1] != '\0'; ++at) {
    if (std::strcmp(argv[at], "-f") == 0) {
      options.foreground = true;
    } else if (std::strcmp(argv[at], "-o") == 0 && at + 1 < argc) {
      const options_taken taken = take_options(argv[++at], &options);
      if (taken == options_taken::no_memory) {
        print_line(run, run->err, "qar: %s\n", std::strerror(ENOMEM));
        code = qar_failed;
      } else if (taken == options_taken::bad_number) {
        code = usage_mistake(mount_subcommand, "mount: uid= and gid= take a number", run);
      }
    } else {
      code = usage_mistake(mount_subcommand, "mount: unknown option", run);
    }
  }
  if (code == qar_ok && argc - at != 2) {
    code = usage_mistake(mount_subcommand, "mount takes an archive and a folder", run);
  }
  if (code == qar_ok) code = mount_archive(argv[at], argv[at + 1], options, run);
  std::free(options.fuse_options);
  return code;
}

}  // namespace

const subcommand mount_subcommand{
    "mount", "usage: qar mount [-f] [-o OPTIONS] ARCHIVE MOUNTPOINT\n", run_mount};

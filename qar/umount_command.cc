// qar umount MOUNTPOINT: undoes a qar mount, also one whose server has ended (where every look
// at the folder fails with "Transport endpoint is not connected"). Only a mount of type fuse.qar
// is touched. Root unmounts with the system call; anyone else through fusermount3, which FUSE
// installs setuid for exactly this.
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/print_line.h"
#include "qar/command.h"

extern char** environ;

namespace {

// The folder's full path, found without looking at the folder itself (which fails for a mount
// whose server has ended): its parent resolved, then its own name. Null when the parent cannot
// be resolved.
char* full_path_of(const char* folder) {
  const size_t length = std::strlen(folder);
  char* const copy = static_cast<char*>(std::malloc(length + 3));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, folder, length + 1);
  size_t end = length;
  while (end > 1 && copy[end - 1] == '/') copy[--end] = '\0';
  char* const slash = std::strrchr(copy, '/');
  const char* name = copy;
  char* parent = nullptr;
  if (slash == nullptr) {
    parent = realpath(".", nullptr);
  } else {
    *slash = '\0';
    name = slash + 1;
    parent = realpath(slash == copy ? "/" : copy, nullptr);
  }
  char* full = nullptr;
  if (parent != nullptr) {
    const size_t parent_length = std::strlen(parent);
    full = static_cast<char*>(std::malloc(parent_length + std::strlen(name) + 2));
    if (full != nullptr) {
      std::snprintf(full, parent_length + std::strlen(name) + 2, "%s%s%s", parent,
                    parent_length > 1 ? "/" : "", name);
    }
  }
  std::free(parent);
  std::free(copy);
  return full;
}

// A field of /proc/self/mounts with its escapes (\040 for a space, ...) undone, in place.
void unescape(char* field) {
  char* out = field;
  for (const char* in = field; *in != '\0'; ++in) {
    if (in[0] == '\\' && in[1] >= '0' && in[1] <= '7' && in[2] >= '0' && in[2] <= '7' &&
        in[3] >= '0' && in[3] <= '7') {
      *out++ = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
      in += 3;
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
}

// Whether a qar mount stands at `path`.
bool is_qar_mount(const char* path) {
  FILE* const mounts = std::fopen("/proc/self/mounts", "r");
  if (mounts == nullptr) return false;
  char line[8192];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, mounts) != nullptr) {
    char* save = nullptr;
    strtok_r(line, " ", &save);
    char* const point = strtok_r(nullptr, " ", &save);
    const char* const type = strtok_r(nullptr, " ", &save);
    if (point == nullptr || type == nullptr) continue;
    unescape(point);
    found = std::strcmp(point, path) == 0 && std::strcmp(type, "fuse.qar") == 0;
  }
  std::fclose(mounts);
  return found;
}

int unmount_with_fusermount(const char* path, run_output* run) {
  const char* const argv[] = {"fusermount3", "-u", path, nullptr};
  pid_t child;
  const int failed = posix_spawnp(&child, "fusermount3", nullptr, nullptr,
                                  const_cast<char* const*>(argv), environ);
  if (failed != 0) {
    print_line(run, run->err, "qar: fusermount3: %s (it comes with FUSE 3: the fuse3 package)\n",
               std::strerror(failed));
    return qar_failed;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // fusermount3 has said why it failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? qar_ok : qar_failed;
}

int run_umount(const command_line& line, run_output* run) {
  if (line.operand_count != 1) {
    return usage_mistake(umount_subcommand, "umount takes one folder", run);
  }
  const char* const folder = line.operands[0];
  char* const path = full_path_of(folder);
  if (path == nullptr) {
    print_line(run, run->err, "qar: %s: %s\n", folder, std::strerror(errno));
    return qar_failed;
  }
  int code = qar_ok;
  finish_printing(run);
  if (!is_qar_mount(path)) {
    print_line(run, run->err, "qar: %s: no qar mount stands there\n", folder);
    code = qar_failed;
  } else if (geteuid() != 0) {
    code = unmount_with_fusermount(path, run);
  } else if (umount2(path, UMOUNT_NOFOLLOW) != 0) {  // (a link put there since is not followed)
    print_line(run, run->err, "qar: %s: cannot unmount: %s\n", folder, std::strerror(errno));
    code = qar_failed;
  }
  std::free(path);
  return code;
}

}  // namespace

const subcommand umount_subcommand{
    "umount", "usage: qar umount MOUNTPOINT\n", nullptr, 0, run_umount,
    "Unmounts what qar mount mounted at MOUNTPOINT, also after its server was killed.\n"};

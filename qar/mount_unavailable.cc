// Where FUSE is not at hand (Windows), `qar mount` says so.
#include "common/print_line.h"
#include "qar/command.h"

namespace {

int run_mount(int /*argc*/, const char* const* /*argv*/, run_output* run) {
  print_line(run, run->err, "qar: mount is not available on this platform\n");
  return qar_failed;
}

}  // namespace

const subcommand mount_subcommand{
    "mount", "usage: qar mount [-f] [-o OPTIONS] ARCHIVE MOUNTPOINT\n", run_mount};

// Where FUSE is not at hand (Windows), `qar mount` and `qar umount` say so.
#include "common/print_line.h"
#include "qar/command.h"

namespace {

// Both commands share this: the operands are not looked at, the line goes to standard error and
// the exit code is qar_failed.
int unavailable(const command_line& /*line*/, run_output* run) {
  print_line(run, run->err, "qar: mount is not available on this platform\n");
  return qar_failed;
}

// The 2 in mount_subcommand is this table's length; the two change together.
const option_form mount_option_forms[] = {{'f', "foreground", false}, {'o', "options", true}};

}  // namespace

const subcommand mount_subcommand{"mount",
                                  "usage: qar mount [-f] [-o OPTIONS] ARCHIVE... MOUNTPOINT\n",
                                  mount_option_forms, 2, unavailable,
                                  "Not available on this platform (it needs FUSE 3).\n"};
// No options, hence the null table with a count of 0.
const subcommand umount_subcommand{"umount", "usage: qar umount MOUNTPOINT\n", nullptr, 0,
                                   unavailable,
                                   "Not available on this platform (it needs FUSE 3).\n"};

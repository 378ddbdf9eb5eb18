// qar seal ARCHIVE: an archive without checksums gains a trailer in place, its data untouched;
// readers of the plain format read it as before.
#include "common/print_line.h"
#include "qar/command.h"

namespace {

// The outcome is read only when qar_seal_path returns QAR_OK; any other result is reported by its
// text alone. Of the outcomes, the two that leave the archive with checksums print to `out` and
// return qar_ok, while the two refusals print to `err` and fail.
int run_seal(const command_line& line, run_output* run) {
  if (line.operand_count != 1) return usage_mistake(seal_subcommand, "seal takes one archive", run);
  const char* const path = line.operands[0];
  qar_seal_outcome outcome = QAR_SEAL_SEALED;
  const qar_result result = qar_seal_path(path, &outcome);
  if (result != QAR_OK) {
    print_line(run, run->err, "qar: %s: %s\n", path, result_text(result));
    return qar_failed;
  }
  switch (outcome) {
    case QAR_SEAL_SEALED:
      print_line(run, run->out, "%s: sealed\n", path);
      return qar_ok;
    // Not a failure: sealing the same archive a second time still exits 0.
    case QAR_SEAL_ALREADY:
      print_line(run, run->out, "%s: has checksums already\n", path);
      return qar_ok;
    case QAR_SEAL_HAS_TRAILER:
      print_line(run, run->err, "qar: %s: has a trailer that this qar cannot check (qar verify "
                 "says why); not sealed\n", path);
      return qar_failed;
    case QAR_SEAL_NOT_PLAIN:
      print_line(run, run->err, "qar: %s: bytes after the last member, or a member cut short "
                 "(qar verify shows them); not sealed\n", path);
      return qar_failed;
  }
  // Reached only by an outcome without a case above, which fails silently rather than pass for
  // sealed.
  return qar_failed;
}

}  // namespace

// The null table and 0 mean that seal has no options of its own.
const subcommand seal_subcommand{
    "seal", "usage: qar seal ARCHIVE\n", nullptr, 0, run_seal,
    "Adds checksums to an archive of the plain format (as qarpack and qar pack\n"
    "--no-trailer write them): each member's bytes are read once, and a trailer with\n"
    "their CRC-32C and the index's is written after the last member; nothing before\n"
    "it changes, and readers that do not know trailers read the archive as before.\n"};

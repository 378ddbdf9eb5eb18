// The programs' one line about a copy that did not finish; apart from the copy itself, which the
// library uses too and which prints nothing.
#include <cerrno>
#include <cstring>

#include "common/block_copy.h"
#include "common/print_line.h"

void report_copy_failure(run_output* run, const copy_result& result, const char* file_name) {
  // A source that simply ended set no error number: the text says what happened instead.
  const char* const error = result.status == copy_status::short_read && result.source_ended
                                ? unexpected_end_text
                                : std::strerror(errno);
  if (result.status == copy_status::short_read) {
    print_line(run, run->err, "Error reading from position %d of file '%s': %s\n", result.position, file_name,
               error);
  } else {
    print_line(run, run->err, "Error writing from position %d of file '%s': %s\n", result.position, file_name,
               error);
  }
}

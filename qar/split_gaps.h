// A split is found from its first part, part after part, up to the first part missing. A part
// missing in the middle (a lost upload, a deleted file) would end it there without a word, the
// members of the parts after it gone: the parts beyond are looked for, so that such a split is
// named as damaged.
#pragma once

#include <cstdint>

#include "qar/command.h"

// Whether a part of the split whose first part is `first` (a path, or an s3:// URL) lies beyond
// its part numbered `missing`, the first one not found; says so when one does ("qar: PART:
// missing, though its split goes on with LATER"). A folder's entries, or one listing of the
// bucket, are looked at; a split on a web server, which has no listing, is taken as ending there.
// False when the split ends there (or nothing can be looked at).
bool report_missing_part(const char* first, uint64_t missing, const url_settings* urls,
                         run_output* run);

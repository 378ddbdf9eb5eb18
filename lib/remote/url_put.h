// Putting a file whole at a URL, an object of an S3 store, and taking one away: for the writer of
// archives onto URLs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/qar.h"

// Puts the first `size` bytes of the file open at `descriptor` at `url` (s3://BUCKET/KEY) in one
// signed request of exactly that length, with their Content-MD5: the store keeps the object only
// whole and as sent, and a refused or broken upload leaves the object that stood there as it was.
// QAR_OK; QAR_ERROR_SOURCE with why in `message` (`room` bytes; the store's words, never a
// secret); QAR_ERROR_INVALID_ARGUMENT for a URL of another kind; QAR_ERROR_NOT_SUPPORTED without
// libcurl; QAR_ERROR_SYSTEM when the file cannot be read.
qar_result url_put_file(const char* url, const qar_url_options* options, int descriptor,
                        int64_t size, char* message, size_t room);

// Deletes the object at `url` (s3://BUCKET/KEY): the stale parts of an earlier, longer split.
// Results as url_put_file's.
qar_result url_delete(const char* url, const qar_url_options* options, char* message, size_t room);

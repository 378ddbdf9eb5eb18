// The Content-MD5 of a file's bytes (RFC 1864: the MD5 digest, in base64), which an S3 store
// checks against the body it received and refuses a damaged upload by.
#pragma once

#include <cstdint>

// Reads the first `size` bytes of the file through `buffer` (`room` bytes) and writes the
// header's value, NUL-terminated, into `value` (25 bytes). False when a read failed or the file
// ended early (errno set for a failed read).
bool content_md5(int descriptor, int64_t size, char* buffer, int32_t room, char value[25]);

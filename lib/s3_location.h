// Where an s3://BUCKET/KEY object is and what signs the requests for it, found the way the AWS
// command line finds them: the environment first, then the profile in the shared credentials
// and config files. Nothing here makes a request; the HTTP reader signs with what it gives.
#pragma once

#include <cstddef>

#include "lib/qar.h"

// Looks a variable of the environment up (getenv, or a test's table); null when unset.
using environment_lookup = const char* (*)(void* context, const char* name);

struct s3_location {
  // Where the object is: https://BUCKET.s3.REGION.amazonaws.com/KEY, or on a custom endpoint
  // ENDPOINT/BUCKET/KEY (by path), or BUCKET.HOST/KEY where the profile says
  // `s3 = addressing_style = virtual`. The key is percent-encoded as S3 signs it.
  char* url;
  char region[64];
  // The credentials: null for a request that is not signed (a public bucket).
  char* key_id;
  char* secret;
  char* token;  // a session token, or null
};

bool is_s3_url(const char* url);

// Fills `location` for `url`; with `anonymous`, no credentials are looked for. On failure
// QAR_ERROR_INVALID_ARGUMENT (not an object's URL) or QAR_ERROR_SOURCE (no credentials found),
// with why in `why` (`room` bytes): where the credentials were looked for, never a secret.
qar_result s3_locate(const char* url, bool anonymous, environment_lookup lookup, void* context,
                     s3_location* location, char* why, size_t room);

void s3_location_release(s3_location* location);

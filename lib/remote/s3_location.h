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
  // Where the key starts in `url` (what comes before names the bucket), and whether the bucket is
  // a part of the path there rather than of the host's name.
  size_t bucket_url_length;
  bool by_path;
  char region[64];
  // The credentials: null for a request that is not signed (a public bucket).
  char* key_id;
  char* secret;
  char* token;  // a session token, or null
};

bool is_s3_url(const char* url);

// Whether `region` is a region's name as AWS names them: 1 to 63 of a-z, 0-9 and '-'.
bool is_region_name(const char* region);

// Appends `text` to `into` (`room` bytes, `*used` of them used) percent-encoded as SigV4 signs
// it: every byte but letters, digits and `kept_marks` as %XX ("-._~/" for a key in a path,
// "-._~" for a query's value). False when it does not fit.
bool append_percent_encoded(char* into, size_t room, size_t* used, const char* text,
                            const char* kept_marks);

// Fills `location` for `url`; with `anonymous`, no credentials are looked for. On failure
// QAR_ERROR_INVALID_ARGUMENT (not an object's URL) or QAR_ERROR_SOURCE (no credentials found),
// with why in `why` (`room` bytes): where the credentials were looked for, never a secret.
qar_result s3_locate(const char* url, bool anonymous, environment_lookup lookup, void* context,
                     s3_location* location, char* why, size_t room);

// The same for a URL whose key may be empty or a part of one (s3://BUCKET/, s3://BUCKET/train/):
// where a listing of the bucket is asked for.
qar_result s3_locate_bucket(const char* url, bool anonymous, environment_lookup lookup,
                            void* context, s3_location* location, char* why, size_t room);

void s3_location_release(s3_location* location);

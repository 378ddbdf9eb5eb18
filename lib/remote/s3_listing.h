// The parts of a bucket's listing that are tested and fuzzed on their own: the match of a key
// against a pattern, and the parse of one page of ListObjectsV2's reply.
#pragma once

#include <cstddef>

#include "lib/qar.h"

// Whether `key` matches `pattern`, where '*' stands for any bytes but '/'.
bool key_matches(const char* pattern, const char* key);

// Parses one page of a listing of the bucket "bucket" (`length` bytes, given in two pieces as a
// reply may come), calling `each` for every key that matches `pattern` as qar_list_url does;
// *more tells whether the page says more follow. QAR_OK; QAR_ERROR_SOURCE with why in `message`
// (`room` bytes) for a page that is no listing, holds a text longer than S3 allows, or goes
// back; what `each` returned when it stopped the page.
qar_result s3_listing_parse_page(const char* bytes, size_t length, const char* pattern,
                                 qar_listed_url each, void* context, bool* more, char* message,
                                 size_t room);

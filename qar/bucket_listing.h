// Operands that name many archives of an object store at once: s3://BUCKET/PREFIX/ (the .qar
// objects right under the prefix) and a key holding '*' (s3://BUCKET/train/shard-*.qar), each
// replaced by the archives the store lists there, in the order of their keys.
#pragma once

#include "qar/command.h"

bool is_listing_source(const char* path);

// Whether `url` (s3://BUCKET/KEY, no '/' at its end), which names no object, is a prefix of
// archives: s3://BUCKET/KEY/ lists one at least. One request.
bool is_prefix_with_archives(const char* url, const url_settings* urls);

// The paths with each listing source replaced by its archives' URLs.
struct listed_paths {
  char** paths;
  int count;
  // Whether a listing named later parts of a split without its first part: each is said
  // ("qar: URL: its split's first part is missing: FIRST") and left out.
  bool damaged;
};

// Fills *listed from `paths`; false, having said why ("qar: SOURCE: no archive there" for a
// listing that holds none, the store's words for a refusal), with nothing held.
bool list_sources(const char* const paths[], int count, const url_settings* urls,
                  listed_paths* listed, run_output* run);
void listed_paths_release(listed_paths* listed);

// The names of a split's parts: "data.part0001.qar", "data.part0002.qar", ... after the stem
// "data" (a path or a URL).
#pragma once

#include <cstddef>
#include <cstdint>

// Whether `name` is a split's first part (ends in ".part0001.qar"); the length of its stem into
// *stem_length when it is.
bool is_split_first_part(const char* name, size_t* stem_length);

// Whether `name` is a part of the split whose stem is the first `stem_length` bytes of `stem`:
// the stem, ".part", four digits or more, ".qar". Its number into *number (as large as it is,
// up to UINT64_MAX).
bool is_split_part_of(const char* name, const char* stem, size_t stem_length, uint64_t* number);

// Whether `name` is a part of some split: it ends in ".part", four digits or more, ".qar", after
// a stem of one byte or more. Its stem's length and its number into *stem_length and *number.
bool is_split_part(const char* name, size_t* stem_length, uint64_t* number);

// The name of part `number` of the split whose stem is the first `stem_length` bytes of `stem`,
// into `made`; false when it does not fit in `room` bytes (stem_length + 32 always do).
bool format_split_part_name(char* made, size_t room, const char* stem, size_t stem_length,
                            uint64_t number);

// The same name in memory of its own (the caller frees it); null when memory ran out.
char* new_split_part_name(const char* stem, size_t stem_length, uint64_t number);

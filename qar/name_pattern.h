// The patterns of qar pack --exclude, as shells and tar write them: '*' any run of bytes ('/'
// included), '?' any one byte, "[abc]", "[a-z]" and "[!a]" one byte of a set, '\' before a
// byte that byte itself.
#pragma once

#include <cstddef>

bool name_matches(const char* pattern, const char* name, size_t length);

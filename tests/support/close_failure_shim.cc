// Preloaded into a program under test: a close of the file whose last path component is named
// by QAR_TEST_CLOSE_FAILS_FOR closes it and then reports EIO, as a network file system or a full
// quota can when data that a write accepted cannot be stored.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool names_the_failing_file(int descriptor) {
  const char* const failing = std::getenv("QAR_TEST_CLOSE_FAILS_FOR");
  if (failing == nullptr) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  char path[4096];
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  const char* const slash = std::strrchr(path, '/');
  return std::strcmp(slash == nullptr ? path : slash + 1, failing) == 0;
}

}  // namespace

extern "C" int close(int descriptor) {
  using close_function = int (*)(int);
  static const close_function real_close =
      reinterpret_cast<close_function>(dlsym(RTLD_NEXT, "close"));
  const bool fail = names_the_failing_file(descriptor);
  const int result = real_close(descriptor);
  if (fail && result == 0) {
    errno = EIO;
    return -1;
  }
  return result;
}

#include <cstdio>

#include "platform/files.h"
#include "qar/qar_command.h"

int main(int argc, char** argv) {
  standard_descriptors_open();
  // `qar cat` writes members' bytes: no line-end translation.
  stream_binary(stdout);
  return qar_run(argc, argv, stdout, stderr);
}

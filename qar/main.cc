#include <cstdio>

#include "platform/files.h"
#include "qar/qar_command.h"

int main(int argc, char** argv) {
  standard_descriptors_open();
  return qar_run(argc, argv, stdout, stderr);
}

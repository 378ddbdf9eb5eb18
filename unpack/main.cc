/*
 * Passes the command line and standard streams to qarunpack_run and exits with its code.
 */
#include <cstdio>

#include "platform/files.h"
#include "unpack/qarunpack.h"

int main(int argc, char** argv) {
  standard_descriptors_open();
  return qarunpack_run(argc, argv, stdout, stderr);
}

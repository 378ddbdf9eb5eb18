/*
 * Readies the standard descriptors before the packer runs, whose result becomes the exit status.
 */
#include <cstdio>

#include "pack/qarpack.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  standard_descriptors_open();
  return qarpack_run(argc, argv, stdout, stderr);
}

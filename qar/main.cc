/*
 * Passes qar_run the prepared arguments, or argv itself when they are null, and exits with its
 * code.
 */
#include <cstdio>

#include "platform/files.h"
#include "qar/qar_command.h"

int main(int argc, char** argv) {
  standard_descriptors_open();
  char** const arguments = arguments_with_secrets_hidden(argc, argv);
  const int code = qar_run(argc, arguments != nullptr ? arguments : argv, stdout, stderr);
  arguments_release(arguments);
  return code;
}

/* The library's header compiled as C, and the shared library linked by a C program: opens the
 * archive named on the command line (the 43-byte example), finds b.dat and reads its bytes.
 * Exits 0 when everything holds, else the number of the check that failed. */
#include "qar.h"

#include <string.h>

int main(int argc, char** argv) {
  qar_archive* archive = NULL;
  qar_open_problem problem;
  uint32_t index = 0;
  char bytes[8];
  size_t read = 0;
  qar_entry entry;
  if (argc != 2) return 100;
  if (qar_open_path(argv[1], &archive, &problem) != QAR_OK) return 1;
  if (qar_count(archive) != 2 || !qar_is_sorted(archive)) return 2;
  if (qar_find(archive, "b.dat", 5, &index) != QAR_OK || index != 1) return 3;
  if (qar_get_entry(archive, index, &entry) != QAR_OK || entry.offset != 40 || entry.length != 3) {
    return 4;
  }
  if (qar_read(archive, index, 0, bytes, sizeof bytes, &read) != QAR_OK || read != 3 ||
      memcmp(bytes, "\1\2\3", 3) != 0) {
    return 5;
  }
  if (qar_find(archive, "B.dat", 5, &index) != QAR_ERROR_NOT_FOUND) return 6;
  if (strcmp(qar_result_text(QAR_ERROR_NOT_FOUND), "no member of that name") != 0) return 7;
  if (strcmp(qar_version(), "1.2.0") != 0) return 8;
  qar_close(archive);
  return 0;
}

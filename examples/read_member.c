/* Prints one member of a qar archive on standard output: read_member ARCHIVE MEMBER */
#include <qar.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: read_member ARCHIVE MEMBER\n");
    return 2;
  }
  qar_archive* archive;
  qar_result result = qar_open_path(argv[1], &archive, NULL);
  if (result != QAR_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], qar_result_text(result));
    return 1;
  }
  uint32_t index;
  result = qar_find(archive, argv[2], strlen(argv[2]), &index);
  char buffer[65536];
  uint64_t position = 0;
  size_t got = 0;
  /* A read that gets 0 bytes ends the loop with `result` still QAR_OK, so an empty member prints
     nothing and exits 0. When qar_find fails, `index` is not used and its result goes to the
     message below. */
  while (result == QAR_OK &&
         (result = qar_read(archive, index, position, buffer, sizeof buffer, &got)) == QAR_OK &&
         got > 0) {
    fwrite(buffer, 1, got, stdout);
    /* Advances by what was got, which may be less than the buffer holds. */
    position += got;
  }
  if (result != QAR_OK) fprintf(stderr, "%s: %s\n", argv[2], qar_result_text(result));
  qar_close(archive);
  return result == QAR_OK ? 0 : 1;
}

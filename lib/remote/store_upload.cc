// Archives and splits put into an object store once written.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/archive_format.h"
#include "common/block_copy.h"
#include "common/buffered_io.h"
#include "common/member_name_safety.h"
#include "common/name_order.h"
#include "common/split_names.h"
#include "lib/archive_writer_internal.h"
#include "lib/qar.h"
#include "lib/read_ahead.h"
#include "lib/remote/s3_location.h"
#include "lib/remote/url_put.h"
#include "lib/writer/writer_state.h"
#include "platform/files.h"

// `written` bytes the archive's writing stored there. A file that holds other than that is never
// sent: the object would be an archive cut short (or grown) that the store's checksum approves.
qar_result put_scratch(qar_writer* writer, const char* url, int descriptor, int64_t written) {
  file_facts facts;
  if (!file_facts_of_descriptor(descriptor, &facts)) return QAR_ERROR_SYSTEM;
  if (facts.size != written) {
    std::snprintf(writer->failure, sizeof writer->failure,
                  "the archive written for %s holds %lld bytes where %lld were written: nothing "
                  "was put",
                  url, static_cast<long long>(facts.size), static_cast<long long>(written));
    return QAR_ERROR_SOURCE;
  }
  return url_put_file(url, &writer->upload_options, descriptor, facts.size, writer->failure,
                      sizeof writer->failure);
}

struct stale_parts {
  const char* stem;
  size_t stem_length;
  uint32_t part_count;
  const qar_url_options* options;
  char* failure;
  size_t failure_room;
};

qar_result delete_if_stale(void* context, const char* url, int64_t /*size*/) {
  const stale_parts* const stale = static_cast<const stale_parts*>(context);
  uint64_t number = 0;
  if (!is_split_part_of(url, stale->stem, stale->stem_length, &number) ||
      number > 0xffffffffu || number <= stale->part_count) {
    return QAR_OK;
  }
  return url_delete(url, stale->options, stale->failure, stale->failure_room);
}

// The parts put into an object store, each whole in one request as it is written. A store has
// no rename, so the split that stood there is replaced in place: its first part is deleted
// before anything else, and the new first part goes last, after the others and the deletion of
// an earlier, longer split's stale parts. A reader who starts from the first part thus never
// finds parts of two splits; a failure or a crash in between leaves no first part (the old split
// is gone then, where on disk it stays).
qar_result write_parts_to_store(finishing* job) {
  qar_writer* const writer = job->writer;
  const size_t room = std::strlen(writer->upload_url) + 32;
  char* const name = static_cast<char*>(std::malloc(room));
  if (name == nullptr) return QAR_ERROR_NO_MEMORY;
  qar_result result = part_path(writer->upload_url, 0, name, room)
                          ? url_delete(name, &writer->upload_options, writer->failure,
                                       sizeof writer->failure)
                          : QAR_ERROR_NO_MEMORY;
  int first = -1;
  int64_t first_written = 0;
  uint32_t begin = 0;
  for (uint32_t part = 0; result == QAR_OK && part < job->part_count; ++part) {
    const int descriptor = file_create_scratch();
    if (descriptor < 0) {
      result = QAR_ERROR_SYSTEM;
      break;
    }
    result = write_archive(job, begin, job->part_ends[part], descriptor);
    begin = job->part_ends[part];
    if (part == 0) {
      first = descriptor;
      first_written = job->output->stored;
      continue;
    }
    if (result == QAR_OK && !part_path(writer->upload_url, part, name, room)) {
      result = QAR_ERROR_NO_MEMORY;
    }
    if (result == QAR_OK) {
      result = put_scratch(writer, name, descriptor, job->output->stored);
    }
    file_close(descriptor);
  }
  if (result == QAR_OK && part_path(writer->upload_url, 0, name, room)) {
    // The stale parts: "STEM.part*.qar" listed, those numbered past this split's deleted.
    size_t stem_length = 0;
    is_split_first_part(name, &stem_length);
    char* const pattern = static_cast<char*>(std::malloc(stem_length + 16));
    if (pattern == nullptr) {
      result = QAR_ERROR_NO_MEMORY;
    } else {
      std::snprintf(pattern, stem_length + 16, "%.*s.part*.qar", static_cast<int>(stem_length),
                    name);
      stale_parts stale{name, stem_length, job->part_count, &writer->upload_options,
                        writer->failure, sizeof writer->failure};
      result = qar_list_url(pattern, &writer->upload_options, 0, delete_if_stale, &stale,
                            writer->failure, sizeof writer->failure);
      std::free(pattern);
    }
  }
  if (result == QAR_OK) result = put_scratch(writer, name, first, first_written);
  if (first >= 0) file_close(first);
  std::free(name);
  return result;
}

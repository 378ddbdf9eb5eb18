// The trailer at the end of each archive the writer makes: a record per entry (the CRC-32C of
// its bytes, taken as they were written, with the file's mode and time), the folders of the
// part's stretch of names, the map of every K-th entry's place in the index, the end record.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/archive_format.h"
#include "common/archive_trailer.h"
#include "common/buffered_io.h"
#include "common/crc32c.h"
#include "common/name_order.h"
#include "lib/writer/writer_state.h"

namespace {

void put_le32(unsigned char* at, uint32_t value) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<unsigned char>(value >> (8 * k));
}

struct folder_name {
  const char* name;
  uint32_t length;
};

folder_name folder_at(const qar_writer& writer, uint64_t start) {
  const unsigned char* const record =
      reinterpret_cast<const unsigned char*>(writer.folder_records.bytes) + start;
  const uint32_t length = uint32_t{record[0]} | uint32_t{record[1]} << 8 |
                          uint32_t{record[2]} << 16 | uint32_t{record[3]} << 24;
  return folder_name{reinterpret_cast<const char*>(record + 4), length};
}

size_t folder_record_size(const qar_writer& writer, uint64_t start) {
  return trailer_folder_fixed_size + folder_at(writer, start).length;
}

// Bytes into the archive and into the trailer's CRC.
bool put(finishing* job, const void* bytes, size_t size) {
  job->trailer_crc = crc32c_extend(job->trailer_crc, bytes, size);
  return output_put(job->output, bytes, static_cast<int32_t>(size));
}

const char* member_name(const finishing& job, uint32_t k) {
  return name_of(*job.writer, members_of(*job.writer)[k]);
}

// How folder `start` sorts against member `n` of the name order.
int compare_folder_with(const finishing& job, uint64_t start, uint32_t n) {
  const folder_name folder = folder_at(*job.writer, start);
  const uint32_t k = job.by_name[n];
  return compare_names(folder.name, folder.length, member_name(job, k),
                       members_of(*job.writer)[k].name_length);
}

// Whether the folder belongs to the part [begin, end) of the name order: a folder goes with the
// first member whose name does not sort before its own (the last part takes those after every
// member), as the layout counted it.
bool folder_in_part(const finishing& job, uint64_t start, uint32_t begin, uint32_t end,
                    bool first_part, bool last_part) {
  if (!first_part && compare_folder_with(job, start, begin - 1) <= 0) return false;
  return last_part || compare_folder_with(job, start, end - 1) <= 0;
}

}  // namespace

size_t folder_bytes_at(const finishing& job, uint32_t f) {
  return folder_record_size(*job.writer, job.folders_by_name[f]);
}

bool folder_goes_before(const finishing& job, uint32_t f, uint32_t n) {
  return compare_folder_with(job, job.folders_by_name[f], n) <= 0;
}

bool order_folders(finishing* job) {
  const qar_writer& writer = *job->writer;
  job->folders_by_name = static_cast<uint64_t*>(
      std::malloc(size_t{writer.folder_record_count} * sizeof(uint64_t) + 1));
  if (job->folders_by_name == nullptr) return false;
  uint64_t at = 0;
  for (uint32_t f = 0; f < writer.folder_record_count; ++f) {
    job->folders_by_name[f] = at;
    at += folder_record_size(writer, at);
  }
  std::sort(job->folders_by_name, job->folders_by_name + writer.folder_record_count,
            [&](uint64_t a, uint64_t b) {
              const folder_name x = folder_at(writer, a);
              const folder_name y = folder_at(writer, b);
              return compare_names(x.name, x.length, y.name, y.length) < 0;
            });
  return true;
}

qar_result write_trailer(finishing* job, uint32_t begin, uint32_t end, bool first_part,
                         bool last_part) {
  const qar_writer& writer = *job->writer;
  const writer_member* const members = members_of(writer);
  trailer_end record{};
  record.entry_count = end - begin;
  record.index_crc = job->index_crc;
  job->trailer_crc = 0;
  for (uint32_t n = begin; n < end; ++n) {
    const uint32_t k = job->by_name[n];
    const writer_member& member = members[k];
    unsigned char entry[trailer_entry_size];
    put_trailer_entry(entry, trailer_entry{job->file_crcs[job->shares[k]], member.mode,
                                           member.modified_seconds, member.modified_nanoseconds});
    if (!put(job, entry, sizeof entry)) return QAR_ERROR_SYSTEM;
  }
  for (uint32_t f = 0; f < writer.folder_record_count; ++f) {
    const uint64_t start = job->folders_by_name[f];
    if (!folder_in_part(*job, start, begin, end, first_part, last_part)) continue;
    const size_t size = folder_record_size(writer, start);
    if (!put(job, writer.folder_records.bytes + start, size)) return QAR_ERROR_SYSTEM;
    ++record.folder_count;
    record.folder_bytes += static_cast<uint32_t>(size);
  }
  // The map: entry k * K's name and where its record starts.
  record.map_step = trailer_map_step_for(record.entry_count);
  int64_t position = archive_count_size;
  for (uint32_t n = begin; n < end && record.map_step > 0; ++n) {
    const writer_member& member = members[job->by_name[n]];
    if ((n - begin) % record.map_step == 0) {
      unsigned char head[4];
      unsigned char tail[4];
      put_le32(head, member.name_length);
      put_le32(tail, static_cast<uint32_t>(position));
      if (!put(job, head, 4) || !put(job, name_of(writer, member), member.name_length) ||
          !put(job, tail, 4)) {
        return QAR_ERROR_SYSTEM;
      }
      ++record.map_count;
      record.map_bytes += static_cast<uint32_t>(trailer_map_fixed_size + member.name_length);
    }
    position += index_entry_fixed_size + member.name_length;
  }
  record.length = uint64_t{record.entry_count} * trailer_entry_size + record.folder_bytes +
                  record.map_bytes + trailer_end_size;
  unsigned char last[trailer_end_size];
  put_trailer_end(last, record, job->trailer_crc);
  return output_put(job->output, last, trailer_end_size) ? QAR_OK : QAR_ERROR_SYSTEM;
}

// The finish: members in name order, their offsets laid out (a file added under several names
// stored once), then the index and the bytes written in one pass.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/archive_format.h"
#include "common/archive_trailer.h"
#include "common/crc32c.h"
#include "common/block_copy.h"
#include "common/buffered_io.h"
#include "common/member_name_safety.h"
#include "common/name_order.h"
#include "common/split_names.h"
#include "common/work_pool.h"
#include "lib/archive_writer_internal.h"
#include "lib/qar.h"
#include "lib/read_ahead.h"
#include "lib/remote/s3_location.h"
#include "lib/remote/url_put.h"
#include "lib/writer/writer_state.h"
#include "platform/files.h"

bool same_member_file(const writer_member& a, const writer_member& b) {
  return a.volume == b.volume && a.file_index == b.file_index;
}

// The members in name order, and for each the first in that order of the names of its file.
bool order_and_share(finishing* job) {
  qar_writer* const writer = job->writer;
  const writer_member* const members = members_of(*writer);
  const uint32_t count = writer->count;
  for (uint32_t k = 0; k < count; ++k) job->by_name[k] = k;
  std::sort(job->by_name, job->by_name + count, [&](uint32_t a, uint32_t b) {
    return compare_names(name_of(*writer, members[a]), members[a].name_length,
                         name_of(*writer, members[b]), members[b].name_length) < 0;
  });
  // The files in order of identity, then of name.
  uint32_t* const rank = job->shares;  // each member's place in name order, for the moment
  for (uint32_t k = 0; k < count; ++k) rank[job->by_name[k]] = k;
  uint32_t* const files = static_cast<uint32_t*>(std::malloc(size_t{count} * sizeof(uint32_t) + 1));
  if (files == nullptr) return false;
  uint32_t file_count = 0;
  for (uint32_t k = 0; k < count; ++k) {
    if (members[k].has_identity) files[file_count++] = k;
  }
  std::sort(files, files + file_count, [&](uint32_t a, uint32_t b) {
    if (members[a].volume != members[b].volume) return members[a].volume < members[b].volume;
    if (members[a].file_index != members[b].file_index) {
      return members[a].file_index < members[b].file_index;
    }
    return rank[a] < rank[b];
  });
  for (uint32_t k = 0; k < count; ++k) job->shares[k] = k;
  for (uint32_t n = 1; n < file_count; ++n) {
    if (same_member_file(members[files[n - 1]], members[files[n]])) {
      job->shares[files[n]] = job->shares[files[n - 1]];
    }
  }
  std::free(files);
  return true;
}

// Whether member k's bytes must be written in the part that ends at `part` (a number that
// changes from part to part): no member of its file carries them there yet.
bool needs_bytes(const finishing& job, uint32_t k, const uint32_t* carrier_part, uint32_t part) {
  const uint32_t first = job.shares[k];
  return first == k || carrier_part[first] != part;
}

// Cuts the name order into parts of at most `limit` bytes each (one part for one archive),
// assigns offsets, and lets the names of one file share its bytes within a part: the first in
// name order there carries them. False with problem_member set for a member that no part can
// hold, or an archive over the format's bound; false alone when no memory was left.
bool lay_out(finishing* job) {
  qar_writer* const writer = job->writer;
  const writer_member* const members = members_of(*writer);
  const uint32_t count = writer->count;
  if (!order_and_share(job)) return false;
  const int64_t limit = writer->part_size > 0 && writer->part_size < largest_offset
                            ? writer->part_size
                            : largest_offset;
  uint32_t* const carrier_part =
      static_cast<uint32_t*>(std::malloc(size_t{count} * sizeof(uint32_t) + 1));
  if (carrier_part == nullptr) return false;
  std::memset(carrier_part, 0xff, size_t{count} * sizeof(uint32_t));
  // First the parts' extents, greedily in name order. A part's trailer counts in its size: its
  // end record, each member's record, a map point for every 1,024th member (whether or not the
  // part is large enough to have a map), and the folders that go with its members.
  const bool trailers_count = writer->trailer && writer->part_size > 0;
  const int64_t part_start =
      archive_count_size + (trailers_count ? static_cast<int64_t>(trailer_end_size) : 0);
  job->part_count = 0;
  int64_t size = part_start;
  uint32_t begin = 0;
  uint32_t next_folder = 0;
  for (uint32_t n = 0; n < count; ++n) {
    const uint32_t k = job->by_name[n];
    const int64_t entry = index_entry_fixed_size + static_cast<int64_t>(members[k].name_length);
    int64_t bytes = needs_bytes(*job, k, carrier_part, job->part_count) ? members[k].size : 0;
    int64_t folders = 0;
    while (trailers_count && next_folder < writer->folder_record_count &&
           folder_goes_before(*job, next_folder, n)) {
      folders += static_cast<int64_t>(folder_bytes_at(*job, next_folder++));
    }
    const auto trailer_share = [&](uint32_t first) -> int64_t {
      if (!trailers_count) return 0;
      const int64_t point = (n - first) % 1024 == 0
                                ? static_cast<int64_t>(trailer_map_fixed_size) + members[k].name_length
                                : 0;
      return static_cast<int64_t>(trailer_entry_size) + point + folders;
    };
    if (size + entry + bytes + trailer_share(begin) > limit && n > begin &&
        writer->part_size > 0) {
      job->part_ends[job->part_count++] = n;
      begin = n;
      size = part_start;
      bytes = members[k].size;  // nothing of its file is in the new part yet
    }
    const int64_t share = trailer_share(begin);
    if (size + entry + bytes + share > limit) {
      job->problem_member = k;
      std::free(carrier_part);
      return false;
    }
    size += entry + bytes + share;
    if (bytes > 0) carrier_part[job->shares[k]] = job->part_count;
  }
  // The folders after every member go with the last part, or a part of their own.
  int64_t rest = 0;
  while (trailers_count && next_folder < writer->folder_record_count) {
    rest += static_cast<int64_t>(folder_bytes_at(*job, next_folder++));
  }
  if (size + rest > limit && count > begin) job->part_ends[job->part_count++] = count;
  job->part_ends[job->part_count++] = count;
  // Then each part's offsets: its index, then its data.
  std::memset(carrier_part, 0xff, size_t{count} * sizeof(uint32_t));
  begin = 0;
  for (uint32_t part = 0; part < job->part_count; ++part) {
    const uint32_t end = job->part_ends[part];
    int64_t reach = archive_count_size;
    for (uint32_t n = begin; n < end; ++n) {
      reach += index_entry_fixed_size + static_cast<int64_t>(members[job->by_name[n]].name_length);
    }
    for (uint32_t n = begin; n < end; ++n) {
      const uint32_t k = job->by_name[n];
      const uint32_t first = job->shares[k];
      job->carries[k] = needs_bytes(*job, k, carrier_part, part) ? 1 : 0;
      if (job->carries[k]) {
        job->offsets[k] = static_cast<int32_t>(reach);
        reach += members[k].size;
        carrier_part[first] = part;
        job->carrier[first] = k;
      } else {
        job->offsets[k] = job->offsets[job->carrier[first]];
      }
    }
    begin = end;
  }
  std::free(carrier_part);
  return true;
}

qar_result write_index(finishing* job, uint32_t begin, uint32_t end) {
  const qar_writer& writer = *job->writer;
  const writer_member* const members = members_of(writer);
  output_buffer* const output = job->output;
  if (!write_i32_field(output, static_cast<int32_t>(end - begin))) return QAR_ERROR_SYSTEM;
  const bool checked = writer.trailer;
  if (checked) job->index_crc = index_crc_of_count(end - begin);
  for (uint32_t n = begin; n < end; ++n) {
    const uint32_t k = job->by_name[n];
    const writer_member& member = members[k];
    if (checked) {
      job->index_crc = index_crc_extend_entry(job->index_crc, name_of(writer, member),
                                              member.name_length, job->offsets[k],
                                              static_cast<int32_t>(member.size));
    }
    if (!write_i32_field(output, static_cast<int32_t>(member.name_length)) ||
        !output_put(output, name_of(writer, member), static_cast<int32_t>(member.name_length)) ||
        !write_i32_field(output, job->offsets[k]) ||
        !write_i32_field(output, static_cast<int32_t>(member.size))) {
      return QAR_ERROR_SYSTEM;
    }
  }
  return QAR_OK;
}

// Reads a small file whole into `into`: one read of one byte more than its size, which tells a
// file that grew since it was looked at.
qar_result read_small_file(int source, int64_t size, char* into) {
  const int32_t wanted = static_cast<int32_t>(size) + 1;
  int32_t got = file_read_at(source, into, wanted, 0);
  if (got >= 0 && got < size) {
    // A read may come short before the end on some file systems: the rest is asked for.
    const transfer_result more = read_fully_at(source, into + got, wanted - got, got);
    got = more.end == transfer_end::failed ? -1 : got + more.count;
  }
  return got < 0 ? QAR_ERROR_SYSTEM : got == size ? QAR_OK : QAR_ERROR_CHANGED;
}

// Reads a small file whole into the output buffer. False when it does not fit in what the
// buffer has left.
bool take_small_file(finishing* job, int source, int64_t size, qar_result* result) {
  output_buffer* const output = job->output;
  if (size + 1 > output_buffer_size - output->used) return false;
  *result = read_small_file(source, size, output->bytes + output->used);
  if (*result == QAR_OK) output->used += static_cast<int32_t>(size);
  return true;
}

// Whether the open file is the one added, of the size it had: QAR_OK, QAR_ERROR_REPLACED or
// QAR_ERROR_CHANGED.
qar_result still_the_file_added(int source, const writer_member& member) {
  file_facts facts;
  if (!file_facts_of_descriptor(source, &facts)) return QAR_ERROR_SYSTEM;
  if (facts.kind != file_kind::regular || facts.volume != member.volume ||
      facts.file_index != member.file_index) {
    return QAR_ERROR_REPLACED;
  }
  return facts.size != member.size ? QAR_ERROR_CHANGED : QAR_OK;
}

// Copies a larger file through the copy buffer, its CRC-32C taken on the way: the one pass over
// its bytes, where a copy in the kernel and a read for the CRC would make two.
qar_result copy_large_file_checked(finishing* job, int source, const writer_member& member,
                                   uint32_t* crc) {
  output_buffer* const output = job->output;
  if (!output_flush(output)) return QAR_ERROR_SYSTEM;
  int64_t done = 0;
  while (done < member.size) {
    const int64_t left = member.size - done;
    const int32_t piece = left < copy_buffer_size ? static_cast<int32_t>(left) : copy_buffer_size;
    const transfer_result got = read_fully_at(source, job->space, piece, done);
    if (got.end == transfer_end::failed) return QAR_ERROR_SYSTEM;
    if (got.count < piece) return QAR_ERROR_CHANGED;
    *crc = crc32c_extend(*crc, job->space, static_cast<size_t>(piece));
    const transfer_result put = write_fully(output->descriptor, job->space, piece);
    output->stored += put.count;
    if (put.count < piece) {
      if (put.end != transfer_end::failed) errno = ENOSPC;
      return QAR_ERROR_SYSTEM;
    }
    done += piece;
  }
  return QAR_OK;
}

qar_result copy_large_file_in_kernel(finishing* job, int source, const writer_member& member);

// A file's CRC-32C, taken by the CRC thread: its reads, beside the kernel's copy of the file.
struct crc_item {
  int source;
  int64_t size;
  uint32_t crc;
  qar_result result;
};

void crc_of_file(void* context, void* item, int /*worker*/) {
  const finishing& job = *static_cast<const finishing*>(context);
  crc_item& file = *static_cast<crc_item*>(item);
  uint32_t crc = 0;
  for (int64_t done = 0; done < file.size;) {
    const int64_t left = file.size - done;
    const int32_t piece = left < copy_buffer_size ? static_cast<int32_t>(left) : copy_buffer_size;
    const transfer_result got = read_fully_at(file.source, job.crc_space, piece, done);
    if (got.count < piece) {
      file.result = got.end == transfer_end::failed ? QAR_ERROR_SYSTEM : QAR_ERROR_CHANGED;
      return;
    }
    crc = crc32c_extend(crc, job.crc_space, static_cast<size_t>(piece));
    done += piece;
  }
  file.crc = crc;
  file.result = QAR_OK;
}

// Copies a larger file inside the kernel where it can (with a trailer, its CRC-32C taken on the
// CRC thread meanwhile).
qar_result copy_large_file(finishing* job, int source, const writer_member& member,
                           uint32_t* crc) {
  if (job->writer->trailer && job->crc_pool == nullptr) {
    return copy_large_file_checked(job, source, member, crc);
  }
  crc_item file{source, member.size, 0, QAR_OK};
  if (job->crc_pool != nullptr) work_pool_hand(job->crc_pool, &file);
  const qar_result copied = copy_large_file_in_kernel(job, source, member);
  if (job->crc_pool != nullptr) {
    const int error = errno;
    work_pool_take(job->crc_pool);
    errno = error;
    *crc = file.crc;
    if (copied == QAR_OK) return file.result;
  }
  return copied;
}

void start_crc_thread(finishing* job) {
  job->crc_space = static_cast<char*>(std::malloc(copy_buffer_size));
  if (job->crc_space != nullptr) job->crc_pool = work_pool_start(1, 1, crc_of_file, job);
}

void stop_crc_thread(finishing* job) {
  work_pool_stop(job->crc_pool);
  job->crc_pool = nullptr;
  std::free(job->crc_space);
  job->crc_space = nullptr;
}

qar_result copy_large_file_in_kernel(finishing* job, int source, const writer_member& member) {
  output_buffer* const output = job->output;
  if (!output_flush(output)) return QAR_ERROR_SYSTEM;
  const copy_result copied =
      block_copy(source, 0, output->descriptor, static_cast<int32_t>(member.size),
                 copy_space{job->space, copy_buffer_size});
  if (copied.status == copy_status::done) {
    // (The copy went around the buffer: what the file has taken counts it too.)
    output->stored += member.size;
    return QAR_OK;
  }
  if (copied.status == copy_status::short_read && copied.source_ended) return QAR_ERROR_CHANGED;
  return QAR_ERROR_SYSTEM;
}

// Writes the member's bytes, and sets *crc to their CRC-32C when the archive has a trailer.
qar_result write_member(finishing* job, const writer_member& member, uint32_t* crc) {
  const qar_writer& writer = *job->writer;
  *crc = 0;
  if (member.source == member_source::bytes) {
    if (member.size == 0) return QAR_OK;
    const char* bytes = writer.held.bytes + member.source_start;
    if (writer.trailer) *crc = crc32c_extend(0, bytes, static_cast<size_t>(member.size));
    int64_t left = member.size;
    while (left > 0) {
      const int32_t piece = left < copy_buffer_size ? static_cast<int32_t>(left) : copy_buffer_size;
      if (!output_put(job->output, bytes, piece)) return QAR_ERROR_SYSTEM;
      bytes += piece;
      left -= piece;
    }
    return QAR_OK;
  }
  // A path is opened without waiting: a file replaced by a FIFO since its add fails, never
  // hangs the finish.
  const bool from_path = member.source == member_source::path;
  const char* const path = writer.paths.bytes + member.source_start;
  const int source =
      from_path ? file_open_in_directory(-1, path, path) : static_cast<int>(member.source_start);
  if (source < 0) return QAR_ERROR_SYSTEM;
  // The caller's descriptor is read whole: it may be anything by now.
  qar_result result = still_the_file_added(source, member);
  const int32_t small_at = job->output->used;
  if (result == QAR_OK && (!from_path || !take_small_file(job, source, member.size, &result))) {
    result = copy_large_file(job, source, member, crc);
  } else if (result == QAR_OK && writer.trailer) {
    *crc = crc32c_extend(0, job->output->bytes + small_at, static_cast<size_t>(member.size));
  }
  if (from_path) {
    const int error = errno;
    file_close(source);
    errno = error;
  }
  return result;
}

// Small files added by path are read ahead by the threads, as write_member reads them.
bool is_read_ahead(const writer_member& member) {
  return member.source == member_source::path && member.size <= largest_read_ahead;
}

bool next_read_ahead(void* context, uint64_t* item, int64_t* size) {
  finishing* const job = static_cast<finishing*>(context);
  const writer_member* const members = members_of(*job->writer);
  while (job->ahead_next < job->ahead_end) {
    const uint32_t k = job->by_name[job->ahead_next++];
    if (job->carries[k] && is_read_ahead(members[k])) {
      *item = k;
      *size = members[k].size;
      return true;
    }
  }
  return false;
}

// On a thread of the read-ahead: only reads of the writer, which the finish no longer changes.
qar_result read_ahead_member(void* context, uint64_t item, char* into) {
  const qar_writer& writer = *static_cast<const qar_writer*>(context);
  const writer_member& member = members_of(writer)[item];
  const char* const path = writer.paths.bytes + member.source_start;
  const int source = file_open_in_directory(-1, path, path);
  if (source < 0) return QAR_ERROR_SYSTEM;
  qar_result result = still_the_file_added(source, member);
  if (result == QAR_OK) result = read_small_file(source, member.size, into);
  const int error = errno;
  file_close(source);
  errno = error;
  return result;
}

// A member read ahead, into the output.
qar_result write_read_ahead(finishing* job, const writer_member& member, uint32_t* crc) {
  const char* bytes = nullptr;
  const qar_result result = read_ahead_take(job->ahead, &bytes);
  if (result != QAR_OK) return result;
  *crc = job->writer->trailer ? crc32c_extend(0, bytes, static_cast<size_t>(member.size)) : 0;
  return output_put(job->output, bytes, static_cast<int32_t>(member.size)) ? QAR_OK
                                                                           : QAR_ERROR_SYSTEM;
}

// One archive, or one part: the members [begin, end) of the name order onto `descriptor`.
qar_result write_archive(finishing* job, uint32_t begin, uint32_t end, int descriptor) {
  output_buffer_start(job->output, descriptor);
  if (job->ahead != nullptr) {
    job->ahead_next = begin;
    job->ahead_end = end;
    read_ahead_begin(job->ahead, next_read_ahead, job);
  }
  qar_result result = write_index(job, begin, end);
  const writer_member* const members = members_of(*job->writer);
  for (uint32_t n = begin; result == QAR_OK && n < end; ++n) {
    const uint32_t k = job->by_name[n];
    if (!job->carries[k]) continue;
    uint32_t crc = 0;
    result = job->ahead != nullptr && is_read_ahead(members[k])
                 ? write_read_ahead(job, members[k], &crc)
                 : write_member(job, members[k], &crc);
    if (result != QAR_OK) job->problem_member = k;
    // (Every name of one file has its bytes: its first member in name order keeps their CRC.)
    if (job->file_crcs != nullptr) job->file_crcs[job->shares[k]] = crc;
  }
  if (result == QAR_OK && job->writer->trailer) {
    result = write_trailer(job, begin, end, begin == 0, end == job->writer->count);
  }
  if (result == QAR_OK && !output_flush(job->output)) result = QAR_ERROR_SYSTEM;
  if (job->ahead != nullptr) read_ahead_end(job->ahead);
  return result;
}

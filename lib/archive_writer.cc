// Writing an archive: members are collected (name, where the bytes are, size), then written in
// one pass at the finish, index first. Names are held in one growing block, paths and bytes
// added from memory in two more; a hash of the names refuses a repeat as it is added.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/archive_format.h"
#include "common/archive_trailer.h"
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

namespace {

// Gathers every working array first, then lays the members out, writes them, frees the arrays and
// ends in one of four ways: a scratch file is uploaded, parts return at once, a path's temporary
// replaces its target, or a descriptor is left open for its owner. The order of these endings
// matters, because some kinds of writer share fields.
qar_result finish(qar_writer* writer, qar_writer_problem* problem) {
  const size_t count = writer->count;
  finishing job{writer,  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                nullptr, nullptr, -1,      nullptr, 0,       0,       nullptr, nullptr,
                0,       0,       nullptr, nullptr};
  // The extra byte keeps the request above zero for a writer with no members: malloc(0) may return
  // null, which the check below would take for lack of memory.
  job.by_name = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t) + 1));
  job.offsets = static_cast<int32_t*>(std::malloc(count * sizeof(int32_t) + 1));
  job.shares = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t) + 1));
  job.carrier = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t) + 1));
  job.carries = static_cast<unsigned char*>(std::malloc(count + 1));
  // One place more than there are members: three members get 16 bytes, room for four ends.
  job.part_ends = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t) + sizeof(uint32_t)));
  job.output = static_cast<output_buffer*>(std::malloc(sizeof(output_buffer)));
  job.space = static_cast<char*>(std::malloc(copy_buffer_size));
  bool trailer_ready = true;
  if (writer->trailer) {
    job.file_crcs = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t) + 1));
    trailer_ready = job.file_crcs != nullptr && order_folders(&job);
  }
  // Any failed allocation above skips the work and leaves this result standing. The frees further
  // down accept the nulls.
  qar_result result = QAR_ERROR_NO_MEMORY;
  int64_t written = 0;  // by the one archive's writing
  if (job.by_name != nullptr && job.offsets != nullptr && job.shares != nullptr &&
      job.carrier != nullptr && job.carries != nullptr && job.part_ends != nullptr &&
      job.output != nullptr && job.space != nullptr && trailer_ready) {
    // A failed layout has two causes, told apart by whether it named a member: with one, something
    // grew too large; without one, memory ran out.
    if (!lay_out(&job)) {
      result = job.problem_member >= 0 ? QAR_ERROR_TOO_LARGE : QAR_ERROR_NO_MEMORY;
    } else {
      // Reading ahead pays only with a second thread and at least one member added by path.
      // Members held in memory have no file to open.
      if (writer->threads > 1 && writer->paths.used > 0) {
        job.ahead = read_ahead_start(writer->threads, read_ahead_member, writer);
      }
      if (writer->trailer && writer->threads > 1) start_crc_thread(&job);
      // A part size with a URL sends parts to the store, and a part size alone writes part files.
      // Otherwise all members, 0 up to count, go into one archive on the writer's descriptor,
      // which for a plain URL is the scratch file.
      result = writer->part_size > 0 && writer->upload_url != nullptr ? write_parts_to_store(&job)
               : writer->part_size > 0 ? write_parts(&job)
                                       : write_archive(&job, 0, count, writer->descriptor);
      // Both helpers stop here whether the write succeeded or failed, before the arrays they may
      // still be using are freed.
      read_ahead_stop(job.ahead);
      stop_crc_thread(&job);
      // Taken now because the output buffer is freed below, while the upload still needs the
      // length.
      written = job.output->stored;
    }
  }
  // The calls that follow may change errno, so the value left by a failed write is kept for the
  // caller.
  const int error = errno;
  std::free(job.by_name);
  std::free(job.offsets);
  std::free(job.shares);
  std::free(job.carrier);
  std::free(job.carries);
  std::free(job.part_ends);
  std::free(job.output);
  std::free(job.space);
  std::free(job.file_crcs);
  std::free(job.folders_by_name);
  set_problem(problem, job.problem_member);
  // Only a completely written scratch file is uploaded. A failed write falls through to the end,
  // since a URL writer has no target.
  if (result == QAR_OK && writer->upload_url != nullptr && writer->part_size == 0) {
    result = put_scratch(writer, writer->upload_url, writer->descriptor, written);
    return result;
  }
  // This return must come before the target is looked at: a writer of part files has a target too,
  // but no temporary file to rename over it.
  if (writer->part_size > 0) {
    errno = error;
    return result;
  }
  // A path's archive takes the target's place only once it is whole on the device.
  if (result == QAR_OK && writer->target != nullptr) {
    // The same sum as in qar_writer_create_path, so it states the true size of the temporary
    // name's block. Change both together.
    const size_t room = std::strlen(writer->target) + 16;
    // The bytes reach the device before the rename. In the other order, a crash could leave the
    // target's name on an incomplete archive.
    if (ready_temporary(writer->descriptor, writer->target, writer->temporary, room) != 0 ||
        file_sync(writer->descriptor) != 0) {
      result = QAR_ERROR_SYSTEM;
    }
    // Closed even when the step before failed, and disowned at once so that the same descriptor
    // number is not closed a second time. A close that fails counts as a failed write and prevents
    // the rename.
    const int closed = file_close(writer->descriptor);
    writer->owns_descriptor = false;
    if (result == QAR_OK && closed != 0) result = QAR_ERROR_SYSTEM;
    if (result == QAR_OK && file_replace(writer->temporary, writer->target) != 0) {
      result = QAR_ERROR_SYSTEM;
    }
    // (The rename is made durable too: a crash after the finish keeps the new archive.)
    if (result == QAR_OK && directory_sync_of(writer->target) != 0) result = QAR_ERROR_SYSTEM;
    // After the rename no file bears the temporary name, so the writer forgets it.
    if (result == QAR_OK) {
      std::free(writer->temporary);
      writer->temporary = nullptr;
    }
    return result;
  }
  // Reached by a writer on a caller's descriptor, which is neither synced nor closed here, and by
  // failed writes, whose errno is put back.
  errno = error;
  return result;
}

}  // namespace

extern "C" {

// Nothing appears under `path` itself until the finish: members go to a temporary file whose name
// is kept beside the target's. The caller's pointer stays null unless every step succeeds.
qar_result qar_writer_create_path(const char* path, qar_writer** writer) {
  if (path == nullptr || writer == nullptr) return QAR_ERROR_INVALID_ARGUMENT;
  *writer = nullptr;
  qar_writer* const made = new_writer();
  const size_t length = std::strlen(path);
  // Room for the path, what is added to make the temporary name, and the final null: "out.qar", 7
  // characters, gets 23 bytes.
  const size_t room = length + 16;
  if (made == nullptr) return QAR_ERROR_NO_MEMORY;
  made->target = static_cast<char*>(std::malloc(length + 1));
  made->temporary = static_cast<char*>(std::malloc(room));
  if (made->target == nullptr || made->temporary == nullptr) {
    release(made);
    return QAR_ERROR_NO_MEMORY;
  }
  std::memcpy(made->target, path, length + 1);
  made->descriptor = create_temporary(path, made->temporary, room);
  if (made->descriptor < 0) {
    const int error = errno;
    // No temporary file was made, so its name is dropped before the release, which then has
    // nothing by that name to deal with.
    std::free(made->temporary);
    made->temporary = nullptr;
    release(made);
    errno = error;
    return QAR_ERROR_SYSTEM;
  }
  made->owns_descriptor = true;
  // Needs the descriptor already in place. The identity recorded here lets writer_add_known_file
  // refuse the archive's own file as a member.
  know_itself(made);
  *writer = made;
  return QAR_OK;
}

// Opens no file: only the target and the part size are kept, and the finish does the rest. A size
// of zero is refused because zero is how the finish recognises a single archive.
qar_result qar_writer_create_parts(const char* path, int64_t part_size, qar_writer** writer) {
  if (path == nullptr || writer == nullptr || part_size <= 0) return QAR_ERROR_INVALID_ARGUMENT;
  *writer = new_writer();
  if (*writer == nullptr) return QAR_ERROR_NO_MEMORY;
  const size_t length = std::strlen(path);
  (*writer)->target = static_cast<char*>(std::malloc(length + 1));
  if ((*writer)->target == nullptr) {
    release(*writer);
    *writer = nullptr;
    return QAR_ERROR_NO_MEMORY;
  }
  std::memcpy((*writer)->target, path, length + 1);
  (*writer)->part_size = part_size;
  return QAR_OK;
}

// Keeps its own copies of the URL and the CA file's name, so the caller may free both after the
// call. The archive is first written to a scratch file.
qar_result qar_writer_create_url(const char* url, const qar_url_options* options,
                                 qar_writer** writer) {
  if (url == nullptr || writer == nullptr || !is_s3_url(url)) return QAR_ERROR_INVALID_ARGUMENT;
  *writer = nullptr;
  qar_writer* const made = new_writer();
  if (made == nullptr) return QAR_ERROR_NO_MEMORY;
  const size_t length = std::strlen(url);
  made->upload_url = static_cast<char*>(std::malloc(length + 1));
  if (options != nullptr) made->upload_options = *options;
  // The structure copy above brought along the caller's pointer. It is cleared, then replaced by
  // the writer's own copy, so the release never meets a string that belongs to the caller.
  made->upload_options.ca_file = nullptr;
  const char* const ca_file = options != nullptr ? options->ca_file : nullptr;
  char* const ca_copy =
      ca_file != nullptr ? static_cast<char*>(std::malloc(std::strlen(ca_file) + 1)) : nullptr;
  if (ca_copy != nullptr) std::memcpy(ca_copy, ca_file, std::strlen(ca_file) + 1);
  made->upload_options.ca_file = ca_copy;
  // Checked once both pointers are stored in the writer, so that one release covers whichever
  // allocation succeeded. A missing CA file name is no failure; a name that could not be copied
  // is.
  if (made->upload_url == nullptr || (ca_file != nullptr && ca_copy == nullptr)) {
    release(made);
    return QAR_ERROR_NO_MEMORY;
  }
  std::memcpy(made->upload_url, url, length + 1);
  made->descriptor = file_create_scratch();
  if (made->descriptor < 0) {
    const int error = errno;
    release(made);
    errno = error;
    return QAR_ERROR_SYSTEM;
  }
  made->owns_descriptor = true;
  *writer = made;
  return QAR_OK;
}

// The URL is checked by the call below. Setting the part size afterwards is what turns the single
// upload at the finish into an upload by parts.
qar_result qar_writer_create_url_parts(const char* url, const qar_url_options* options,
                                       int64_t part_size, qar_writer** writer) {
  if (writer == nullptr || part_size <= 0) return QAR_ERROR_INVALID_ARGUMENT;
  const qar_result result = qar_writer_create_url(url, options, writer);
  if (result == QAR_OK) (*writer)->part_size = part_size;
  return result;
}

// The text is cut to fit and always ends in a null: a size of 5 holds at most 4 characters. A null
// writer gives an empty text.
void qar_writer_failure(const qar_writer* writer, char* text, size_t size) {
  if (text == nullptr || size == 0) return;
  std::snprintf(text, size, "%s", writer != nullptr ? writer->failure : "");
}

// The descriptor is not marked as owned, so closing it remains the caller's task.
qar_result qar_writer_create_descriptor(int descriptor, qar_writer** writer) {
  if (writer == nullptr || descriptor < 0) return QAR_ERROR_INVALID_ARGUMENT;
  *writer = new_writer();
  if (*writer == nullptr) return QAR_ERROR_NO_MEMORY;
  (*writer)->descriptor = descriptor;
  know_itself(*writer);
  return QAR_OK;
}

qar_result qar_writer_add_path(qar_writer* writer, const void* name, size_t name_length,
                               const char* path, qar_writer_problem* problem) {
  if (path == nullptr) return QAR_ERROR_INVALID_ARGUMENT;
  file_facts facts;
  qar_result result = file_facts_of_path(path, true, &facts) ? QAR_OK : QAR_ERROR_SYSTEM;
  if (result == QAR_OK) result = facts_result(writer, facts);
  if (result != QAR_OK) {
    // The place the member would have taken: with three members collected, the problem names 3.
    // Without a writer it is -1.
    set_problem(problem, writer != nullptr ? writer->count : -1);
    return result;
  }
  return writer_add_known_file(writer, name, name_length, path, facts, problem);
}

// Only the descriptor's number is kept, not a duplicate, and the bytes are read at the finish: the
// caller must keep it open until then.
qar_result qar_writer_add_descriptor(qar_writer* writer, const void* name, size_t name_length,
                                     int descriptor, qar_writer_problem* problem) {
  file_facts facts;
  if (!file_facts_of_descriptor(descriptor, &facts)) {
    set_problem(problem, writer != nullptr ? writer->count : -1);
    return QAR_ERROR_SYSTEM;
  }
  writer_member* member = nullptr;
  qar_result result = facts_result(writer, facts);
  if (result == QAR_OK)
    result = add_member(writer, name, name_length, facts.size, &member, problem);
  if (result != QAR_OK) {
    set_problem(problem, writer != nullptr ? writer->count : -1);
    return result;
  }
  member->source = member_source::descriptor;
  // This field's meaning follows `source`: a descriptor's number here, a position in the block of
  // paths or of held bytes for the other kinds.
  member->source_start = static_cast<uint64_t>(descriptor);
  member->volume = facts.volume;
  member->file_index = facts.file_index;
  member->has_identity = true;
  member->mode = facts.mode | 0100000;  // (a regular file's type bits: never 0)
  member->modified_seconds = facts.modified_seconds;
  member->modified_nanoseconds = facts.modified_nanoseconds;
  return QAR_OK;
}

// The bytes are copied into the writer's block, so the caller's buffer is free again on return.
// Null is accepted with a size of zero, which makes an empty member.
qar_result qar_writer_add_bytes(qar_writer* writer, const void* name, size_t name_length,
                                const void* bytes, size_t size, qar_writer_problem* problem) {
  if (bytes == nullptr && size > 0) return QAR_ERROR_INVALID_ARGUMENT;
  // Compared while still unsigned: a huge size turned into int64_t first could become negative and
  // pass as small.
  if (size > static_cast<size_t>(largest_offset)) {
    set_problem(problem, writer != nullptr ? writer->count : -1);
    return QAR_ERROR_TOO_LARGE;
  }
  writer_member* member = nullptr;
  const qar_result result =
      add_member(writer, name, name_length, static_cast<int64_t>(size), &member, problem);
  if (result != QAR_OK) return result;
  uint64_t start;
  // The member was added before its bytes, so a failed copy must take it back, or the finish would
  // write a member with no source.
  if (!append(&writer->held, bytes, size, &start)) {
    take_back(writer, member);
    return QAR_ERROR_NO_MEMORY;
  }
  // A position rather than a pointer, because the block may move as it grows.
  member->source_start = start;
  return QAR_OK;
}

qar_result qar_writer_set_trailer(qar_writer* writer, int on) {
  if (writer == nullptr || writer->finished) return QAR_ERROR_INVALID_ARGUMENT;
  writer->trailer = on != 0;
  return QAR_OK;
}

// The folder is encoded at once as a trailer record, so the name need not outlive the call. All
// refusals come before anything is stored.
qar_result qar_writer_add_folder(qar_writer* writer, const void* name, size_t name_length,
                                 uint32_t mode, int64_t seconds, uint32_t nanoseconds) {
  if (writer == nullptr || writer->finished || (name == nullptr && name_length > 0)) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  if (member_path_refusal(static_cast<const char*>(name), name_length).reason != nullptr) {
    return QAR_ERROR_BAD_NAME;
  }
  if (writer_has_member(*writer, name, name_length)) return QAR_ERROR_FOLDER_CLASH;
  if (!make_room(&writer->folder_records, trailer_folder_fixed_size + name_length)) {
    return QAR_ERROR_NO_MEMORY;
  }
  // The write position is worked out after make_room, which may move the block. The mode keeps its
  // low twelve bits and gets a folder's type bits: 0755 and 0100755 both become 040755.
  writer->folder_records.used += put_trailer_folder(
      reinterpret_cast<unsigned char*>(writer->folder_records.bytes + writer->folder_records.used),
      trailer_folder{static_cast<const char*>(name), static_cast<uint32_t>(name_length),
                     (mode & 07777) | 040000, seconds, nanoseconds});
  ++writer->folder_record_count;
  return QAR_OK;
}

// One thread means no helpers: the finish starts reading ahead and the checksum thread only above
// one.
qar_result qar_writer_set_threads(qar_writer* writer, int threads) {
  if (writer == nullptr || writer->finished || threads < 1) return QAR_ERROR_INVALID_ARGUMENT;
  writer->threads = threads;
  return QAR_OK;
}

qar_result qar_writer_finish(qar_writer* writer, qar_writer_problem* problem) {
  set_problem(problem, -1);
  if (writer == nullptr || writer->finished) return QAR_ERROR_INVALID_ARGUMENT;
  // Set before the work starts, so a failed finish cannot be tried again: a second call is refused
  // as an invalid argument.
  writer->finished = true;
  return finish(writer, problem);
}

// The name is lent from the writer's growing block, so a later add may move it. With three
// members, 0 to 2 are accepted; the 3 reported by a failed add is refused.
qar_result qar_writer_member_name(const qar_writer* writer, int64_t member, const char** name,
                                  size_t* name_length) {
  if (writer == nullptr || name == nullptr || name_length == nullptr || member < 0 ||
      member >= writer->count) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  const writer_member& record = members_of(*writer)[member];
  *name = name_of(*writer, record);
  *name_length = record.name_length;
  return QAR_OK;
}

// Needed after a finish too, whether it succeeded or not, because the finish does not free the
// writer.
void qar_writer_close(qar_writer* writer) {
  if (writer != nullptr) release(writer);
}

}  // extern "C"

// The common end of adding by path. It does not check that the facts describe a regular file;
// qar_writer_add_path does so first, and any other caller must.
qar_result writer_add_known_file(qar_writer* writer, const void* name, size_t name_length,
                                 const char* path, const file_facts& facts,
                                 qar_writer_problem* problem) {
  // Compared by the file's identity and not its path, so the archive is recognised under another
  // link or spelling as well.
  if (writer != nullptr && writer->knows_itself && same_file(writer->itself, facts)) {
    set_problem(problem, writer->count);
    return QAR_ERROR_SELF;
  }
  writer_member* member = nullptr;
  const qar_result result = add_member(writer, name, name_length, facts.size, &member, problem);
  if (result != QAR_OK) return result;
  uint64_t start;
  // The final null is copied too, so the path can be used straight from the block: "a.txt" takes 6
  // bytes.
  if (!append(&writer->paths, path, std::strlen(path) + 1, &start)) {
    take_back(writer, member);
    return QAR_ERROR_NO_MEMORY;
  }
  member->source = member_source::path;
  member->source_start = start;
  member->volume = facts.volume;
  member->file_index = facts.file_index;
  member->has_identity = true;
  member->mode = facts.mode | 0100000;
  member->modified_seconds = facts.modified_seconds;
  member->modified_nanoseconds = facts.modified_nanoseconds;
  return QAR_OK;
}

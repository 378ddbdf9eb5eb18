#include "pack/qarpack.h"

#include <cerrno>
#include <cstring>

#include "common/print_line.h"
#include "common/program_run.h"
#include "pack/directory_scan.h"
#include "pack/member_table.h"
#include "pack/pack_exit_codes.h"
#include "pack/pack_paths.h"
#include "pack/write_archive.h"
#include "platform/files.h"

namespace {

const char* const usage_text =
    "qarpack: Crude .qar file packer.\n"
    "usage: qarpack directory [file.qar]\n";

int print_usage(run_output* run) {
  std::fputs(usage_text, run->out);
  return pack_usage_or_listing_failed;
}

// True when `stream` writes into the file `archive`: its lines would land among the archive's
// bytes.
bool stream_writes_into(FILE* stream, const file_facts& archive) {
  file_facts facts;
  return file_facts_of_descriptor(fileno(stream), &facts) && same_file(facts, archive);
}

// The archive must not be created over one of the files it is about to pack: truncating it
// would lose that file and pack the archive's own beginning in its place. Nor over the file
// that standard output or standard error write into. Only a member of the archive's present
// size can be such a file, so ordinary runs look at no member at all.
bool archive_would_overwrite(const char* archive_name, const char* directory,
                             member_record* const* table, int32_t count, run_output* run) {
  file_facts archive;
  if (!file_facts_of_path(archive_name, true, &archive) || archive.kind != file_kind::regular) {
    return false;
  }
  if (stream_writes_into(run->out, archive) || stream_writes_into(run->err, archive)) return true;
  char member_path[path_buffer_size];
  for (int32_t k = 0; k < count; ++k) {
    file_facts member;
    if (table[k]->length == archive.size &&
        format_member_path(member_path, directory, table[k]->name) &&
        file_facts_of_path(member_path, true, &member) && same_file(member, archive)) {
      return true;
    }
  }
  return false;
}

// Everything after the scan: layout, naming, creating and writing the archive. The caller
// releases the table.
int pack_members(const char* directory, const char* named, const scan_result& scan,
                 char* path_buffer, run_output* run) {
  member_table_sort(scan.table, scan.count);
  member_table_lay_out_in_order(scan.table, scan.count);
  const int32_t unplaceable = member_table_layout(scan.table, scan.count, scan.header_size);
  if (unplaceable >= 0) {
    print_line(run, run->err, "Archive too large at file #%d ('%s')\n", unplaceable,
               scan.table[unplaceable]->name);
    return pack_too_large;
  }
  if (!choose_archive_name(path_buffer, directory, named, run)) return pack_archive_create_failed;
  int archive = -1;
  if (archive_would_overwrite(path_buffer, directory, scan.table, scan.count, run)) {
    errno = EINVAL;
  } else {
    archive = file_create(path_buffer);
  }
  if (archive < 0) {
    print_line(run, run->err, "Error opening file '%s' for writing: %s\n", path_buffer, std::strerror(errno));
    return pack_archive_create_failed;
  }
  // The path buffer goes on to hold each member's path; a failing close names the archive.
  char archive_name[path_buffer_size];
  std::memcpy(archive_name, path_buffer, sizeof archive_name);
  const int code = write_archive(archive, scan.table, scan.count, directory, path_buffer, run);
  if (code != pack_ok) {
    file_close(archive);
    return code;
  }
  // The archive's last bytes may still be on their way to the disk: a failing close is a
  // failed write into the archive.
  if (file_close(archive) != 0) {
    print_line(run, run->err, "Error closing file '%s': %s\n", archive_name, std::strerror(errno));
    return pack_copy_write_failed;
  }
  return pack_ok;
}

// The command line, and the run it asks for.
int run_command(int argc, const char* const argv[], run_output* run) {
  if (ran_standard_switch(argc, argv, run, "qarpack", usage_text)) return pack_ok;
  if (argc < 2) return print_usage(run);
  const char* const directory = argv[1];
  const char* const named = argc > 2 ? argv[2] : nullptr;
  if (directory_operand_is_empty(directory)) {
    print_line(run, run->err, "Error reading directory '%s': error %d\n", directory, EINVAL);
    return pack_usage_or_listing_failed;
  }
  char path_buffer[path_buffer_size];
  scan_result scan;
  const int scanned = scan_directory(directory, path_buffer, &scan, run);
  if (scanned != pack_ok) return scanned;
  const int code = pack_members(directory, named, scan, path_buffer, run);
  member_table_release(scan.table, scan.count);
  return code;
}

}  // namespace

int qarpack_run(int argc, const char* const argv[], FILE* out, FILE* err) {
  run_output run;
  run_output_start(&run, out, err);
  return finish_standard_output(&run, run_command(argc, argv, &run), pack_output_failed);
}

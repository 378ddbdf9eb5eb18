// What the qar subcommands share: the exit codes, messages, and the archive
// opened for them.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/print_line.h"
#include "lib/qar.h"
#include "qar/command_line.h"

enum qar_exit_code { qar_ok = 0, qar_failed = 1, qar_usage = 2 };

// One subcommand: its name, its usage line, the options it takes, and the function that runs it
// with its command line taken apart.
struct subcommand {
  const char* name;
  const char* usage;  // "usage: qar list [-l] ARCHIVE\n"
  const option_form* options;
  int option_count;
  int (*run)(const command_line& line, run_output* run);
  // What the command does and what each option means, printed after the usage line by
  // "qar help COMMAND" and "qar COMMAND --help".
  const char* help;
};

// The options every command that reads archives takes, as its help says them.
#define QAR_URL_OPTIONS_HELP                                                              \
  "  --cacert FILE          CA certificates for https servers (as curl's --cacert)\n"     \
  "  --timeout SECONDS      for a connection and for a stalled reply (10 s, 30 s)\n"     \
  "  --no-sign-request      s3:// objects of a public bucket, asked for unsigned\n"      \
  "  --connections N        large reads in parts of 8 MiB on N connections (8; 1-16)\n"

extern const subcommand list_subcommand;
extern const subcommand cat_subcommand;
extern const subcommand extract_subcommand;
extern const subcommand verify_subcommand;
extern const subcommand mount_subcommand;
extern const subcommand umount_subcommand;
extern const subcommand pack_subcommand;
extern const subcommand seal_subcommand;

// Prints "qar: `what`" and the subcommand's usage line on standard error; returns qar_usage.
int usage_mistake(const subcommand& command, const char* what, run_output* run);

// What opening a URL takes: the library's options, and its flags (QAR_URL_NO_SIGN).
struct url_settings {
  qar_url_options options;
  unsigned flags;
  int connections;  // for a large read of an archive on a server; 0 for the library's default
  // The only members a command reads (cat's names): a large archive on a server is then opened
  // for them alone, its index read in the stretches that hold them. Null for every member.
  const qar_name* members = nullptr;
  size_t member_count = 0;
};

// An archive opened for a subcommand: the library's handle over a descriptor of the command's
// own, which extraction and the mount need too (one open of the path, so that what is checked
// is what is read).
struct opened_archive {
  qar_archive* archive;
  int descriptor;
};

// Opens the archive without waiting (a FIFO is refused at once); on failure prints
// "qar: ARCHIVE: why" (with the entry that was refused, where one was) and returns false.
// An http:// or https:// URL opens the archive on its web server (no descriptor then: -1), with
// `urls` (null for the defaults).
bool open_for_command(const char* path, const url_settings* urls, opened_archive* opened,
                      run_output* run);
void close_for_command(opened_archive* opened);

// open_for_command for a file or "-", in two steps: the open, which prints nothing (threads may
// open several archives at once), and the line that says why it failed.
struct file_open_outcome {
  qar_result result;
  int error;      // errno, for QAR_ERROR_SYSTEM
  int64_t entry;  // the entry refused, or -1
};
void open_file_for_command(const char* path, opened_archive* opened, file_open_outcome* outcome);
bool report_file_open(const char* path, const file_open_outcome& outcome, run_output* run);

// The text of a library result: the system's error text for QAR_ERROR_SYSTEM.
const char* result_text(qar_result result);

// As result_text, and for a failure of the archive's source (a web server) what the source said.
struct failure_text {
  char text[256];
};
failure_text archive_failure_text(const qar_archive* archive, qar_result result);

// Lets a large read of `archive`, opened from a URL, use the connections `urls` asks for.
void apply_connections(qar_archive* archive, const url_settings* urls);

// Where a URL's path ends: at an http(s) URL's query or fragment, else at its end (an s3:// key
// may hold '?' and '#').
size_t url_path_end(const char* url);

// Whether a command's archive operand is a URL; and the URL as it may be shown, without the
// user name and password it may carry ("https://user:secret@host/a.qar" as
// "https://host/a.qar"), allocated (null when no memory is left).
bool is_url(const char* path);
char* shown_path(const char* path);

// The URL options of the commands that read archives: --cacert FILE, --timeout SECONDS (for
// making a connection, and for a reply that stalls), --no-sign-request (a public bucket's
// objects, asked for without credentials), --connections N (how many connections a large read
// of an archive on a server uses side by side). False after a usage mistake is printed.
constexpr option_form cacert_form = {0, "cacert", true};
constexpr option_form timeout_form = {0, "timeout", true};
constexpr option_form no_sign_form = {0, "no-sign-request", false};
constexpr option_form connections_form = {0, "connections", true};
bool url_options_of(const command_line& line, int cacert, int timeout, int no_sign, int connections,
                    const subcommand& command, url_settings* settings, run_output* run, int* code);

// -j N, --jobs N: how many threads a command's files are written or read by, 1 to 1024; the
// processors the process may run on when not given. False after a usage mistake is printed.
constexpr option_form jobs_form = {'j', "jobs", true};
bool jobs_of(const command_line& line, int form, const subcommand& command, int* jobs,
             run_output* run, int* code);

// Prints "qar: PATH: N member(s) WHAT: 'name' (entry E), ..." naming up to three of the `count`
// entries that `pick` selects (called with each entry number in index order until it has
// named three), so that of two equal names the one meant is clear.
void report_entries(const qar_archive* archive, const char* path, uint32_t count, const char* what,
                    bool (*pick)(const qar_archive* archive, uint32_t entry, const void* context),
                    const void* context, run_output* run);

// A 64-bit number as decimal text, for print_line's "%s".
struct number_text {
  char digits[24];
};
number_text text_of(int64_t value);

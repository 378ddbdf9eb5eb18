/*
 * Takes a `qar` command line to the code that answers it, and holds what the commands share:
 * opening archives, reading common options, wording failures and keeping URL secrets out of sight.
 * qar_run passes the arguments to run_command, which answers help and version itself or looks the
 * word up in a table; run_subcommand then parses the rest and calls the command's own function.
 * Archives opened by open_for_command, from a file, standard input or a URL, go back through
 * close_for_command. System errors travel in errno, so it is saved and restored around calls that
 * may change it.
 */
#include "qar/qar_command.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/block_copy.h"
#include "common/buffered_io.h"
#include "common/print_line.h"
#include "platform/files.h"
#include "qar/bucket_listing.h"
#include "qar/command.h"

namespace {

// The order counts for command_meant, where the first of equally near names wins. `help` is not
// here, as run_command answers it before the lookup.
const subcommand* const subcommands[] = {
    &pack_subcommand, &list_subcommand,  &cat_subcommand,   &extract_subcommand,
    &verify_subcommand, &seal_subcommand, &mount_subcommand, &umount_subcommand};

// Printed whole on standard output for `qar help`, `--help` and `-h`. It is written by hand, so a
// change to a command's usage has to be made here as well.
const char* const overview =
    "usage: qar COMMAND [OPTIONS] ARCHIVE [MEMBER...]\n"
    "\n"
    "Random access to qar archives: members found through the index, read in place.\n"
    "\n"
    "commands:\n"
    "  pack -o ARCHIVE|- [-C DIR] [-v] [--flat] [-T LIST] [--exclude PATTERN]\n"
    "       [--split SIZE] [-j N] [--no-trailer] PATH...\n"
    "                                       pack files and folders, recursively\n"
    "  list [-l | -0] ARCHIVE...            the names; -l adds lengths and offsets\n"
    "  cat [-a ARCHIVE]... [--no-check] ARCHIVE MEMBER...\n"
    "                                       the members' bytes on standard output\n"
    "  extract [-C DIR] [-a ARCHIVE]... [-j N] [--no-check] ARCHIVE [MEMBER...]\n"
    "                                       the named members or folders, or all\n"
    "  verify [--portable] [-v] ARCHIVE     check the layout, names and checksums\n"
    "  seal ARCHIVE                         add checksums to an archive without any\n"
    "  mount [-f] [-o OPTIONS] ARCHIVE... DIR\n"
    "                                       archives as a read-only folder (Linux)\n"
    "  umount DIR                           unmount what qar mount mounted there\n"
    "  help [COMMAND]                       this text, or what a command's options do\n"
    "\n"
    "An ARCHIVE is a file, \"-\" (standard input), an http:// or https:// URL (with\n"
    "--cacert FILE and --timeout SECONDS), or s3://BUCKET/KEY (signed with the AWS\n"
    "credentials the aws command would use); s3://BUCKET/PREFIX/ and a key holding\n"
    "'*' (s3://BUCKET/train/shard-*.qar) name every archive listed there, in key\n"
    "order; a split's first part (NAME.part0001.qar) brings the others. Options may\n"
    "stand anywhere among the operands; \"--\" ends them (qar cat a.qar -- -h).\n"
    "qar COMMAND --help says what its options do; qar --version shows the version.\n";

const char* const short_usage =
    "usage: qar COMMAND [OPTIONS] ARCHIVE [MEMBER...]\n"
    "Try 'qar --help' for the commands.\n";

const subcommand* find_subcommand(const char* name) {
  for (const subcommand* command : subcommands) {
    if (std::strcmp(command->name, name) == 0) return command;
  }
  return nullptr;
}

// The edits (letters added, removed, changed, or two neighbours swapped) from `a` to `b`, counted
// up to 3; words longer than 15 letters count as far apart.
int edits_between(const char* a, const char* b) {
  const size_t m = std::strlen(a);
  const size_t n = std::strlen(b);
  // Keeps both lengths within the 16 by 16 table below, which needs one row and column more than
  // the letters for the empty beginning.
  if (m > 15 || n > 15) return 3;
  // d[i][j] is the number of edits from the first i letters of `a` to the first j of `b`.
  int d[16][16];
  // To or from an empty word, each letter costs one edit.
  for (size_t i = 0; i <= m; ++i) d[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= n; ++j) d[0][j] = static_cast<int>(j);
  for (size_t i = 1; i <= m; ++i) {
    for (size_t j = 1; j <= n; ++j) {
      // The cheapest of three ways here: keep or change the last letter, drop one of `a`, or add
      // one of `b`.
      int best = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      if (d[i - 1][j] + 1 < best) best = d[i - 1][j] + 1;
      if (d[i][j - 1] + 1 < best) best = d[i][j - 1] + 1;
      // Two swapped neighbours count once: "lsit" to "list" is 1, where two changed letters would
      // make 2. The bounds on i and j come first, since the test looks two letters back.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1] &&
          d[i - 2][j - 2] + 1 < best) {
        best = d[i - 2][j - 2] + 1;
      }
      d[i][j] = best;
    }
  }
  return d[m][n] < 3 ? d[m][n] : 3;
}

// The command a mistyped word most likely meant: one that the word begins, or the nearest within
// two edits; null for none.
const char* command_meant(const char* word) {
  // A beginning may be many edits short of its command: "ext" is 4 from "extract" and would not be
  // found below. A single letter is too little for this and is only compared by edits, so "c"
  // gives "cat" at 2.
  if (std::strlen(word) >= 2) {
    for (const subcommand* command : subcommands) {
      if (std::strncmp(command->name, word, std::strlen(word)) == 0) return command->name;
    }
  }
  const char* meant = nullptr;
  // edits_between stops at 3, so a word that far from every command leaves `meant` null.
  int nearest = 3;
  for (const subcommand* command : subcommands) {
    const int edits = edits_between(word, command->name);
    // Strictly less, so the earlier command stays on a tie: "sit" is 2 from both "list" and "cat",
    // and "list" is suggested.
    if (edits < nearest) {
      nearest = edits;
      meant = command->name;
    }
  }
  return meant;
}

// The answer to an unknown word, both as a command and after `help`. Everything goes to standard
// error, so standard output stays empty for a script that reads it.
int unknown_command(const char* word, run_output* run) {
  const char* const meant = command_meant(word);
  if (meant != nullptr) {
    print_line(run, run->err, "qar: unknown command '%s' (did you mean '%s'?)\n", word, meant);
  } else {
    print_line(run, run->err, "qar: unknown command '%s'\n", word);
  }
  std::fputs(short_usage, run->err);
  return qar_usage;
}

// qar help [COMMAND]
int run_help(int argc, const char* const argv[], run_output* run) {
  if (argc == 0) {
    std::fputs(overview, run->out);
    return qar_ok;
  }
  if (argc > 1) {
    print_line(run, run->err, "qar: help takes one command\n");
    std::fputs(short_usage, run->err);
    return qar_usage;
  }
  const subcommand* const command = find_subcommand(argv[0]);
  // Looked up by exact name only; a near miss gets the same suggestion as a mistyped command.
  if (command == nullptr) return unknown_command(argv[0], run);
  std::fputs(command->usage, run->out);
  std::fputs(command->help, run->out);
  return qar_ok;
}

// Parses what follows the command's name and acts on the outcome. Help that was asked for goes to
// standard output with qar_ok; the usage after a mistake goes to standard error with qar_usage.
int run_subcommand(const subcommand& command, int argc, const char* const argv[], run_output* run) {
  command_line line;
  const command_line_outcome outcome = command_line_parse(
      command.name, command.options, command.option_count, argc, argv, &line, run);
  int code = qar_ok;
  switch (outcome) {
    case command_line_outcome::parsed:
      code = command.run(line, run);
      break;
    case command_line_outcome::help:
      std::fputs(command.usage, run->out);
      std::fputs(command.help, run->out);
      break;
    case command_line_outcome::mistake:
      std::fputs(command.usage, run->err);
      code = qar_usage;
      break;
    case command_line_outcome::no_memory:
      print_line(run, run->err, "qar: %s\n", std::strerror(ENOMEM));
      code = qar_failed;
      break;
  }
  // Every case above breaks rather than returns, so that the line is released whatever the
  // outcome, also after a failed parse.
  command_line_release(&line);
  return code;
}

// argv[0] is the program and argv[1] the command; what is handed on starts at argv[2]. Options
// such as `--help` are recognised here only in the command's place, later ones being left to the
// command's parser.
int run_command(int argc, const char* const argv[], run_output* run) {
  if (argc < 2) {
    std::fputs(short_usage, run->err);
    return qar_usage;
  }
  const char* const word = argv[1];
  if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) {
    std::fputs(overview, run->out);
    return qar_ok;
  }
  if (std::strcmp(word, "--version") == 0) {
    print_line(run, run->out, "qar %s\n", QAR_VERSION);
    return qar_ok;
  }
  if (std::strcmp(word, "help") == 0) return run_help(argc - 2, argv + 2, run);
  const subcommand* const command = find_subcommand(word);
  if (command == nullptr) return unknown_command(word, run);
  return run_subcommand(*command, argc - 2, argv + 2, run);
}

}  // namespace

// Returns the exit code for a wrong command line, so that a command can end with `return
// usage_mistake(...)` or store it for its caller.
int usage_mistake(const subcommand& command, const char* what, run_output* run) {
  print_line(run, run->err, "qar: %s\n", what);
  std::fputs(command.usage, run->err);
  return qar_usage;
}

// For QAR_ERROR_SYSTEM the text depends on errno at this moment: call it before anything else can
// change errno, or put the saved value back first, as report_file_open does.
const char* result_text(qar_result result) {
  return result == QAR_ERROR_SYSTEM ? std::strerror(errno) : qar_result_text(result);
}

// Prefers the source's own account of a failed read and falls back on the general text when there
// is none. The text is held in the returned value, so it stays valid after the archive is closed.
failure_text archive_failure_text(const qar_archive* archive, qar_result result) {
  failure_text failure;
  failure.text[0] = '\0';
  if (result == QAR_ERROR_SOURCE) qar_source_failure(archive, failure.text, sizeof failure.text);
  if (failure.text[0] == '\0') {
    std::snprintf(failure.text, sizeof failure.text, "%s", result_text(result));
  }
  return failure;
}

// Whether `text` starts with `prefix` (lower case), whatever the case of its letters.
static bool starts_with_any_case(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    const char c = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text - 'A' + 'a') : *text;
    // The end of a shorter `text` differs from any prefix letter too, so the loop stops there and
    // reads no further.
    if (c != *prefix) return false;
  }
  return true;
}

bool is_url(const char* path) {
  return starts_with_any_case(path, "http://") || starts_with_any_case(path, "https://") ||
         std::strncmp(path, "s3://", 5) == 0;
}

// Where a URL's user information ("user:secret@") lies, and where its query and fragment start
// (at the end when it has none).
struct url_parts {
  char* authority;
  char* at;  // the '@' ending the user information, or null
  // Points at the '?' or '#', or at the terminating null byte, so it can be read without a null
  // check.
  char* query;
};

static url_parts parts_of(char* url) {
  url_parts parts;
  parts.authority = std::strstr(url, "://") + 3;
  parts.at = nullptr;
  parts.query = url + url_path_end(url);
  if (std::strncmp(url, "s3://", 5) == 0) return parts;  // (a bucket and a key, nothing more)
  // Only the stretch before the path is searched, so an '@' in a path or query is not taken for
  // the end of user information.
  const size_t authority_length = std::strcspn(parts.authority, "/?#");
  // The user information ends at the last '@' before the path.
  for (char* c = parts.authority; c < parts.authority + authority_length; ++c) {
    if (*c == '@') parts.at = c;
  }
  return parts;
}

size_t url_path_end(const char* url) {
  // '?' and '#' end the path of an http(s) URL; an s3:// URL is a bucket and a key, and a key
  // may hold any byte.
  if (std::strncmp(url, "s3://", 5) == 0) return std::strlen(url);
  return std::strcspn(url, "?#");
}

char* shown_path(const char* path) {
  const size_t length = std::strlen(path);
  char* const shown = static_cast<char*>(std::malloc(length + 1));
  if (shown == nullptr) return nullptr;
  std::memcpy(shown, path, length + 1);
  if (!is_url(path)) return shown;
  // Neither the credentials nor a query (a signed URL's token) is shown.
  const url_parts parts = parts_of(shown);
  *parts.query = '\0';
  // The query is cut first, so only host and path move down, with their null byte. The ranges
  // overlap, hence memmove.
  if (parts.at != nullptr) std::memmove(parts.authority, parts.at + 1, std::strlen(parts.at + 1) + 1);
  return shown;
}

static void hide_url_secrets(char* argument) {
  if (!is_url(argument)) return;
  const url_parts parts = parts_of(argument);
  if (parts.at != nullptr) std::memset(parts.authority, '*', static_cast<size_t>(parts.at - parts.authority));
  if (*parts.query == '\0') return;
  for (char* c = parts.query + 1; *c != '\0'; ++c) *c = '*';
}

// Without settings, or with a count of 0 because --connections was not given, the archive keeps
// the number it was opened with.
void apply_connections(qar_archive* archive, const url_settings* urls) {
  if (urls != nullptr && urls->connections > 0) qar_url_set_connections(archive, urls->connections);
}

// Reads the options that commands taking URLs share; the int parameters say which of the command's
// own options each one is. On false the mistake has been printed and *code is the exit code.
// *settings is overwritten whole, so members to open are filled in after this call.
bool url_options_of(const command_line& line, int cacert, int timeout, int no_sign, int connections,
                    const subcommand& command, url_settings* settings, run_output* run, int* code) {
  *settings = url_settings{qar_url_options{}, 0, 0, nullptr, 0};
  const char* const count = command_line_value(line, connections);
  if (count != nullptr) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would look
    // like a mistake here.
    errno = 0;
    const long value = std::strtol(count, &end, 10);
    if (end == count || *end != '\0' || errno != 0 || value < 1 || value > 16) {
      *code = usage_mistake(command, "--connections takes a number from 1 to 16", run);
      return false;
    }
    settings->connections = static_cast<int>(value);
  }
  settings->flags = command_line_has(line, no_sign) ? QAR_URL_NO_SIGN : 0;
  qar_url_options* const options = &settings->options;
  options->ca_file = command_line_value(line, cacert);
  const char* const seconds = command_line_value(line, timeout);
  if (seconds != nullptr) {
    char* end = nullptr;
    const double value = std::strtod(seconds, &end);
    // Written as !(value > 0) so that "nan", which strtod accepts, is refused too. The upper
    // limit, a day, also refuses "inf" and keeps the conversion to milliseconds in range.
    if (end == seconds || *end != '\0' || !(value > 0) || value > 86400) {
      *code = usage_mistake(command, "--timeout takes a number of seconds, above 0", run);
      return false;
    }
    options->connect_timeout_ms = static_cast<int64_t>(value * 1000 + 0.5);
    options->stall_timeout_ms = options->connect_timeout_ms;
    // A tiny timeout would round to 0: 0.0004 seconds gives 0.4 + 0.5, cut to 0. It becomes 1 ms,
    // so that a number above 0 stays above 0.
    if (options->connect_timeout_ms == 0) options->connect_timeout_ms = options->stall_timeout_ms = 1;
  }
  return true;
}

// Without the option, one thread a processor, quietly limited to 1024; a number written out of
// range is refused instead. On false, *code holds the exit code and *jobs is untouched.
bool jobs_of(const command_line& line, int form, const subcommand& command, int* jobs,
             run_output* run, int* code) {
  constexpr long most_jobs = 1024;
  const char* const text = command_line_value(line, form);
  if (text == nullptr) {
    *jobs = processor_count();
    if (*jobs > most_jobs) *jobs = most_jobs;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < 1 || value > most_jobs) {
    *code = usage_mistake(command, "--jobs takes a number of threads from 1 to 1024", run);
    return false;
  }
  *jobs = static_cast<int>(value);
  return true;
}

// A URL's archive: opened on its server; the message is the server's or the connection's.
bool open_url_for_command(const char* path, const url_settings* urls, opened_archive* opened,
                          run_output* run) {
  *opened = opened_archive{nullptr, -1};
  // Messages name the URL without its secrets. If the copy cannot be made, the word "URL" stands
  // for it rather than the path itself.
  char* const shown = shown_path(path);
  const char* const named = shown != nullptr ? shown : "URL";
  char message[1024];
  qar_open_problem problem;
  const qar_result result =
      urls != nullptr && urls->members != nullptr
          ? qar_open_url_members(path, &urls->options, urls->flags, urls->members,
                                 urls->member_count, &opened->archive, &problem, message,
                                 sizeof message)
          : qar_open_url_flags(path, urls != nullptr ? &urls->options : nullptr,
                               urls != nullptr ? urls->flags : 0, &opened->archive, &problem,
                               message, sizeof message);
  if (result == QAR_OK) apply_connections(opened->archive, urls);
  if (result != QAR_OK) {
    // The message is preferred, as it can say more than the result's general text.
    const char* const why = message[0] != '\0' ? message : result_text(result);
    if (problem.entry >= 0) {
      print_line(run, run->err, "qar: %s: entry %s: %s\n", named, text_of(problem.entry).digits,
                 why);
    } else if (std::strncmp(why, "NoSuchKey:", 10) == 0 && is_prefix_with_archives(path, urls)) {
      // (A prefix written without its '/': said so, rather than that nothing is there.)
      print_line(run, run->err, "qar: %s: no such object; it is a prefix: %s/\n", named, named);
    } else {
      print_line(run, run->err, "qar: %s: %s\n", named, why);
    }
  }
  // Freed only now, since `named` may point to it.
  std::free(shown);
  return result == QAR_OK;
}

// "-": standard input. An archive is read by position, so what comes from a pipe is kept in a
// scratch file first (on disk, never whole in memory); a file redirected in is read where it is.
int standard_input_archive() {
  file_facts facts;
  if (file_facts_of_descriptor(0, &facts) && facts.kind == file_kind::regular) {
    // A copy of the descriptor, so that close_for_command can close it as it does any other and
    // descriptor 0 stays open.
    return file_duplicate(0);
  }
  const int scratch = file_create_scratch();
  if (scratch < 0) return -1;
  char* const piece = static_cast<char*>(std::malloc(copy_buffer_size));
  bool copied = piece != nullptr;
  for (int32_t got; copied && (got = file_read(0, piece, copy_buffer_size)) != 0;) {
    if (got < 0) {
      // An interrupted read is tried again; after any other error `copied` is false and ends the
      // loop.
      copied = errno == EINTR;
      continue;
    }
    copied = write_fully(scratch, piece, got).end == transfer_end::complete;
  }
  // Taken before free and file_close, which may change errno; the caller gets it back below.
  const int error = piece == nullptr ? ENOMEM : errno;
  std::free(piece);
  if (!copied) {
    file_close(scratch);
    errno = error;
    return -1;
  }
  return scratch;
}

// Prints nothing: the outcome keeps the result, errno and entry, so that report_file_open can word
// them later, even after other calls.
void open_file_for_command(const char* path, opened_archive* opened, file_open_outcome* outcome) {
  *outcome = file_open_outcome{QAR_OK, 0, -1};
  const bool from_standard_input = std::strcmp(path, "-") == 0;
  *opened = opened_archive{
      nullptr, from_standard_input ? standard_input_archive() : file_open_for_reading_no_wait(path)};
  if (opened->descriptor < 0) {
    *outcome = file_open_outcome{QAR_ERROR_SYSTEM, errno, -1};
    return;
  }
  qar_open_problem problem;
  outcome->result = qar_open_descriptor(opened->descriptor, &opened->archive, &problem);
  // On success the descriptor stays open beside the archive, until close_for_command.
  if (outcome->result == QAR_OK) return;
  outcome->error = errno;
  outcome->entry = problem.entry;
  file_close(opened->descriptor);
  opened->descriptor = -1;
}

// True when the file was opened, otherwise false once the failure is printed. Saved errno is put
// back first, because result_text reads it for a system error; an entry of -1 means that no single
// entry is to blame.
bool report_file_open(const char* path, const file_open_outcome& outcome, run_output* run) {
  if (outcome.result == QAR_OK) return true;
  errno = outcome.error;
  const char* const why = result_text(outcome.result);
  if (outcome.entry >= 0) {
    print_line(run, run->err, "qar: %s: entry %s: %s\n", path, text_of(outcome.entry).digits, why);
  } else {
    print_line(run, run->err, "qar: %s: %s\n", path, why);
  }
  return false;
}

// On false the reason has already been printed, so the caller only has to fail.
bool open_for_command(const char* path, const url_settings* urls, opened_archive* opened,
                      run_output* run) {
  if (is_url(path)) return open_url_for_command(path, urls, opened, run);
  file_open_outcome outcome;
  open_file_for_command(path, opened, &outcome);
  return report_file_open(path, outcome, run);
}

// The archive is closed before the descriptor it was opened on. A URL's archive has -1 there and
// nothing more to close; the reset keeps the same descriptor from being closed twice.
void close_for_command(opened_archive* opened) {
  qar_close(opened->archive);
  if (opened->descriptor >= 0) file_close(opened->descriptor);
  *opened = opened_archive{nullptr, -1};
}

// Says how many members something is true of and names the first three. `count` is the caller's
// total and `pick` finds the entries again, so the two must agree: the last case below reads three
// names. With a count of 5, three are named and ", ..." follows.
void report_entries(const qar_archive* archive, const char* path, uint32_t count, const char* what,
                    bool (*pick)(const qar_archive* archive, uint32_t entry, const void* context),
                    const void* context, run_output* run) {
  if (count == 0) return;
  constexpr uint32_t named_at_most = 3;
  uint32_t entries[named_at_most];
  uint32_t named = 0;
  // Stops at the third entry found, so a large archive is not always gone through to its end.
  for (uint32_t k = 0; k < qar_count(archive) && named < named_at_most; ++k) {
    if (pick(archive, k, context)) entries[named++] = k;
  }
  name_view names[named_at_most];
  number_text numbers[named_at_most];
  for (uint32_t k = 0; k < named; ++k) {
    qar_entry entry;
    qar_get_entry(archive, entries[k], &entry);
    names[k] = held_name(entry.name, static_cast<int32_t>(entry.name_length));
    numbers[k] = text_of(entries[k]);
  }
  const char* const members = count == 1 ? "member" : "members";
  const number_text total = text_of(count);
  const char* const more = count > named ? ", ..." : "";
  switch (named) {
    case 1:
      print_line(run, run->err, "qar: %s: %s %s %s: '%N' (entry %s)%s\n", path, total.digits,
                 members, what, &names[0], numbers[0].digits, more);
      break;
    case 2:
      print_line(run, run->err, "qar: %s: %s %s %s: '%N' (entry %s), '%N' (entry %s)%s\n", path,
                 total.digits, members, what, &names[0], numbers[0].digits, &names[1],
                 numbers[1].digits, more);
      break;
    default:
      print_line(run, run->err,
                 "qar: %s: %s %s %s: '%N' (entry %s), '%N' (entry %s), '%N' (entry %s)%s\n", path,
                 total.digits, members, what, &names[0], numbers[0].digits, &names[1],
                 numbers[1].digits, &names[2], numbers[2].digits, more);
  }
}

// Returned by value: in `text_of(n).digits` as an argument, the digits live until the call that
// prints them is over.
number_text text_of(int64_t value) {
  number_text text;
  std::snprintf(text.digits, sizeof text.digits, "%lld", static_cast<long long>(value));
  return text;
}

// The copies keep the arguments as given, secrets included, and are what the program must go on
// with; the hiding is done in `argv` itself. Null when no memory is left, with `argv` unchanged.
// The caller hands the copies to arguments_release.
char** arguments_with_secrets_hidden(int argc, char** argv) {
  // Zeroed, with one place more than the arguments: the null ends the list, and also marks where a
  // half-made one stops when it is released.
  char** const copies = static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
  if (copies == nullptr) return nullptr;
  for (int k = 0; k < argc; ++k) {
    const size_t length = std::strlen(argv[k]);
    copies[k] = static_cast<char*>(std::malloc(length + 1));
    if (copies[k] == nullptr) {
      arguments_release(copies);
      return nullptr;
    }
    std::memcpy(copies[k], argv[k], length + 1);
  }
  // Only once every copy is made, since the originals are lost here.
  for (int k = 1; k < argc; ++k) hide_url_secrets(argv[k]);
  return copies;
}

void arguments_release(char** copies) {
  if (copies == nullptr) return;
  for (char** copy = copies; *copy != nullptr; ++copy) std::free(*copy);
  std::free(copies);
}

// Runs one command line on the given streams and returns the exit code, without ending the
// process.
int qar_run(int argc, const char* const argv[], FILE* out, FILE* err) {
  run_output run;
  run_output_start(&run, out, err);
  const int code = run_command(argc, argv, &run);
  // Gathered lines go out before the flush below, so that a failure to write them is noticed too.
  hand_over_gathered_lines(&run);
  int result = code;
  // The flush stands first so that it happens after a failed command as well. ferror catches a
  // write that failed earlier, which a last flush may not report. Only a success is turned into a
  // failure; another code stays.
  if ((std::fflush(out) != 0 || std::ferror(out)) && code == qar_ok) {
    print_line(&run, err, "qar: error writing to standard output: %s\n", std::strerror(errno));
    result = qar_failed;
  }
  finish_printing(&run);
  return result;
}

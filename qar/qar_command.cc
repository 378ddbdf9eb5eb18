#include "qar/qar_command.h"

#include <cerrno>
#include <cstring>

#include "common/print_line.h"
#include "platform/files.h"
#include "qar/command.h"

namespace {

const subcommand* const subcommands[] = {&list_subcommand, &cat_subcommand, &extract_subcommand,
                                         &verify_subcommand, &mount_subcommand};

const char* const overview =
    "usage: qar COMMAND [OPTIONS] ARCHIVE [MEMBER...]\n"
    "\n"
    "Random access to qar archives: every member is found through the index and read in place.\n"
    "\n"
    "commands:\n"
    "  list [-l] ARCHIVE                     the members' names; -l adds lengths and offsets\n"
    "  cat ARCHIVE MEMBER...                 the named members' bytes on standard output\n"
    "  extract [-C DIR] ARCHIVE [MEMBER...]  the named members, or all, into DIR (or here)\n"
    "  verify ARCHIVE                        check the layout and the names\n"
    "  mount [-f] [-o OPTIONS] ARCHIVE DIR   the archive as a read-only folder (Linux)\n"
    "\n"
    "qar COMMAND --help shows one command's usage; qar --version shows the version.\n";

const char* const short_usage =
    "usage: qar COMMAND [OPTIONS] ARCHIVE [MEMBER...]\n"
    "Try 'qar --help' for the commands.\n";

const subcommand* find_subcommand(const char* name) {
  for (const subcommand* command : subcommands) {
    if (std::strcmp(command->name, name) == 0) return command;
  }
  return nullptr;
}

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
  const subcommand* const command = find_subcommand(word);
  if (command == nullptr) {
    print_line(run, run->err, "qar: unknown command '%s'\n", word);
    std::fputs(short_usage, run->err);
    return qar_usage;
  }
  for (int k = 2; k < argc; ++k) {
    if (std::strcmp(argv[k], "--help") == 0 || std::strcmp(argv[k], "-h") == 0) {
      std::fputs(command->usage, run->out);
      return qar_ok;
    }
  }
  return command->run(argc - 2, argv + 2, run);
}

}  // namespace

int usage_mistake(const subcommand& command, const char* what, run_output* run) {
  print_line(run, run->err, "qar: %s\n", what);
  std::fputs(command.usage, run->err);
  return qar_usage;
}

bool report_missing_names(const qar_archive* archive, const char* const names[], int count,
                          run_output* run) {
  bool all_there = true;
  for (int k = 0; k < count; ++k) {
    uint32_t index;
    if (qar_find(archive, names[k], std::strlen(names[k]), &index) == QAR_OK) continue;
    print_line(run, run->err, "qar: %s: not in the archive\n", names[k]);
    all_there = false;
  }
  return all_there;
}

qar_archive* open_for_command(const char* path, run_output* run) {
  qar_archive* archive = nullptr;
  qar_open_problem problem;
  const qar_result result = qar_open_path(path, &archive, &problem);
  if (result == QAR_OK) return archive;
  const char* const why = result == QAR_ERROR_SYSTEM ? std::strerror(errno) : qar_result_text(result);
  if (problem.entry >= 0) {
    print_line(run, run->err, "qar: %s: entry %s: %s\n", path, text_of(problem.entry).digits, why);
  } else {
    print_line(run, run->err, "qar: %s: %s\n", path, why);
  }
  return nullptr;
}

number_text text_of(int64_t value) {
  number_text text;
  std::snprintf(text.digits, sizeof text.digits, "%lld", static_cast<long long>(value));
  return text;
}

int qar_run(int argc, const char* const argv[], FILE* out, FILE* err) {
  run_output run;
  run_output_start(&run, out, err);
  const int code = run_command(argc, argv, &run);
  hand_over_gathered_lines(&run);
  int result = code;
  if ((std::fflush(out) != 0 || std::ferror(out)) && code == qar_ok) {
    print_line(&run, err, "qar: error writing to standard output: %s\n", std::strerror(errno));
    result = qar_failed;
  }
  finish_printing(&run);
  return result;
}

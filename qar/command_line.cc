#include "qar/command_line.h"

#include <cstdlib>
#include <cstring>

namespace {

struct parsing {
  const char* command;
  const option_form* forms;
  int form_count;
  command_line* line;
  run_output* run;
};

int form_of_letter(const parsing& p, char letter) {
  for (int k = 0; k < p.form_count; ++k) {
    if (p.forms[k].letter == letter) return k;
  }
  return -1;
}

int form_of_long_name(const parsing& p, const char* name, size_t length) {
  for (int k = 0; k < p.form_count; ++k) {
    const char* const long_name = p.forms[k].long_name;
    if (long_name != nullptr && std::strlen(long_name) == length &&
        std::strncmp(long_name, name, length) == 0) {
      return k;
    }
  }
  return -1;
}

// `format` holds "%s" twice: the command, then the option as given.
command_line_outcome mistake(const parsing& p, const char* format, const char* word) {
  print_line(p.run, p.run->err, format, p.command, word);
  return command_line_outcome::mistake;
}

const char* const unknown_option = "qar: %s: unknown option '%s'\n";
const char* const missing_value = "qar: %s: option '%s' needs a value\n";

command_line_outcome add_option(const parsing& p, int form, const char* value, const char* word) {
  if (value != nullptr && value[0] == '\0')
    return mistake(p, "qar: %s: option '%s' has an empty value\n", word);
  p.line->options[p.line->option_count++] = option_given{form, value};
  return command_line_outcome::parsed;
}

// "--name", "--name=value" or "--name value"; *at is the word's place, moved past a value taken
// from the next word.
command_line_outcome take_long(const parsing& p, int argc, const char* const argv[], int* at) {
  const char* const word = argv[*at];
  const char* const name = word + 2;
  const char* const equals = std::strchr(name, '=');
  const size_t length = equals != nullptr ? static_cast<size_t>(equals - name) : std::strlen(name);
  if (length == 4 && std::strncmp(name, "help", 4) == 0) return command_line_outcome::help;
  // The option as messages show it: up to any '=', without a value that may be long or private.
  char shown[64];
  const size_t kept = length + 2 < sizeof shown ? length + 2 : sizeof shown - 1;
  std::memcpy(shown, word, kept);
  shown[kept] = '\0';
  const int form = form_of_long_name(p, name, length);
  if (form < 0) return mistake(p, unknown_option, shown);
  if (!p.forms[form].takes_value) {
    if (equals != nullptr) return mistake(p, "qar: %s: option '%s' takes no value\n", shown);
    return add_option(p, form, nullptr, shown);
  }
  if (equals != nullptr) return add_option(p, form, equals + 1, shown);
  if (*at + 1 >= argc) return mistake(p, missing_value, shown);
  return add_option(p, form, argv[++*at], shown);
}

// "-x", "-xy" (flags grouped), "-Cvalue" or "-C value".
command_line_outcome take_short(const parsing& p, int argc, const char* const argv[], int* at) {
  const char* const word = argv[*at];
  for (const char* letter = word + 1; *letter != '\0'; ++letter) {
    const char shown[3] = {'-', *letter, '\0'};
    if (*letter == 'h') return command_line_outcome::help;
    const int form = form_of_letter(p, *letter);
    if (form < 0) return mistake(p, unknown_option, shown);
    if (!p.forms[form].takes_value) {
      const command_line_outcome added = add_option(p, form, nullptr, shown);
      if (added != command_line_outcome::parsed) return added;
      continue;
    }
    if (letter[1] != '\0') return add_option(p, form, letter + 1, shown);
    if (*at + 1 >= argc) return mistake(p, missing_value, shown);
    return add_option(p, form, argv[++*at], shown);
  }
  return command_line_outcome::parsed;
}

}  // namespace

command_line_outcome command_line_parse(const char* command, const option_form* forms,
                                        int form_count, int argc, const char* const argv[],
                                        command_line* line, run_output* run) {
  *line = command_line{nullptr, 0, nullptr, 0};
  // Each option takes at least one letter of the words: their letters bound the options.
  size_t letters = 1;
  for (int k = 0; k < argc; ++k) letters += std::strlen(argv[k]);
  line->options = static_cast<option_given*>(std::malloc(letters * sizeof(option_given)));
  const char** const operands =
      static_cast<const char**>(std::malloc((static_cast<size_t>(argc) + 1) * sizeof(char*)));
  line->operands = operands;
  if (line->options == nullptr || operands == nullptr) return command_line_outcome::no_memory;
  const parsing p{command, forms, form_count, line, run};
  bool options_ended = false;
  for (int at = 0; at < argc; ++at) {
    const char* const word = argv[at];
    command_line_outcome outcome = command_line_outcome::parsed;
    if (options_ended || word[0] != '-' || word[1] == '\0') {
      // "-" alone is an operand, as it is to every GNU tool.
      if (word[0] == '\0') {
        print_line(run, run->err, "qar: %s: an operand is empty\n", command);
        return command_line_outcome::mistake;
      }
      operands[line->operand_count++] = word;
    } else if (std::strcmp(word, "--") == 0) {
      options_ended = true;
    } else if (word[1] == '-') {
      outcome = take_long(p, argc, argv, &at);
    } else {
      outcome = take_short(p, argc, argv, &at);
    }
    if (outcome != command_line_outcome::parsed) return outcome;
  }
  return command_line_outcome::parsed;
}

void command_line_release(command_line* line) {
  std::free(line->options);
  std::free(const_cast<const char**>(line->operands));
  *line = command_line{nullptr, 0, nullptr, 0};
}

const char* command_line_value(const command_line& line, int form) {
  const char* value = nullptr;
  for (int k = 0; k < line.option_count; ++k) {
    if (line.options[k].form == form) value = line.options[k].value;
  }
  return value;
}

bool command_line_has(const command_line& line, int form) {
  for (int k = 0; k < line.option_count; ++k) {
    if (line.options[k].form == form) return true;
  }
  return false;
}

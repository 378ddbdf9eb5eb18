#include "common/member_file.h"

#include <cerrno>
#include <cstring>

#include "common/member_name_safety.h"

namespace {

// How often the path is looked at again when what stands there changes between the look and
// the open: each change is met by the rules below, so only a path that keeps changing runs out.
constexpr int open_attempts = 4;

// The error a path of this kind is refused with, or 0 for a regular file, which is replaced.
int refusal_for(file_kind kind) {
  switch (kind) {
    case file_kind::regular:
      return 0;
    case file_kind::symbolic_link:
      return ELOOP;
    case file_kind::directory:
      return EISDIR;
    case file_kind::other:
      break;
  }
  // What a write-only open without waiting reports for a FIFO or a socket.
  return ENXIO;
}

int refuse(int error) {
  errno = error;
  return -1;
}

bool is_protected(const member_file_rules& rules, const file_facts& found) {
  for (int k = 0; k < rules.protected_count; ++k) {
    if (same_file(found, rules.protected_files[k])) return true;
  }
  for (int k = 0; k < rules.more_protected_count; ++k) {
    if (same_file(found, rules.more_protected[k])) return true;
  }
  return false;
}

// What to do with a regular file found at the path, by its facts: -1 to refuse it, 0 to replace
// it (another name of it must keep its bytes), 1 to rewrite it in place.
int plan_for_regular(const member_file_rules& rules, const file_facts& found) {
  if (is_protected(rules, found)) return refuse(EINVAL);
  return found.link_count > 1 ? 0 : 1;
}

constexpr int look_again = -2;

// Handles what a look found at `path`: the descriptor, -1 with errno set, or look_again when
// the path changed under the look.
int open_existing(const member_file_rules& rules, const char* path, const file_facts& looked) {
  if (const int error = refusal_for(looked.kind)) return refuse(error);
  const int plan = plan_for_regular(rules, looked);
  if (plan < 0) return -1;
  if (plan == 0) {
    // Truncating would change the file under its other names, wherever they are.
    if (file_remove(path) == 0 || errno == ENOENT) return look_again;
    return -1;
  }
  if (rules.after_look != nullptr) rules.after_look(rules.after_look_context, path);
  // Opened without truncating: only once the descriptor is seen to be the file looked at, with
  // no other name, is it cut. Anything else found there is met as a new look would meet it.
  const int member = file_open_for_rewriting(path);
  if (member < 0) return errno == ENOENT ? look_again : -1;
  file_facts opened;
  if (!file_facts_of_descriptor(member, &opened)) {
    const int error = errno;
    file_close(member);
    return refuse(error);
  }
  if (opened.kind == file_kind::regular && opened.link_count == 1 && same_file(opened, looked)) {
    if (file_truncate(member, 0) == 0) return member;
    const int error = errno;
    file_close(member);
    return refuse(error);
  }
  file_close(member);
  if (const int error = refusal_for(opened.kind)) return refuse(error);
  if (plan_for_regular(rules, opened) < 0) return -1;
  return look_again;
}

}  // namespace

void member_file_rules_start(member_file_rules* rules, const file_facts* archive, FILE* out,
                             FILE* err) {
  rules->protected_count = 0;
  if (archive != nullptr) rules->protected_files[rules->protected_count++] = *archive;
  FILE* const streams[] = {out, err};
  for (FILE* stream : streams) {
    file_facts facts;
    if (file_facts_of_descriptor(fileno(stream), &facts) && facts.kind == file_kind::regular) {
      rules->protected_files[rules->protected_count++] = facts;
    }
  }
  rules->more_protected = nullptr;
  rules->more_protected_count = 0;
  rules->after_look = nullptr;
  rules->after_look_context = nullptr;
}

int open_member_file(const member_file_rules& rules, const name_view& name) {
  if (name.bytes == nullptr || name.length > longest_extracted_name) return refuse(ENAMETOOLONG);
  // The name printed is the whole name; the file system would take it only up to the NUL.
  if (std::memchr(name.bytes, '\0', static_cast<size_t>(name.length)) != nullptr) {
    return refuse(EINVAL);
  }
  const char* const path = name.bytes;
  if (!member_name_is_safe(path)) return refuse(EINVAL);
  // Created new first, which is all a fresh destination needs: only where something already
  // stands is it looked at. The open neither follows a link nor waits.
  for (int attempt = 0; attempt < open_attempts; ++attempt) {
    const int created = file_create_new(path);
    if (created >= 0 || errno != EEXIST) return created;
    file_facts looked;
    if (!file_facts_of_path(path, false, &looked)) {
      if (errno == ENOENT) continue;
      return -1;
    }
    const int opened = open_existing(rules, path, looked);
    if (opened != look_again) return opened;
  }
  return refuse(EAGAIN);
}

bool is_protected_member_path(const member_file_rules& rules, const char* path) {
  file_facts found;
  return file_facts_of_path(path, false, &found) && is_protected(rules, found);
}

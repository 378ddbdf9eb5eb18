// The rules for the entries of a Win32 listing, on every platform: folders and links that lead
// to no file are skipped; a link to a file is packed with its target's size.
#include "platform/found_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What a scripted link leads to, and which names were looked up.
struct scripted_target {
  bool reached;
  file_kind kind;
  int64_t size;
  std::string looked_up;
};

bool look_up(void* context, const char* name, file_facts* target) {
  scripted_target* const script = static_cast<scripted_target*>(context);
  script->looked_up += name;
  *target = file_facts{script->kind, script->size, 1, 1, 1, 0644, 0, 0};
  return script->reached;
}

TEST(FoundEntry, LinksAreTakenForWhatTheyLeadTo) {
  constexpr uint32_t archive = 0x20, hidden_system_read_only = 0x7;
  constexpr uint32_t directory = found_directory_bit, reparse = found_reparse_point_bit;
  struct entry_case {
    const char* label;
    uint32_t attributes;
    int64_t listed_size;
    scripted_target target;
    bool is_member;
    int64_t size;
    bool looked_up;
  };
  const entry_case cases[] = {
      {"a file", archive, 7, {}, true, 7, false},
      {"hidden, system, read-only", hidden_system_read_only, 3, {}, true, 3, false},
      {"a folder", directory, 0, {}, false, 0, false},
      {"a link to a folder", directory | reparse, 0, {}, false, 0, false},
      {"a link to a file: the target's size",
       archive | reparse,
       0,
       {true, file_kind::regular, 5, ""},
       true,
       5,
       true},
      {"a link past 4 GiB",
       reparse,
       0,
       {true, file_kind::regular, int64_t{1} << 32, ""},
       true,
       int64_t{1} << 32,
       true},
      {"a dangling link", archive | reparse, 0, {false, file_kind::regular, 0, ""}, false, 0, true},
      {"a link to a folder without the bit",
       reparse,
       0,
       {true, file_kind::directory, 0, ""},
       false,
       0,
       true},
      {"a link to a device", reparse, 0, {true, file_kind::other, 0, ""}, false, 0, true},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.label);
    const listing_entry got =
        entry_of_found(found_entry{"name.txt", c.attributes, c.listed_size}, look_up, &c.target);
    EXPECT_STREQ(got.name, "name.txt");
    EXPECT_EQ(got.is_member, c.is_member);
    if (c.is_member) {
      EXPECT_EQ(got.size, c.size);
    }
    EXPECT_EQ(c.target.looked_up, c.looked_up ? "name.txt" : "");
  }
}

}  // namespace

namespace {

bool never_looked_up(void*, const char*, file_facts*) {
  ADD_FAILURE() << "a lossy name is refused before any look-up";
  return false;
}

TEST(FoundEntry, ANameTheCodePageCouldNotCarryFailsTheListing) {
  // Each character Windows forbids in a file name, and a control byte: the ANSI listing's
  // stand-ins for characters its code page lacks.
  for (const char* name : {"..\\secret.txt", "a/b", "C:x", "a*", "what?", "say\"", "<in", "out>",
                           "a|b", "tab\there", "\x01"}) {
    SCOPED_TRACE(name);
    for (const uint32_t attributes : {uint32_t{0x20}, found_reparse_point_bit}) {
      listing_entry entry{};
      int error = 0;
      EXPECT_EQ(step_of_found(found_entry{name, attributes, 1}, never_looked_up, nullptr, &entry,
                              &error),
                listing_step::failed);
      EXPECT_EQ(error, found_invalid_name_error);
    }
  }
  // Names that Windows allows pass, and a folder is skipped whatever its name.
  scripted_target target{true, file_kind::regular, 1, ""};
  for (const char* name : {"with space.txt", "..dots..", "#hash", "caf\xe9", "\xef\xbc\xbc"}) {
    SCOPED_TRACE(name);
    listing_entry entry{};
    int error = 0;
    EXPECT_EQ(step_of_found(found_entry{name, 0x20, 4}, look_up, &target, &entry, &error),
              listing_step::entry);
    EXPECT_TRUE(entry.is_member);
    EXPECT_EQ(entry.size, 4);
  }
  listing_entry folder{};
  int error = 0;
  EXPECT_EQ(step_of_found(found_entry{"odd?", found_directory_bit, 0}, look_up, &target, &folder,
                          &error),
            listing_step::entry);
  EXPECT_FALSE(folder.is_member);
}

}  // namespace

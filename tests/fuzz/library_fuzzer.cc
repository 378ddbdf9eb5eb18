// Feeds arbitrary bytes to the library as an archive: opens them by path, over a descriptor and
// through a reader that plays a source (a web server) failing at a call the input picks, and
// when they open, verifies them, looks up every entry by its name and reads every member
// whole, checking each answer against the bytes themselves. Leaked descriptors are caught by the
// lowest free descriptors moving; leaked memory by the sanitizer.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "lib/archive_checks.h"
#include "lib/qar.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "library_fuzzer: %s\n", what);
  std::abort();
}

struct fuzz_world {
  fs::path base;
  fs::path archive;
};

fuzz_world& world();

void remove_world() {
  std::error_code ignored;
  fs::remove_all(world().base, ignored);
}

// A scratch folder of its own, removed at a normal exit.
fuzz_world& world() {
  static fuzz_world made = [] {
    fuzz_world w;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    w.base = fs::temp_directory_path() / ("qar-library-fuzz-" + std::to_string(now));
    fs::create_directories(w.base);
    w.archive = w.base / "a.qar";
    return w;
  }();
  static const bool registered = std::atexit(remove_world) == 0;
  (void)registered;
  return made;
}

std::vector<int> free_descriptors() {
  std::vector<int> probes;
  for (int k = 0; k < 8; ++k) probes.push_back(file_open_for_reading(world().archive.string().c_str()));
  for (const int probe : probes) {
    if (probe >= 0) file_close(probe);
  }
  return probes;
}

struct finding_check {
  uint32_t count;
  int64_t file_size;
};

int check_finding(void* context, const qar_finding* finding) {
  const finding_check& check = *static_cast<const finding_check*>(context);
  if (finding->entry >= static_cast<int64_t>(check.count)) fail("a finding names no entry");
  if (finding->kind == QAR_FINDING_REPEATED_NAME && finding->other_entry >= finding->entry) {
    fail("a repeated name names a later entry first");
  }
  if ((finding->kind == QAR_FINDING_GAP || finding->kind == QAR_FINDING_TRAILING_BYTES ||
       finding->kind == QAR_FINDING_TRAILER_NEWER) &&
      (finding->size <= 0 || finding->position < 0 ||
       finding->position + finding->size > check.file_size)) {
    fail("uncovered bytes outside the file");
  }
  if (std::strcmp(qar_finding_text(finding->kind), "unknown finding") == 0) fail("unknown kind");
  return 0;
}

// A source over the input's bytes that fails from its `fail_at`-th read on (never when 0), as a
// server that goes away or changes the archive would; it checks what the library asks of it.
struct played_source {
  const uint8_t* data;
  size_t size;
  int calls;
  int fail_at;
};

qar_result played_read(void* context, void* buffer, size_t size, int64_t position, int64_t limit,
                       size_t* read) {
  played_source& source = *static_cast<played_source*>(context);
  if (position < 0 || limit < position + static_cast<int64_t>(size) ||
      limit > static_cast<int64_t>(source.size)) {
    fail("a read asked past its own limit or the source's size");
  }
  *read = 0;
  if (++source.calls == source.fail_at || (source.fail_at > 0 && source.calls > source.fail_at)) {
    return QAR_ERROR_SOURCE;
  }
  const size_t left = source.size - static_cast<size_t>(position);
  *read = size < left ? size : left;
  std::memcpy(buffer, source.data + position, *read);
  return QAR_OK;
}

void played_failure(void* /*context*/, char* text, size_t size) {
  std::snprintf(text, size, "%s", "the source went away");
}

// The input as a source that holds, read from several threads at once.
qar_result steady_read(void* context, void* buffer, size_t size, int64_t position, int64_t limit,
                       size_t* read) {
  const played_source& source = *static_cast<const played_source*>(context);
  if (position < 0 || limit < position + static_cast<int64_t>(size) ||
      limit > static_cast<int64_t>(source.size)) {
    fail("a read asked past its own limit or the source's size");
  }
  const size_t left = source.size - static_cast<size_t>(position);
  *read = size < left ? size : left;
  std::memcpy(buffer, source.data + position, *read);
  return QAR_OK;
}

// Opens the input for a few of its names through its trailer's map, as an open on a server for
// them does: the handle holds only names asked for, in order, and reads each member whole
// within the file (a checksum's failure being an answer like any other).
void check_open_by_map(const uint8_t* data, size_t size, const std::vector<std::string>& names) {
  std::vector<qar_name> wanted;
  for (const std::string& name : names) wanted.push_back(qar_name{name.data(), name.size()});
  played_source source{data, size, 0, 0};
  const qar_reader reader{steady_read, played_failure, nullptr, &source,
                          static_cast<int64_t>(size)};
  const size_t tail = size < 65536 ? size : 65536;
  qar_archive* archive = nullptr;
  bool declined = true;
  const qar_result result = open_reader_by_map(&reader, data + size - tail, tail, wanted.data(),
                                               wanted.size(), &archive, &declined);
  if (result != QAR_OK || declined) {
    if (archive != nullptr) fail("a declined open by the map left a handle");
    return;
  }
  if (archive == nullptr || qar_is_partial(archive) != 1) fail("an open by the map gave no handle");
  std::string previous;
  for (uint32_t k = 0; k < qar_count(archive); ++k) {
    qar_entry entry;
    if (qar_get_entry(archive, k, &entry) != QAR_OK) fail("an entry of the handle is missing");
    const std::string name(entry.name, entry.name_length);
    bool asked = false;
    for (const std::string& n : names) asked = asked || n == name;
    if (!asked || (k > 0 && name <= previous)) fail("the handle holds a name not asked for");
    previous = name;
    std::vector<char> bytes(static_cast<size_t>(entry.length) + 1);
    size_t got = 0;
    qar_read(archive, k, 0, bytes.data(), static_cast<size_t>(entry.length), &got);
    if (got > static_cast<size_t>(entry.length)) fail("a read gave more than the member");
  }
  qar_close(archive);
}

void check_archive(const qar_archive* archive, const uint8_t* data, size_t size,
                   bool source_may_fail = false) {
  const uint32_t count = qar_count(archive);
  finding_check check{count, static_cast<int64_t>(size)};
  // (Verify reads the members' bytes where a trailer has their checksums: a source may fail it.)
  const qar_result verified = qar_verify(archive, check_finding, &check);
  if (verified == QAR_ERROR_SOURCE && source_may_fail) return;
  if (verified != QAR_OK) fail("verify failed");
  std::vector<char> buffer(4096);
  for (uint32_t k = 0; k < count; ++k) {
    qar_entry entry;
    if (qar_get_entry(archive, k, &entry) != QAR_OK) fail("an entry cannot be had");
    if (entry.offset < 0 || entry.length < 0) fail("a negative field was let through");
    // Data past the end of the file is kept, and marked.
    const bool cut = entry.length > 0 && entry.offset + entry.length > static_cast<int64_t>(size);
    if ((qar_is_cut(archive, k) != 0) != cut) fail("an entry is marked cut wrongly");
    uint32_t found = 0;
    if (qar_find(archive, entry.name, entry.name_length, &found) != QAR_OK || found > k) {
      fail("an entry's own name does not find it or an earlier one");
    }
    uint32_t first = 0;
    if (qar_first_with_name(archive, k, &first) != QAR_OK || first != found) {
      fail("the first of a name is not what a look-up finds");
    }
    qar_entry same;
    qar_get_entry(archive, found, &same);
    if (same.name_length != entry.name_length ||
        (entry.name_length > 0 && std::memcmp(same.name, entry.name, entry.name_length) != 0)) {
      fail("a look-up found another name");
    }
    // The member whole, in pieces, then once past its end; a cut one up to the file's end.
    uint64_t position = 0;
    qar_result result = QAR_OK;
    for (;;) {
      size_t read = 0;
      result = qar_read(archive, k, position, buffer.data(), buffer.size(), &read);
      if (result == QAR_ERROR_SOURCE && source_may_fail) {
        char text[64];
        qar_source_failure(archive, text, sizeof text);
        if (std::strcmp(text, "the source went away") != 0) fail("the source's text was lost");
        return;
      }
      // (A read whole whose bytes do not match a trailer's checksum still gives them.)
      const bool checked = result == QAR_ERROR_CHECKSUM || result == QAR_ERROR_DAMAGED_TRAILER;
      if (checked && (position != 0 || read != static_cast<size_t>(entry.length))) {
        fail("a check failed a read that was not of a whole member");
      }
      if (checked) result = QAR_OK;
      if (result != QAR_OK && result != QAR_ERROR_SHORT_FILE) fail("a read failed");
      if (read > 0 && std::memcmp(buffer.data(), data + entry.offset + position, read) != 0) {
        fail("a read gave other bytes");
      }
      position += read;
      if (result != QAR_OK || read < buffer.size()) break;
    }
    const uint64_t held = cut ? (static_cast<uint64_t>(entry.offset) < size ? size - entry.offset : 0)
                              : static_cast<uint64_t>(entry.length);
    if (position != held) fail("a member read other than what the file holds");
    if ((result == QAR_ERROR_SHORT_FILE) != cut) fail("a cut member was not told apart");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_world& w = world();
  {
    FILE* file = std::fopen(w.archive.string().c_str(), "wb");
    if (file == nullptr) fail("cannot write the input");
    if (size > 0) std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  const std::vector<int> before = free_descriptors();
  qar_archive* archive = nullptr;
  const qar_result by_path = qar_open_path(w.archive.string().c_str(), &archive, nullptr);
  if ((by_path == QAR_OK) != (archive != nullptr)) fail("the result and the handle disagree");
  if (archive != nullptr) check_archive(archive, data, size);
  const uint32_t count = archive != nullptr ? qar_count(archive) : 0;
  std::vector<std::string> some_names = {"not a member"};
  for (uint32_t k = 0; k < count; k += 1 + count / 4) {
    qar_entry entry;
    if (qar_get_entry(archive, k, &entry) == QAR_OK) some_names.emplace_back(entry.name, entry.name_length);
  }
  qar_close(archive);
  if (size > 0) check_open_by_map(data, size, some_names);

  const int descriptor = file_open_for_reading(w.archive.string().c_str());
  qar_archive* over = nullptr;
  const qar_result by_descriptor = qar_open_descriptor(descriptor, &over, nullptr);
  if (by_descriptor != by_path) fail("opening by path and by descriptor disagree");
  if (over != nullptr && qar_count(over) != count) fail("the two opens count differently");
  qar_close(over);
  file_close(descriptor);
  if (free_descriptors() != before) fail("a descriptor was left open");

  // Through a reader: the same as by path while the source holds; a failure of the source is
  // its own result, never other bytes.
  played_source source{data, size, 0, size > 0 ? data[size - 1] % 6 : 0};
  const qar_reader reader{played_read, played_failure, nullptr, &source,
                          static_cast<int64_t>(size)};
  qar_archive* played = nullptr;
  const qar_result by_reader = qar_open_reader(&reader, &played, nullptr);
  if (by_reader == QAR_ERROR_SOURCE) {
    if (played != nullptr || source.fail_at == 0) fail("a source failure that never was");
  } else {
    if (by_reader != by_path) fail("opening by path and through a reader disagree");
    if (played != nullptr) check_archive(played, data, size, true);
  }
  qar_close(played);
  return 0;
}

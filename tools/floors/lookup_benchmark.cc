// Times look-ups by name in an open archive (QAR_ARCHIVE names it), and reports the resident
// memory that opening it adds, and its names' bytes. Run by tools/benchmark.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lib/qar.h"

namespace {

const char* archive_path() {
  const char* const path = std::getenv("QAR_ARCHIVE");
  return path != nullptr ? path : "archive.qar";
}

void find_random_names(benchmark::State& state) {
  qar_archive* archive = nullptr;
  if (qar_open_path(archive_path(), &archive, nullptr) != QAR_OK || qar_count(archive) == 0) {
    state.SkipWithError("cannot open the archive");
    return;
  }
  // Names drawn once, so that the loop times the look-ups alone.
  std::mt19937 random(7);
  std::vector<std::string> names;
  for (int k = 0; k < 4096; ++k) {
    qar_entry entry;
    qar_get_entry(archive, random() % qar_count(archive), &entry);
    names.emplace_back(entry.name, entry.name_length);
  }
  size_t next = 0;
  for (auto _ : state) {
    const std::string& name = names[next++ & 4095];
    uint32_t index;
    benchmark::DoNotOptimize(qar_find(archive, name.data(), name.size(), &index));
  }
  state.counters["members"] = qar_count(archive);
  qar_close(archive);
}
BENCHMARK(find_random_names)->Iterations(1000000);

// Resident bytes of the process: the open index's blocks may be mapped on their own in huge
// pages, which the heap's own counts do not see.
size_t resident_bytes() {
  FILE* const statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  unsigned long resident = 0;
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%lu %lu", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void open_index(benchmark::State& state) {
  size_t held = 0;
  size_t names = 0;
  uint32_t count = 0;
  for (auto _ : state) {
    const size_t before = resident_bytes();
    qar_archive* archive = nullptr;
    if (qar_open_path(archive_path(), &archive, nullptr) != QAR_OK) {
      state.SkipWithError("cannot open the archive");
      return;
    }
    held = resident_bytes() - before;
    count = qar_count(archive);
    names = 0;
    for (uint32_t k = 0; k < count; ++k) {
      qar_entry entry;
      qar_get_entry(archive, k, &entry);
      names += entry.name_length;
    }
    qar_close(archive);
  }
  state.counters["held_bytes"] = static_cast<double>(held);
  state.counters["names_bytes"] = static_cast<double>(names);
  state.counters["members"] = count;
}
BENCHMARK(open_index)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

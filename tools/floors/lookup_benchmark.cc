// Times look-ups by name in an open archive (QAR_ARCHIVE names it), and reports what the open
// index costs per member besides the names' bytes. Run by tools/benchmark.
#include <benchmark/benchmark.h>
#include <malloc.h>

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

void open_index(benchmark::State& state) {
  double per_member = 0;
  uint32_t count = 0;
  for (auto _ : state) {
    // In use from the heap and in blocks mapped on their own.
    const auto in_use = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };
    const size_t before = in_use();
    qar_archive* archive = nullptr;
    if (qar_open_path(archive_path(), &archive, nullptr) != QAR_OK) {
      state.SkipWithError("cannot open the archive");
      return;
    }
    const size_t held = in_use() - before;
    count = qar_count(archive);
    size_t names = 0;
    for (uint32_t k = 0; k < count; ++k) {
      qar_entry entry;
      qar_get_entry(archive, k, &entry);
      names += entry.name_length;
    }
    per_member = count > 0 ? static_cast<double>(held - names) / count : 0;
    qar_close(archive);
  }
  state.counters["bytes_per_member_besides_names"] = per_member;
  state.counters["members"] = count;
}
BENCHMARK(open_index)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

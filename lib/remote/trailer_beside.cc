// The trailer of an archive on a server read on a thread of its own while the caller's first
// read of a member goes on: the check of that member then costs a request, not a round trip.
#include <pthread.h>

#include <cstdlib>

#include "lib/archive_checks.h"
#include "lib/archive_index.h"

namespace {

struct beside {
  pthread_t thread;
  const qar_archive* archive;
};

void* load_trailer(void* context) {
  const beside* const job = static_cast<const beside*>(context);
  qar_result result;
  loaded_checks(job->archive, &result);  // (a failure is met again by the check that needs it)
  return nullptr;
}

}  // namespace

void* start_trailer_beside(const qar_archive* archive) {
  if (archive->reader.read_at == nullptr || !checks_wanted(archive) || checks_loaded(archive)) {
    return nullptr;
  }
  beside* const job = static_cast<beside*>(std::malloc(sizeof(beside)));
  if (job == nullptr) return nullptr;
  job->archive = archive;
  if (pthread_create(&job->thread, nullptr, load_trailer, job) != 0) {
    std::free(job);
    return nullptr;
  }
  return job;
}

void end_trailer_beside(void* started) {
  if (started == nullptr) return;
  beside* const job = static_cast<beside*>(started);
  pthread_join(job->thread, nullptr);
  std::free(job);
}

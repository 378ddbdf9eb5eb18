// A build without libcurl: URLs are refused with a result of their own.
#include "lib/qar.h"

extern "C" {

qar_result qar_open_url(const char* /*url*/, const qar_url_options* /*options*/,
                        qar_archive** archive, qar_open_problem* problem, char* message,
                        size_t message_size) {
  if (archive != nullptr) *archive = nullptr;
  if (problem != nullptr) problem->entry = -1;
  if (message != nullptr && message_size > 0) message[0] = '\0';
  return QAR_ERROR_NOT_SUPPORTED;
}

}  // extern "C"

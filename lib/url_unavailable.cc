// A build without libcurl: URLs are refused with a result of their own.
#include "lib/qar.h"
#include "lib/url_put.h"

qar_result url_put_file(const char* /*url*/, const qar_url_options* /*options*/,
                        int /*descriptor*/, int64_t /*size*/, char* message, size_t room) {
  if (message != nullptr && room > 0) message[0] = '\0';
  return QAR_ERROR_NOT_SUPPORTED;
}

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

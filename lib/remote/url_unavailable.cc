// A build without libcurl: URLs are refused with a result of their own.
#include "lib/archive_checks.h"
#include "lib/archive_index.h"
#include "lib/qar.h"
#include "lib/remote/url_put.h"

qar_result url_put_file(const char* /*url*/, const qar_url_options* /*options*/,
                        int /*descriptor*/, int64_t /*size*/, char* message, size_t room) {
  if (message != nullptr && room > 0) message[0] = '\0';
  return QAR_ERROR_NOT_SUPPORTED;
}

qar_result url_delete(const char* /*url*/, const qar_url_options* /*options*/, char* message,
                      size_t room) {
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

qar_result qar_open_url_flags(const char* url, const qar_url_options* options, unsigned /*flags*/,
                              qar_archive** archive, qar_open_problem* problem, char* message,
                              size_t message_size) {
  return qar_open_url(url, options, archive, problem, message, message_size);
}

qar_result qar_open_url_known(const char* url, const qar_url_options* options,
                              unsigned /*flags*/, const void* /*head*/, size_t /*head_size*/,
                              int64_t /*size*/, const char* /*validator*/, qar_archive** archive,
                              qar_open_problem* problem, char* message, size_t message_size) {
  return qar_open_url(url, options, archive, problem, message, message_size);
}

qar_result qar_open_url_members(const char* url, const qar_url_options* options,
                                unsigned /*flags*/, const qar_name* /*names*/, size_t /*count*/,
                                qar_archive** archive, qar_open_problem* problem, char* message,
                                size_t message_size) {
  return qar_open_url(url, options, archive, problem, message, message_size);
}

qar_result qar_url_set_connections(qar_archive* /*archive*/, int /*connections*/) {
  return QAR_ERROR_INVALID_ARGUMENT;  // (no archive comes from a URL here)
}

qar_result qar_url_validator(const qar_archive* /*archive*/, char* text, size_t size) {
  if (text != nullptr && size > 0) text[0] = '\0';
  return QAR_ERROR_INVALID_ARGUMENT;
}

qar_result qar_list_url(const char* /*pattern*/, const qar_url_options* /*options*/,
                        unsigned /*flags*/, qar_listed_url /*each*/, void* /*context*/,
                        char* message, size_t message_size) {
  if (message != nullptr && message_size > 0) message[0] = '\0';
  return QAR_ERROR_NOT_SUPPORTED;
}

}  // extern "C"

qar_result read_pieces_unchecked(const qar_archive* archive, uint32_t index, uint64_t position,
                                 qar_piece_handler handler, void* context) {
  if (archive == nullptr || handler == nullptr || index >= qar_count(archive)) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  return read_pieces_in_turn(archive, index, position, handler, context);
}

qar_result read_members_unchecked(const qar_archive* archive, const uint32_t* indexes,
                                  size_t count, void* const* buffers, size_t* failed) {
  if (archive == nullptr || (count > 0 && (indexes == nullptr || buffers == nullptr))) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  return read_members_in_turn(archive, indexes, count, buffers, failed);
}

// (Readers here are the caller's: the trailer is read when the check needs it.)
void* start_trailer_beside(const qar_archive* /*archive*/) { return nullptr; }

void end_trailer_beside(void* /*started*/) {}

// (No archive comes from a server here: every open is whole.)
qar_result open_reader_by_map(const qar_reader* /*reader*/, const void* /*tail*/,
                              size_t /*tail_length*/, const qar_name* /*names*/,
                              size_t /*name_count*/, qar_archive** archive, bool* declined) {
  *archive = nullptr;
  *declined = true;
  return QAR_OK;
}

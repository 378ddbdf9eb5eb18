// What the qar command adds through the writer beyond its public face: a file whose size and
// identity its caller has just learnt (from a folder's listing), so that the writer need not ask
// the file again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/qar.h"
#include "platform/files.h"

// As qar_writer_add_path, for a regular file whose facts (size, identity, mode, time) the
// caller has.
qar_result writer_add_known_file(qar_writer* writer, const void* name, size_t name_length,
                                 const char* path, const file_facts& facts,
                                 qar_writer_problem* problem);

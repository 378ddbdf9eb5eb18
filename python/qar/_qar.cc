// qar._qar: the library's archives and writers as Python objects. Names go in and out as bytes
// (the Python side decodes them as the file system does); every read runs without the GIL, so
// that threads read one open archive in parallel. Failures become the exceptions of qar's
// family, OSError with errno, KeyError and MemoryError.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/qar.h"

namespace {

PyObject* error_type;          // qar.Error
PyObject* damaged_type;        // qar.DamagedArchiveError(qar.Error)
PyObject* source_type;         // qar.SourceError(qar.Error, OSError)
PyObject* write_error_type;    // qar.WriteError(qar.Error, ValueError)

bool is_damage(qar_result result) {
  switch (result) {
    case QAR_ERROR_TRUNCATED:
    case QAR_ERROR_BAD_COUNT:
    case QAR_ERROR_BAD_NAME_LENGTH:
    case QAR_ERROR_BAD_FIELD:
    case QAR_ERROR_MEMBER_OUTSIDE:
    case QAR_ERROR_SHORT_FILE:
    case QAR_ERROR_CHECKSUM:
    case QAR_ERROR_DAMAGED_TRAILER:
      return true;
    default:
      return false;
  }
}

// Raises `type` with `message` (taken) as its text and `entry` as its attribute `entry`.
PyObject* set_error(PyObject* type, PyObject* message, long long entry) {
  if (message == nullptr) return nullptr;
  PyObject* const raised = PyObject_CallOneArg(type, message);
  Py_DECREF(message);
  if (raised == nullptr) return nullptr;
  PyObject* const number = PyLong_FromLongLong(entry);
  if (number != nullptr && PyObject_SetAttrString(raised, "entry", number) == 0) {
    PyErr_SetObject(type, raised);
  }
  Py_XDECREF(number);
  Py_DECREF(raised);
  return nullptr;
}

// Raises the exception that fits `result`; `entry` names the entry concerned (-1 for none),
// `source_text` what the source said, `shown` (when not null) the archive, which the message
// starts with. Returns null for the caller to return.
PyObject* raise(qar_result result, int64_t entry, const char* source_text,
                PyObject* shown = nullptr) {
  const char* const text = qar_result_text(result);
  if (result == QAR_ERROR_SYSTEM) return PyErr_SetFromErrno(PyExc_OSError);
  if (result == QAR_ERROR_NO_MEMORY) return PyErr_NoMemory();
  if (result == QAR_ERROR_INVALID_ARGUMENT) {
    PyErr_SetString(PyExc_ValueError, text);
    return nullptr;
  }
  PyObject* type = error_type;
  if (is_damage(result)) type = damaged_type;
  if (result == QAR_ERROR_SOURCE) type = source_type;
  if ((result >= QAR_ERROR_BAD_NAME && result <= QAR_ERROR_SELF) ||
      result == QAR_ERROR_FOLDER_CLASH || result == QAR_ERROR_REPLACED) {
    type = write_error_type;
  }
  PyObject* message =
      result == QAR_ERROR_SOURCE && source_text != nullptr && source_text[0] != '\0'
          ? PyUnicode_FromString(source_text)
      : entry >= 0 ? PyUnicode_FromFormat("entry %lld: %s", static_cast<long long>(entry), text)
                   : PyUnicode_FromString(text);
  if (message != nullptr && shown != nullptr) {
    PyObject* const named = PyUnicode_FromFormat("%U: %U", shown, message);
    Py_DECREF(message);
    message = named;
  }
  return set_error(type, message, entry);
}

// As raise, for a read of member `index` of `archive`: bytes that do not match their checksum
// are named by the member's name, after the archive's.
PyObject* raise_read(const qar_archive* archive, qar_result result, uint32_t index,
                     const char* source_text, PyObject* shown) {
  qar_entry entry;
  if ((result != QAR_ERROR_CHECKSUM && result != QAR_ERROR_DAMAGED_TRAILER) ||
      qar_get_entry(archive, index, &entry) != QAR_OK) {
    return raise(result, index, source_text, shown);
  }
  PyObject* const name =
      PyUnicode_DecodeFSDefaultAndSize(entry.name, static_cast<Py_ssize_t>(entry.name_length));
  if (name == nullptr) return nullptr;
  PyObject* const message =
      shown != nullptr
          ? PyUnicode_FromFormat("%U: %U: %s", shown, name, qar_result_text(result))
          : PyUnicode_FromFormat("%U: %s", name, qar_result_text(result));
  Py_DECREF(name);
  return set_error(damaged_type, message, index);
}

// A Python object that owns one of the library's handles, released with `release` when the
// object goes, or by the object's close. A call uses the handle through a `handle_use`, which may
// let go of the GIL while it runs: a close meanwhile (from another thread) closes the object at
// once for every later call, and leaves the release to the last call under way, so that no
// call ever runs on a released handle. `users` and `closed` change only with the GIL held.
template <typename Handle, void (*release)(Handle*)>
struct handle_object {
  PyObject_HEAD Handle* handle;
  int users;
  bool closed;
  PyObject* shown;  // what messages call it (the archive's path or URL), or null

  static PyTypeObject* type;
  static const char* closed_text;

  static void dealloc(handle_object* self) {
    release(self->handle);
    Py_XDECREF(self->shown);
    PyTypeObject* const own_type = Py_TYPE(self);
    own_type->tp_free(reinterpret_cast<PyObject*>(self));
    Py_DECREF(own_type);
  }

  static void close(handle_object* self) {
    self->closed = true;
    if (self->users > 0) return;
    release(self->handle);
    self->handle = nullptr;
  }

  // Wraps `handle`, or releases it when no object can be made.
  static PyObject* wrap(Handle* handle) {
    handle_object* const made = PyObject_New(handle_object, type);
    if (made == nullptr) {
      release(handle);
      return nullptr;
    }
    made->handle = handle;
    made->users = 0;
    made->closed = false;
    made->shown = nullptr;
    return reinterpret_cast<PyObject*>(made);
  }
};

template <typename Handle, void (*release)(Handle*)>
PyTypeObject* handle_object<Handle, release>::type = nullptr;

// The handle of an object for the length of one call: null, with ValueError raised, when the
// object is closed.
template <typename Object>
struct handle_use {
  Object* object;
  decltype(Object::handle) handle;

  explicit handle_use(Object* used) : object(used), handle(nullptr) {
    if (object->closed || object->handle == nullptr) {
      PyErr_SetString(PyExc_ValueError, Object::closed_text);
      return;
    }
    handle = object->handle;
    ++object->users;
  }
  ~handle_use() {
    if (handle == nullptr) return;
    if (--object->users == 0 && object->closed) Object::close(object);
  }
  handle_use(const handle_use&) = delete;
  handle_use& operator=(const handle_use&) = delete;
};

// Takes the one argument, a path: `given` as passed (for messages) and `path` as the file system
// encodes it (the caller releases it).
bool take_path(PyObject* arguments, PyObject** given, PyObject** path) {
  return PyArg_ParseTuple(arguments, "O", given) && PyUnicode_FSConverter(*given, path);
}

// Raises OSError with errno, naming the path as it was given; releases `path`.
PyObject* raise_for_path(PyObject* given, PyObject* path) {
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, given);
  Py_DECREF(path);
  return nullptr;
}

// ---- archives ----

using archive_object = handle_object<qar_archive, qar_close>;
template <>
const char* archive_object::closed_text = "I/O operation on closed archive";
using archive_use = handle_use<archive_object>;

PyObject* wrap(qar_archive* archive) { return archive_object::wrap(archive); }

// open_path(path: bytes) / open_fd(fd: int) / open_url(url: str, ca_file, timeout)
PyObject* open_path(PyObject*, PyObject* arguments) {
  PyObject* given = nullptr;
  PyObject* path = nullptr;
  if (!take_path(arguments, &given, &path)) return nullptr;
  qar_archive* archive = nullptr;
  qar_open_problem problem;
  qar_result result;
  Py_BEGIN_ALLOW_THREADS result = qar_open_path(PyBytes_AS_STRING(path), &archive, &problem);
  Py_END_ALLOW_THREADS
  if (result != QAR_OK) {
    if (result == QAR_ERROR_SYSTEM) return raise_for_path(given, path);
    Py_DECREF(path);
    return raise(result, problem.entry, nullptr);
  }
  Py_DECREF(path);
  return wrap(archive);
}

PyObject* open_fd(PyObject*, PyObject* arguments) {
  int descriptor = -1;
  if (!PyArg_ParseTuple(arguments, "i", &descriptor)) return nullptr;
  qar_archive* archive = nullptr;
  qar_open_problem problem;
  qar_result result;
  Py_BEGIN_ALLOW_THREADS result = qar_open_descriptor(descriptor, &archive, &problem);
  Py_END_ALLOW_THREADS
  if (result != QAR_OK) return raise(result, problem.entry, nullptr);
  return wrap(archive);
}

// What the calls on URLs share: (url, ca_file=None, timeout=0, anonymous=False) first. The
// caller releases `ca_bytes`.
struct url_call {
  const char* url = nullptr;
  qar_url_options options{};
  unsigned flags = 0;
  PyObject* ca_bytes = nullptr;
  ~url_call() { Py_XDECREF(ca_bytes); }
};

bool take_url_call(const char* url, PyObject* ca_file, double timeout, int anonymous,
                   url_call* call) {
  call->url = url;
  if (ca_file != Py_None && !PyUnicode_FSConverter(ca_file, &call->ca_bytes)) return false;
  call->options.ca_file = call->ca_bytes != nullptr ? PyBytes_AS_STRING(call->ca_bytes) : nullptr;
  call->options.connect_timeout_ms = call->options.stall_timeout_ms =
      timeout > 0 ? static_cast<int64_t>(timeout * 1000 + 0.5) : 0;
  call->flags = anonymous ? QAR_URL_NO_SIGN : 0;
  return true;
}

// Takes the arguments (url, ca_file=None, timeout=0, anonymous=False).
bool take_url_arguments(PyObject* arguments, url_call* call) {
  const char* url = nullptr;
  PyObject* ca_file = Py_None;
  double timeout = 0;
  int anonymous = 0;
  return PyArg_ParseTuple(arguments, "s|Odp", &url, &ca_file, &timeout, &anonymous) &&
         take_url_call(url, ca_file, timeout, anonymous, call);
}

PyObject* open_url(PyObject*, PyObject* arguments) {
  url_call call;
  if (!take_url_arguments(arguments, &call)) return nullptr;
  const char* const url = call.url;
  qar_archive* archive = nullptr;
  qar_open_problem problem;
  char message[1024];
  qar_result result;
  Py_BEGIN_ALLOW_THREADS result = qar_open_url_flags(url, &call.options, call.flags, &archive,
                                                     &problem, message, sizeof message);
  Py_END_ALLOW_THREADS
  if (result != QAR_OK) return raise(result, problem.entry, message);
  return wrap(archive);
}

// open_url_known(url, ca_file, timeout, anonymous, head: bytes, size: int, validator: str): an
// archive opened before, opened again from what it was without a request.
PyObject* open_url_known(PyObject*, PyObject* arguments) {
  const char* url = nullptr;
  PyObject* ca_file = Py_None;
  double timeout = 0;
  int anonymous = 0;
  Py_buffer head;
  long long size = 0;
  const char* validator = nullptr;
  url_call call;
  if (!PyArg_ParseTuple(arguments, "sOdpy*Ls", &url, &ca_file, &timeout, &anonymous, &head, &size,
                        &validator)) {
    return nullptr;
  }
  if (!take_url_call(url, ca_file, timeout, anonymous, &call)) {
    PyBuffer_Release(&head);
    return nullptr;
  }
  qar_archive* archive = nullptr;
  qar_open_problem problem;
  char message[1024];
  qar_result result;
  Py_BEGIN_ALLOW_THREADS result = qar_open_url_known(
      url, &call.options, call.flags, head.buf, static_cast<size_t>(head.len), size, validator,
      &archive, &problem, message, sizeof message);
  Py_END_ALLOW_THREADS
  PyBuffer_Release(&head);
  if (result != QAR_OK) return raise(result, problem.entry, message);
  return wrap(archive);
}

qar_result add_listed(void* context, const char* url, int64_t size) {
  PyObject* const found = static_cast<PyObject*>(context);
  PyGILState_STATE state = PyGILState_Ensure();
  PyObject* const item = Py_BuildValue("(sL)", url, static_cast<long long>(size));
  const bool added = item != nullptr && PyList_Append(found, item) == 0;
  Py_XDECREF(item);
  PyGILState_Release(state);
  return added ? QAR_OK : QAR_ERROR_NO_MEMORY;
}

// list_url(pattern, ca_file, timeout, anonymous) -> [(url, size)]: the archives an object
// store lists under a prefix or for a pattern, in key order.
PyObject* list_url(PyObject*, PyObject* arguments) {
  url_call call;
  if (!take_url_arguments(arguments, &call)) return nullptr;
  const char* const pattern = call.url;
  PyObject* const found = PyList_New(0);
  if (found == nullptr) return nullptr;
  char message[1024];
  qar_result result;
  Py_BEGIN_ALLOW_THREADS result = qar_list_url(pattern, &call.options, call.flags, add_listed,
                                               found, message, sizeof message);
  Py_END_ALLOW_THREADS
  if (result != QAR_OK) {
    Py_DECREF(found);
    if (PyErr_Occurred()) return nullptr;
    return raise(result, -1, message);
  }
  return found;
}

PyObject* archive_close(archive_object* self, PyObject*) {
  archive_object::close(self);
  Py_RETURN_NONE;
}

PyObject* archive_count(archive_object* self, PyObject*) {
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) return nullptr;
  return PyLong_FromUnsignedLong(qar_count(archive));
}

// The names as bytes, in name order, each the member of its name once (later equal names left
// out), with their entry numbers: ([names], [entries]).
PyObject* archive_members(archive_object* self, PyObject*) {
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) return nullptr;
  const uint32_t count = qar_count(archive);
  PyObject* const names = PyList_New(0);
  PyObject* const entries = PyList_New(0);
  if (names == nullptr || entries == nullptr) {
    Py_XDECREF(names);
    Py_XDECREF(entries);
    return nullptr;
  }
  for (uint32_t rank = 0; rank < count; ++rank) {
    uint32_t index = 0;
    uint32_t first = 0;
    qar_name_order(archive, rank, &index);
    qar_first_with_name(archive, index, &first);
    if (first != index) continue;
    qar_entry entry;
    qar_get_entry(archive, index, &entry);
    PyObject* const name =
        PyBytes_FromStringAndSize(entry.name, static_cast<Py_ssize_t>(entry.name_length));
    PyObject* const number = PyLong_FromUnsignedLong(index);
    if (name == nullptr || number == nullptr || PyList_Append(names, name) != 0 ||
        PyList_Append(entries, number) != 0) {
      Py_XDECREF(name);
      Py_XDECREF(number);
      Py_DECREF(names);
      Py_DECREF(entries);
      return nullptr;
    }
    Py_DECREF(name);
    Py_DECREF(number);
  }
  PyObject* const both = PyTuple_Pack(2, names, entries);
  Py_DECREF(names);
  Py_DECREF(entries);
  return both;
}

// find(name: bytes) -> entry number or -1
PyObject* archive_find(archive_object* self, PyObject* arguments) {
  const char* name = nullptr;
  Py_ssize_t length = 0;
  if (!PyArg_ParseTuple(arguments, "y#", &name, &length)) return nullptr;
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) return nullptr;
  uint32_t index = 0;
  if (qar_find(archive, name, static_cast<size_t>(length), &index) != QAR_OK) {
    return PyLong_FromLong(-1);
  }
  return PyLong_FromUnsignedLong(index);
}

// entry(index) -> (name: bytes, offset, length, cut)
PyObject* archive_entry(archive_object* self, PyObject* arguments) {
  unsigned int index = 0;
  if (!PyArg_ParseTuple(arguments, "I", &index)) return nullptr;
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) return nullptr;
  qar_entry entry;
  const qar_result result = qar_get_entry(archive, index, &entry);
  if (result != QAR_OK) return raise(result, -1, nullptr, self->shown);
  return Py_BuildValue("(y#LLO)", entry.name, static_cast<Py_ssize_t>(entry.name_length),
                       static_cast<long long>(entry.offset), static_cast<long long>(entry.length),
                       qar_is_cut(archive, index) ? Py_True : Py_False);
}

qar_result read_into(qar_archive* archive, uint32_t index, uint64_t position, char* into,
                     size_t size, size_t* got, char* failure, size_t failure_size) {
  qar_result result;
  Py_BEGIN_ALLOW_THREADS result = qar_read(archive, index, position, into, size, got);
  if (result == QAR_ERROR_SOURCE) qar_source_failure(archive, failure, failure_size);
  Py_END_ALLOW_THREADS
  return result;
}

// A whole member as bytes (null with the exception set).
PyObject* archive_read_one(qar_archive* archive, uint32_t index, size_t length, PyObject* shown) {
  PyObject* const bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
  if (bytes == nullptr) return nullptr;
  size_t got = 0;
  char failure[1024] = "";
  const qar_result result = read_into(archive, index, 0, PyBytes_AS_STRING(bytes), length, &got,
                                      failure, sizeof failure);
  if (result != QAR_OK) {
    Py_DECREF(bytes);
    return raise_read(archive, result, index, failure, shown);
  }
  return bytes;
}

// read_name(name: str | bytes) -> bytes: the member of that name whole; KeyError when none.
// (One call for the common read: the name encoded, found and read here.)
PyObject* archive_read_name(archive_object* self, PyObject* name) {
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) return nullptr;
  PyObject* encoded = nullptr;
  if (PyBytes_Check(name)) {
    Py_INCREF(name);
    encoded = name;
  } else if (PyUnicode_Check(name)) {
    encoded = PyUnicode_EncodeFSDefault(name);
    if (encoded == nullptr) return nullptr;
  } else {
    PyErr_Format(PyExc_TypeError, "a member name is str or bytes, not %s", Py_TYPE(name)->tp_name);
    return nullptr;
  }
  uint32_t index = 0;
  const qar_result found = qar_find(archive, PyBytes_AS_STRING(encoded),
                                    static_cast<size_t>(PyBytes_GET_SIZE(encoded)), &index);
  Py_DECREF(encoded);
  if (found != QAR_OK) {
    PyErr_SetObject(PyExc_KeyError, name);
    return nullptr;
  }
  qar_entry entry;
  qar_get_entry(archive, index, &entry);
  return archive_read_one(archive, index, static_cast<size_t>(entry.length), self->shown);
}

// read(index, position=0, size=-1) -> bytes: up to `size` bytes (all to the end with -1)
PyObject* archive_read(archive_object* self, PyObject* arguments) {
  unsigned int index = 0;
  unsigned long long position = 0;
  long long size = -1;
  if (!PyArg_ParseTuple(arguments, "I|KL", &index, &position, &size)) return nullptr;
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) return nullptr;
  qar_entry entry;
  const qar_result found = qar_get_entry(archive, index, &entry);
  if (found != QAR_OK) return raise(found, -1, nullptr, self->shown);
  const uint64_t length = static_cast<uint64_t>(entry.length);
  const uint64_t left = position < length ? length - position : 0;
  const uint64_t wanted = size < 0 || static_cast<uint64_t>(size) > left ? left : size;
  PyObject* const bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(wanted));
  if (bytes == nullptr) return nullptr;
  size_t got = 0;
  char failure[1024] = "";
  const qar_result result = read_into(archive, index, position, PyBytes_AS_STRING(bytes),
                                      static_cast<size_t>(wanted), &got, failure, sizeof failure);
  if (result != QAR_OK) {
    Py_DECREF(bytes);
    return raise_read(archive, result, index, failure, self->shown);
  }
  return bytes;
}

// readinto(index, position, buffer) -> count: straight into the caller's writable buffer
PyObject* archive_readinto(archive_object* self, PyObject* arguments) {
  unsigned int index = 0;
  unsigned long long position = 0;
  Py_buffer buffer;
  if (!PyArg_ParseTuple(arguments, "IKw*", &index, &position, &buffer)) return nullptr;
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) {
    PyBuffer_Release(&buffer);
    return nullptr;
  }
  size_t got = 0;
  char failure[1024] = "";
  const qar_result result =
      read_into(archive, index, position, static_cast<char*>(buffer.buf),
                static_cast<size_t>(buffer.len), &got, failure, sizeof failure);
  PyBuffer_Release(&buffer);
  if (result != QAR_OK) return raise_read(archive, result, index, failure, self->shown);
  return PyLong_FromSize_t(got);
}

// read_run(rank, count) -> ([names], [datas], next rank): up to `count` members from place `rank`
// of the name order (each the member of its name), read through a window of up to 1 MiB, so that
// members lying side by side cost one read between them.
PyObject* archive_read_run(archive_object* self, PyObject* arguments) {
  unsigned int rank = 0;
  unsigned int wanted = 0;
  if (!PyArg_ParseTuple(arguments, "II", &rank, &wanted)) return nullptr;
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) return nullptr;
  constexpr size_t window_size = 1 << 20;
  char* const window = static_cast<char*>(PyMem_RawMalloc(window_size));
  PyObject* const names = PyList_New(0);
  PyObject* const datas = PyList_New(0);
  PyObject* result = nullptr;
  if (window == nullptr || names == nullptr || datas == nullptr) {
    if (window == nullptr) PyErr_NoMemory();
    goto done;
  }
  {
    int64_t window_start = 0;
    size_t window_length = 0;
    const uint32_t count = qar_count(archive);
    uint32_t taken = 0;
    for (; rank < count && taken < wanted; ++rank) {
      uint32_t index = 0;
      uint32_t first = 0;
      qar_name_order(archive, rank, &index);
      qar_first_with_name(archive, index, &first);
      if (first != index) continue;
      qar_entry entry;
      qar_get_entry(archive, index, &entry);
      if (qar_is_cut(archive, index)) {
        raise(QAR_ERROR_SHORT_FILE, index, nullptr, self->shown);
        goto done;
      }
      const size_t length = static_cast<size_t>(entry.length);
      PyObject* data = nullptr;
      if (length > window_size) {
        data = archive_read_one(archive, index, length, self->shown);
      } else {
        if (entry.offset < window_start ||
            entry.offset + entry.length > window_start + static_cast<int64_t>(window_length)) {
          qar_result read;
          char failure[1024] = "";
          Py_BEGIN_ALLOW_THREADS read =
              qar_read_archive(archive, entry.offset, window, window_size, &window_length);
          if (read == QAR_ERROR_SOURCE) qar_source_failure(archive, failure, sizeof failure);
          Py_END_ALLOW_THREADS
          window_start = entry.offset;
          if (read == QAR_OK && window_length < length) read = QAR_ERROR_SHORT_FILE;
          if (read != QAR_OK) {
            raise(read, index, failure, self->shown);
            goto done;
          }
        }
        data = PyBytes_FromStringAndSize(window + (entry.offset - window_start),
                                         static_cast<Py_ssize_t>(length));
      }
      PyObject* const name =
          PyBytes_FromStringAndSize(entry.name, static_cast<Py_ssize_t>(entry.name_length));
      const bool added = data != nullptr && name != nullptr && PyList_Append(names, name) == 0 &&
                         PyList_Append(datas, data) == 0;
      Py_XDECREF(name);
      Py_XDECREF(data);
      if (!added) goto done;
      ++taken;
    }
    result = Py_BuildValue("(OOI)", names, datas, rank);
  }
done:
  PyMem_RawFree(window);
  Py_XDECREF(names);
  Py_XDECREF(datas);
  return result;
}

int collect_finding(void* context, const qar_finding* finding) {
  PyObject* const list = static_cast<PyObject*>(context);
  PyGILState_STATE state = PyGILState_Ensure();
  PyObject* const item = Py_BuildValue(
      "(sLLLL)", qar_finding_text(finding->kind), static_cast<long long>(finding->entry),
      static_cast<long long>(finding->other_entry), static_cast<long long>(finding->position),
      static_cast<long long>(finding->size));
  const int appended = item != nullptr ? PyList_Append(list, item) : -1;
  Py_XDECREF(item);
  PyGILState_Release(state);
  return appended != 0;
}

// verify() -> [(kind text, entry, other entry, position, size)]
PyObject* archive_verify(archive_object* self, PyObject*) {
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) return nullptr;
  PyObject* const findings = PyList_New(0);
  if (findings == nullptr) return nullptr;
  qar_result result;
  Py_BEGIN_ALLOW_THREADS result = qar_verify(archive, collect_finding, findings);
  Py_END_ALLOW_THREADS
  if (PyErr_Occurred()) {
    Py_DECREF(findings);
    return nullptr;
  }
  if (result != QAR_OK) {
    Py_DECREF(findings);
    return raise(result, -1, nullptr, self->shown);
  }
  return findings;
}

// name(shown: str): what messages call the archive.
PyObject* archive_name(archive_object* self, PyObject* shown) {
  Py_INCREF(shown);
  Py_XSETREF(self->shown, PyObject_Str(shown));
  Py_DECREF(shown);
  if (self->shown == nullptr) return nullptr;
  Py_RETURN_NONE;
}

PyObject* archive_size(archive_object* self, PyObject*) {
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) return nullptr;
  return PyLong_FromLongLong(qar_file_size(archive));
}

// url_state() -> (head: bytes, validator: str): what open_url_known opens the archive again
// from: its count and index as they stand in the file, and the validator of the reply that
// opened it. ValueError for an archive not opened from a URL.
PyObject* archive_url_state(archive_object* self, PyObject*) {
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) return nullptr;
  char validator[320];
  if (qar_url_validator(archive, validator, sizeof validator) != QAR_OK) {
    PyErr_SetString(PyExc_ValueError, "the archive was not opened from a URL that has a validator");
    return nullptr;
  }
  const int64_t head_size = qar_data_start(archive);
  PyObject* const head = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(head_size));
  if (head == nullptr) return nullptr;
  unsigned char* at = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(head));
  auto put = [&at](int64_t value) {
    const uint32_t bits = static_cast<uint32_t>(value);
    for (int k = 0; k < 4; ++k) *at++ = static_cast<unsigned char>(bits >> (8 * k));
  };
  const uint32_t count = qar_count(archive);
  put(count);
  for (uint32_t k = 0; k < count; ++k) {
    qar_entry entry;
    qar_get_entry(archive, k, &entry);
    put(static_cast<int64_t>(entry.name_length));
    std::memcpy(at, entry.name, entry.name_length);
    at += entry.name_length;
    put(entry.offset);
    put(entry.length);
  }
  return Py_BuildValue("(Ns)", head, validator);
}

// read_many(indexes) -> list of bytes: the members whole, in the order asked, read side by side
// (many requests in flight, neighbours as one range) without the GIL.
PyObject* archive_read_many(archive_object* self, PyObject* argument) {
  PyObject* const sequence = PySequence_Fast(argument, "read_many takes a sequence of entries");
  if (sequence == nullptr) return nullptr;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence);
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  uint32_t* const indexes = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * (count + 1)));
  void** const buffers = static_cast<void**>(std::malloc(sizeof(void*) * (count + 1)));
  PyObject* const list = archive != nullptr ? PyList_New(count) : nullptr;
  bool ready = list != nullptr && indexes != nullptr && buffers != nullptr;
  if (list != nullptr && !ready) PyErr_NoMemory();
  for (Py_ssize_t k = 0; ready && k < count; ++k) {
    const unsigned long index = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(sequence, k));
    qar_entry entry;
    if (PyErr_Occurred() != nullptr) {
      ready = false;
    } else if (index > UINT32_MAX ||
               qar_get_entry(archive, static_cast<uint32_t>(index), &entry) != QAR_OK) {
      raise(QAR_ERROR_INVALID_ARGUMENT, -1, nullptr, self->shown);
      ready = false;
    } else {
      PyObject* const bytes = PyBytes_FromStringAndSize(nullptr, entry.length);
      ready = bytes != nullptr;
      if (ready) {
        PyList_SET_ITEM(list, k, bytes);
        indexes[k] = static_cast<uint32_t>(index);
        buffers[k] = PyBytes_AS_STRING(bytes);
      }
    }
  }
  PyObject* answer = nullptr;
  if (ready) {
    qar_result result;
    size_t failed = 0;
    char failure[1024] = "";
    Py_BEGIN_ALLOW_THREADS result = qar_read_members(archive, indexes, static_cast<size_t>(count),
                                                     buffers, &failed);
    if (result == QAR_ERROR_SOURCE) qar_source_failure(archive, failure, sizeof failure);
    Py_END_ALLOW_THREADS
    if (result == QAR_OK) {
      answer = list;
      Py_INCREF(answer);
    } else {
      raise_read(archive, result, indexes[failed], failure, self->shown);
    }
  }
  Py_XDECREF(list);
  std::free(indexes);
  std::free(buffers);
  Py_DECREF(sequence);
  return answer;
}

// set_checks(on): whether whole reads are checked against the trailer's checksums.
PyObject* archive_set_checks(archive_object* self, PyObject* argument) {
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) return nullptr;
  const int on = PyObject_IsTrue(argument);
  if (on < 0) return nullptr;
  qar_set_checks(archive, on);
  Py_RETURN_NONE;
}

// trailer() -> (kind, index_matches, folder_count, position, size, reason): kind 0 none,
// 1 found, 2 of a later version, 3 damaged.
PyObject* archive_trailer(archive_object* self, PyObject*) {
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) return nullptr;
  qar_trailer_info info;
  qar_result result;
  Py_BEGIN_ALLOW_THREADS result = qar_trailer(archive, &info);
  Py_END_ALLOW_THREADS
  if (result != QAR_OK) return raise(result, -1, nullptr, self->shown);
  return Py_BuildValue("(iOILLs)", static_cast<int>(info.kind),
                       info.index_matches ? Py_True : Py_False, info.folder_count,
                       static_cast<long long>(info.position), static_cast<long long>(info.size),
                       info.reason);
}

// attributes(index) -> (checksum or None, mode, seconds, nanoseconds): mode 0 when none is
// recorded.
PyObject* archive_attributes(archive_object* self, PyObject* arguments) {
  unsigned int index = 0;
  if (!PyArg_ParseTuple(arguments, "I", &index)) return nullptr;
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) return nullptr;
  qar_attributes attributes;
  qar_result result;
  Py_BEGIN_ALLOW_THREADS result = qar_get_attributes(archive, index, &attributes);
  Py_END_ALLOW_THREADS
  if (result != QAR_OK) return raise(result, -1, nullptr, self->shown);
  PyObject* const checksum = attributes.has_checksum
                                 ? PyLong_FromUnsignedLong(attributes.checksum)
                                 : (Py_INCREF(Py_None), Py_None);
  if (checksum == nullptr) return nullptr;
  return Py_BuildValue("(NILI)", checksum, attributes.mode,
                       static_cast<long long>(attributes.seconds), attributes.nanoseconds);
}

// folders() -> [(name: bytes, mode, seconds, nanoseconds)] in name order.
PyObject* archive_folders(archive_object* self, PyObject*) {
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) return nullptr;
  qar_trailer_info info;
  qar_result result;
  Py_BEGIN_ALLOW_THREADS result = qar_trailer(archive, &info);
  Py_END_ALLOW_THREADS
  if (result != QAR_OK) return raise(result, -1, nullptr, self->shown);
  PyObject* const list = PyList_New(0);
  for (uint32_t f = 0; list != nullptr && f < info.folder_count; ++f) {
    qar_folder folder;
    if (qar_get_folder(archive, f, &folder) != QAR_OK) continue;
    PyObject* const item =
        Py_BuildValue("(y#ILI)", folder.name, static_cast<Py_ssize_t>(folder.name_length),
                      folder.mode, static_cast<long long>(folder.seconds), folder.nanoseconds);
    if (item == nullptr || PyList_Append(list, item) != 0) {
      Py_XDECREF(item);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(item);
  }
  return list;
}

// set_connections(n): how many connections a large read of an archive opened from a URL uses
// side by side (1 to 16). ValueError for another number or an archive not opened from a URL.
PyObject* archive_set_connections(archive_object* self, PyObject* argument) {
  const archive_use use(self);
  qar_archive* const archive = use.handle;
  if (archive == nullptr) return nullptr;
  const long connections = PyLong_AsLong(argument);
  if (connections == -1 && PyErr_Occurred() != nullptr) return nullptr;
  if (connections < 1 || connections > 16 ||
      qar_url_set_connections(archive, static_cast<int>(connections)) != QAR_OK) {
    PyErr_SetString(PyExc_ValueError, "connections takes a number from 1 to 16, for an archive "
                                      "opened from a URL");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef archive_methods[] = {
    {"set_connections", reinterpret_cast<PyCFunction>(archive_set_connections), METH_O, nullptr},
    {"set_checks", reinterpret_cast<PyCFunction>(archive_set_checks), METH_O, nullptr},
    {"trailer", reinterpret_cast<PyCFunction>(archive_trailer), METH_NOARGS, nullptr},
    {"attributes", reinterpret_cast<PyCFunction>(archive_attributes), METH_VARARGS, nullptr},
    {"folders", reinterpret_cast<PyCFunction>(archive_folders), METH_NOARGS, nullptr},
    {"read_many", reinterpret_cast<PyCFunction>(archive_read_many), METH_O, nullptr},
    {"url_state", reinterpret_cast<PyCFunction>(archive_url_state), METH_NOARGS, nullptr},
    {"close", reinterpret_cast<PyCFunction>(archive_close), METH_NOARGS, nullptr},
    {"count", reinterpret_cast<PyCFunction>(archive_count), METH_NOARGS, nullptr},
    {"members", reinterpret_cast<PyCFunction>(archive_members), METH_NOARGS, nullptr},
    {"find", reinterpret_cast<PyCFunction>(archive_find), METH_VARARGS, nullptr},
    {"entry", reinterpret_cast<PyCFunction>(archive_entry), METH_VARARGS, nullptr},
    {"read", reinterpret_cast<PyCFunction>(archive_read), METH_VARARGS, nullptr},
    {"readinto", reinterpret_cast<PyCFunction>(archive_readinto), METH_VARARGS, nullptr},
    {"verify", reinterpret_cast<PyCFunction>(archive_verify), METH_NOARGS, nullptr},
    {"read_run", reinterpret_cast<PyCFunction>(archive_read_run), METH_VARARGS, nullptr},
    {"read_name", reinterpret_cast<PyCFunction>(archive_read_name), METH_O, nullptr},
    {"size", reinterpret_cast<PyCFunction>(archive_size), METH_NOARGS, nullptr},
    {"name", reinterpret_cast<PyCFunction>(archive_name), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// ---- writers ----

using writer_object = handle_object<qar_writer, qar_writer_close>;
template <>
const char* writer_object::closed_text = "I/O operation on closed archive writer";
using writer_use = handle_use<writer_object>;

PyObject* wrap_writer(qar_writer* writer) { return writer_object::wrap(writer); }

PyObject* create_path(PyObject*, PyObject* arguments) {
  PyObject* given = nullptr;
  PyObject* path = nullptr;
  if (!take_path(arguments, &given, &path)) return nullptr;
  qar_writer* writer = nullptr;
  const qar_result result = qar_writer_create_path(PyBytes_AS_STRING(path), &writer);
  if (result == QAR_ERROR_SYSTEM) return raise_for_path(given, path);
  Py_DECREF(path);
  if (result != QAR_OK) return raise(result, -1, nullptr);
  return wrap_writer(writer);
}

// create_url(url): a writer whose archive is put at an s3:// object at the finish.
PyObject* create_url(PyObject*, PyObject* arguments) {
  const char* url = nullptr;
  if (!PyArg_ParseTuple(arguments, "s", &url)) return nullptr;
  qar_writer* writer = nullptr;
  const qar_result result = qar_writer_create_url(url, nullptr, &writer);
  if (result != QAR_OK) return raise(result, -1, nullptr);
  return wrap_writer(writer);
}

PyObject* create_fd(PyObject*, PyObject* arguments) {
  int descriptor = -1;
  if (!PyArg_ParseTuple(arguments, "i", &descriptor)) return nullptr;
  qar_writer* writer = nullptr;
  const qar_result result = qar_writer_create_descriptor(descriptor, &writer);
  if (result != QAR_OK) return raise(result, -1, nullptr);
  return wrap_writer(writer);
}

// A writer's failure about a member: its name in the message, the member's that the writer names
// or else `added`'s (the name being added, `added_length` bytes; null at the finish).
PyObject* raise_member(qar_writer* writer, qar_result result, const qar_writer_problem& problem,
                       const char* added = nullptr, size_t added_length = 0) {
  const char* name = added;
  size_t length = added_length;
  if (result == QAR_ERROR_FOLDER_CLASH && added != nullptr) {
    // "'a/b': a file where a folder is needed ('a')": the name added, and the one it meets.
    const char* met = nullptr;
    size_t met_length = 0;
    qar_writer_member_name(writer, problem.member, &met, &met_length);
    PyObject* const shown = PyUnicode_DecodeFSDefaultAndSize(added, static_cast<Py_ssize_t>(added_length));
    PyObject* const other =
        PyUnicode_DecodeFSDefaultAndSize(met, static_cast<Py_ssize_t>(met_length));
    PyObject* const message =
        shown != nullptr && other != nullptr
            ? PyUnicode_FromFormat("%R: %s (%R)", shown, qar_result_text(result), other)
            : nullptr;
    Py_XDECREF(shown);
    Py_XDECREF(other);
    return set_error(write_error_type, message, problem.member);
  }
  if (problem.member >= 0) qar_writer_member_name(writer, problem.member, &name, &length);
  if (result != QAR_ERROR_SYSTEM && result != QAR_ERROR_NO_MEMORY && name != nullptr) {
    PyObject* const shown = PyUnicode_DecodeFSDefaultAndSize(name, static_cast<Py_ssize_t>(length));
    if (shown == nullptr) return nullptr;
    PyObject* const message = PyUnicode_FromFormat("%R: %s", shown, qar_result_text(result));
    Py_DECREF(shown);
    return set_error(write_error_type, message, problem.member);
  }
  return raise(result, -1, nullptr);
}

// add_path(name: bytes, path)
PyObject* writer_add_path(writer_object* self, PyObject* arguments) {
  const char* name = nullptr;
  Py_ssize_t length = 0;
  PyObject* given = nullptr;
  PyObject* path = nullptr;
  if (!PyArg_ParseTuple(arguments, "y#O", &name, &length, &given) ||
      !PyUnicode_FSConverter(given, &path)) {
    return nullptr;
  }
  const writer_use use(self);
  qar_writer* const writer = use.handle;
  if (writer == nullptr) {
    Py_DECREF(path);
    return nullptr;
  }
  qar_writer_problem problem;
  const qar_result result = qar_writer_add_path(writer, name, static_cast<size_t>(length),
                                                PyBytes_AS_STRING(path), &problem);
  if (result == QAR_ERROR_SYSTEM) return raise_for_path(given, path);
  Py_DECREF(path);
  if (result != QAR_OK) return raise_member(writer, result, problem, name, static_cast<size_t>(length));
  Py_RETURN_NONE;
}

// add_bytes(name: bytes, data: bytes-like)
PyObject* writer_add_bytes(writer_object* self, PyObject* arguments) {
  const char* name = nullptr;
  Py_ssize_t length = 0;
  Py_buffer data;
  if (!PyArg_ParseTuple(arguments, "y#y*", &name, &length, &data)) return nullptr;
  const writer_use use(self);
  qar_writer* const writer = use.handle;
  if (writer == nullptr) {
    PyBuffer_Release(&data);
    return nullptr;
  }
  qar_writer_problem problem;
  const qar_result result = qar_writer_add_bytes(writer, name, static_cast<size_t>(length),
                                                 data.buf, static_cast<size_t>(data.len), &problem);
  PyBuffer_Release(&data);
  if (result != QAR_OK) return raise_member(writer, result, problem, name, static_cast<size_t>(length));
  Py_RETURN_NONE;
}

PyObject* writer_finish(writer_object* self, PyObject*) {
  const writer_use use(self);
  qar_writer* const writer = use.handle;
  if (writer == nullptr) return nullptr;
  qar_writer_problem problem;
  qar_result result;
  Py_BEGIN_ALLOW_THREADS result = qar_writer_finish(writer, &problem);
  Py_END_ALLOW_THREADS
  if (result == QAR_ERROR_SOURCE) {
    // An upload the store refused, in its words.
    char why[1024];
    qar_writer_failure(writer, why, sizeof why);
    return raise(result, -1, why);
  }
  if (result != QAR_OK) return raise_member(writer, result, problem);
  Py_RETURN_NONE;
}

// set_threads(count): threads that read small files ahead at the finish.
PyObject* writer_set_threads(writer_object* self, PyObject* arguments) {
  int threads = 1;
  if (!PyArg_ParseTuple(arguments, "i", &threads)) return nullptr;
  const writer_use use(self);
  qar_writer* const writer = use.handle;
  if (writer == nullptr) return nullptr;
  if (qar_writer_set_threads(writer, threads) != QAR_OK) {
    PyErr_SetString(PyExc_ValueError, "jobs must be 1 or more");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// set_trailer(on): whether the archive ends with a trailer of checksums, modes and times.
PyObject* writer_set_trailer(writer_object* self, PyObject* argument) {
  const writer_use use(self);
  qar_writer* const writer = use.handle;
  if (writer == nullptr) return nullptr;
  const int on = PyObject_IsTrue(argument);
  if (on < 0) return nullptr;
  if (qar_writer_set_trailer(writer, on) != QAR_OK) return raise(QAR_ERROR_INVALID_ARGUMENT, -1, nullptr);
  Py_RETURN_NONE;
}

// add_folder(name: bytes, mode, seconds, nanoseconds): a folder the trailer records.
PyObject* writer_add_folder(writer_object* self, PyObject* arguments) {
  const char* name = nullptr;
  Py_ssize_t length = 0;
  unsigned int mode = 0;
  long long seconds = 0;
  unsigned int nanoseconds = 0;
  if (!PyArg_ParseTuple(arguments, "y#ILI", &name, &length, &mode, &seconds, &nanoseconds)) {
    return nullptr;
  }
  const writer_use use(self);
  qar_writer* const writer = use.handle;
  if (writer == nullptr) return nullptr;
  const qar_result result =
      qar_writer_add_folder(writer, name, static_cast<size_t>(length), mode, seconds, nanoseconds);
  if (result != QAR_OK) return raise(result, -1, nullptr);
  Py_RETURN_NONE;
}

// Closes the writer: before a finish, the archive is abandoned.
PyObject* writer_close(writer_object* self, PyObject*) {
  writer_object::close(self);
  Py_RETURN_NONE;
}

PyMethodDef writer_methods[] = {
    {"add_path", reinterpret_cast<PyCFunction>(writer_add_path), METH_VARARGS, nullptr},
    {"add_bytes", reinterpret_cast<PyCFunction>(writer_add_bytes), METH_VARARGS, nullptr},
    {"finish", reinterpret_cast<PyCFunction>(writer_finish), METH_NOARGS, nullptr},
    {"set_threads", reinterpret_cast<PyCFunction>(writer_set_threads), METH_VARARGS, nullptr},
    {"set_trailer", reinterpret_cast<PyCFunction>(writer_set_trailer), METH_O, nullptr},
    {"add_folder", reinterpret_cast<PyCFunction>(writer_add_folder), METH_VARARGS, nullptr},
    {"close", reinterpret_cast<PyCFunction>(writer_close), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef module_methods[] = {
    {"open_path", open_path, METH_VARARGS, nullptr},
    {"open_fd", open_fd, METH_VARARGS, nullptr},
    {"open_url", open_url, METH_VARARGS, nullptr},
    {"open_url_known", open_url_known, METH_VARARGS, nullptr},
    {"list_url", list_url, METH_VARARGS, nullptr},
    {"create_path", create_path, METH_VARARGS, nullptr},
    {"create_fd", create_fd, METH_VARARGS, nullptr},
    {"create_url", create_url, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {PyModuleDef_HEAD_INIT,
                                 "qar._qar",
                                 "The qar library's archives and writers.",
                                 -1,
                                 module_methods,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};

PyType_Slot archive_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(archive_object::dealloc)},
                               {Py_tp_methods, archive_methods},
                               {0, nullptr}};
PyType_Spec archive_spec = {"qar._qar.Archive", sizeof(archive_object), 0, Py_TPFLAGS_DEFAULT,
                            archive_slots};
PyType_Slot writer_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(writer_object::dealloc)},
                              {Py_tp_methods, writer_methods},
                              {0, nullptr}};
PyType_Spec writer_spec = {"qar._qar.Writer", sizeof(writer_object), 0, Py_TPFLAGS_DEFAULT,
                           writer_slots};

bool add_exception(PyObject* module, const char* name, PyObject* bases, PyObject** type) {
  char qualified[64];
  std::snprintf(qualified, sizeof qualified, "qar.%s", name);
  *type = PyErr_NewException(qualified, bases, nullptr);
  if (*type == nullptr) return false;
  Py_INCREF(*type);
  return PyModule_AddObject(module, name, *type) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__qar(void) {
  archive_object::type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&archive_spec));
  writer_object::type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&writer_spec));
  PyTypeObject* const archive_type = archive_object::type;
  PyTypeObject* const writer_type = writer_object::type;
  if (archive_type == nullptr || writer_type == nullptr) return nullptr;
  PyObject* const module = PyModule_Create(&module_definition);
  if (module == nullptr) return nullptr;
  bool made = add_exception(module, "Error", nullptr, &error_type);
  PyObject* const damaged_bases = made ? PyTuple_Pack(1, error_type) : nullptr;
  PyObject* const source_pair = made ? PyTuple_Pack(2, error_type, PyExc_OSError) : nullptr;
  PyObject* const write_pair = made ? PyTuple_Pack(2, error_type, PyExc_ValueError) : nullptr;
  made = made && damaged_bases != nullptr && source_pair != nullptr && write_pair != nullptr &&
         add_exception(module, "DamagedArchiveError", damaged_bases, &damaged_type) &&
         add_exception(module, "SourceError", source_pair, &source_type) &&
         add_exception(module, "WriteError", write_pair, &write_error_type);
  Py_XDECREF(damaged_bases);
  Py_XDECREF(source_pair);
  Py_XDECREF(write_pair);
  Py_INCREF(archive_type);
  Py_INCREF(writer_type);
  if (!made || PyModule_AddObject(module, "Archive", reinterpret_cast<PyObject*>(archive_type)) != 0 ||
      PyModule_AddObject(module, "Writer", reinterpret_cast<PyObject*>(writer_type)) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

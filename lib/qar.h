/* qar.h: random access to qar archives.
 *
 * A qar archive is a member count, an index of entries (name length, name bytes, offset,
 * length; every number a signed 32-bit little-endian integer), then the members' bytes. The
 * index sits at the front and gives every member's absolute offset and length, so any member
 * can be found and read without touching the rest. This library opens an archive, reads its
 * whole index once and checks it, finds members by name (a binary search, whatever the index's
 * order), reads any byte range of a member, and verifies an archive's layout.
 *
 * Conventions:
 * - Every function that can fail returns a qar_result; qar_result_text() names it. QAR_OK is 0.
 *   Where the result is QAR_ERROR_SYSTEM, errno holds the error of the call that failed.
 * - Names are bytes and a length: a name may hold any byte, NUL included, and is never
 *   NUL-terminated by the archive.
 * - The library never prints, never exits and keeps no global state.
 * - Threads: an open archive is immutable after qar_open_*; every function that takes a
 *   `const qar_archive*` may be called from several threads at once on the same archive. Only
 *   qar_close must not run alongside any other call on that archive.
 * - The archive file must not change while it is open: reads go to the file each time. An
 *   archive opened from a URL is checked to be the one opened on every request (see
 *   qar_open_url).
 * - Version: QAR_VERSION_MAJOR, QAR_VERSION_MINOR, QAR_VERSION_PATCH, and qar_version().
 */
#ifndef QAR_H
#define QAR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Functions only: on Windows the DLL exports them all and callers need no import marks. */
#if defined(__GNUC__) && !defined(_WIN32)
#define QAR_API __attribute__((visibility("default")))
#else
#define QAR_API
#endif

#define QAR_VERSION_MAJOR 1
#define QAR_VERSION_MINOR 2
#define QAR_VERSION_PATCH 0

/* The library's version as "MAJOR.MINOR.PATCH". */
QAR_API const char* qar_version(void);

typedef enum qar_result {
  QAR_OK = 0,
  /* A call of the system failed; errno holds its error. */
  QAR_ERROR_SYSTEM = 1,
  /* No memory was left for the index or for verify's work. */
  QAR_ERROR_NO_MEMORY = 2,
  /* Not a regular file (a folder, a FIFO, a device), so it has no size and cannot be read by
   * position. A FIFO is refused at once, never waited on. */
  QAR_ERROR_NOT_A_FILE = 3,
  /* The file ends inside the count or the index. */
  QAR_ERROR_TRUNCATED = 4,
  /* The count is negative, or more entries than the file could hold. */
  QAR_ERROR_BAD_COUNT = 5,
  /* An entry's name length is negative. */
  QAR_ERROR_BAD_NAME_LENGTH = 6,
  /* An entry's offset or length is negative. */
  QAR_ERROR_BAD_FIELD = 7,
  /* An entry's data, offset plus length, runs past the end of the file. No longer returned:
   * such an entry is opened and marked cut (qar_is_cut); kept so that the numbers stay. */
  QAR_ERROR_MEMBER_OUTSIDE = 8,
  /* No entry has that name (qar_find). */
  QAR_ERROR_NOT_FOUND = 9,
  /* An entry number past the count, or a null pointer where one is needed. */
  QAR_ERROR_INVALID_ARGUMENT = 10,
  /* The file ended before a member's end while reading it: it changed since it was opened. */
  QAR_ERROR_SHORT_FILE = 11,
  /* A writer: the name cannot be a member's (see qar_writer_add_path). */
  QAR_ERROR_BAD_NAME = 12,
  /* A writer: a member of that name was added already. */
  QAR_ERROR_REPEATED_NAME = 13,
  /* A writer: a member of 2 GiB or more, or an archive whose offsets would pass 2^31 - 1. */
  QAR_ERROR_TOO_LARGE = 14,
  /* A writer: a file's size changed between its add and the archive's writing. */
  QAR_ERROR_CHANGED = 15,
  /* A writer: the file is the archive being written (its temporary file or its descriptor). */
  QAR_ERROR_SELF = 16,
  /* The archive's source failed: an HTTP status, a connection or TLS failure, a reply that is
   * not the range asked, an archive that changed on the server since it was opened.
   * qar_source_failure gives the text. */
  QAR_ERROR_SOURCE = 17,
  /* This build cannot open URLs (it was built without libcurl). */
  QAR_ERROR_NOT_SUPPORTED = 18,
  /* A writer: the name needs a folder that is a member's name ("a/b" after "a"), or is a
   * folder that another member's name needs ("a" after "a/b"): no extraction could write both.
   * problem->member names the member already added. */
  QAR_ERROR_FOLDER_CLASH = 19,
  /* A writer: the file at a member's path is another file than the one added (the path was
   * replaced, whatever its size). */
  QAR_ERROR_REPLACED = 20,
  /* A member read whole does not match the CRC-32C that the archive's trailer records for it:
   * its bytes (or its record) changed since it was packed. The bytes were read all the same. */
  QAR_ERROR_CHECKSUM = 21,
  /* The archive's trailer, or its index, does not match its own CRC-32C (or its counts do not
   * fit the index): no member's bytes can be checked. qar_trailer says which. */
  QAR_ERROR_DAMAGED_TRAILER = 22
} qar_result;

/* A short English text for the result, never null; "unknown result" for a value that is none
 * of the above. Any thread. */
QAR_API const char* qar_result_text(qar_result result);

typedef struct qar_archive qar_archive;

/* Where qar_open_* failed, for the caller's message. May be passed as null. */
typedef struct qar_open_problem {
  /* The entry (from 0) whose field was refused, or -1 when the fault is not an entry's. */
  int64_t entry;
} qar_open_problem;

/* Opens the archive at `path` (read-only), reads its whole index and checks it: the count not
 * negative and not more entries than the file holds; every name length not negative and inside
 * the file; every offset and length not negative. An entry whose data runs past the end of the
 * file (an archive cut short) is kept and marked cut: see qar_is_cut. A FIFO or a device is
 * QAR_ERROR_NOT_A_FILE at once. On success *archive is the open archive, which owns its
 * descriptor; release it with qar_close. On failure *archive is null and nothing stays open.
 * Whatever the result, problem->entry is set when `problem` is not null. An index out of name
 * order costs a sort at the open and 4 bytes an entry, so that qar_find stays a search by
 * halves. */
QAR_API qar_result qar_open_path(const char* path, qar_archive** archive,
                                 qar_open_problem* problem);

/* As qar_open_path, over a descriptor of a regular file that the caller opened and keeps
 * owning: qar_close does not close it, and it must stay open until then. The index is read
 * by position from byte 0 (on Windows the descriptor's own position may move). */
QAR_API qar_result qar_open_descriptor(int descriptor, qar_archive** archive,
                                       qar_open_problem* problem);

/* An archive from any source of bytes: the caller's functions read it by position.
 *
 * read_at reads up to `size` bytes at `position` into `buffer` and sets *read to the count:
 * fewer than `size` only at the source's end. `limit` (at least position + size, at most the
 * size) says how far the caller expects to go on reading in order from there (the end of the
 * member, of the index): a source that fetches ahead (one request for many reads) may fetch up
 * to it, and past it where reads go on in order. It returns QAR_OK or a failure
 * (QAR_ERROR_SOURCE, with a text for `failure`; QAR_ERROR_SYSTEM with errno). It is called from
 * every thread that reads the archive, several at once: it must be safe for that.
 * failure (may be null) copies the text of the source's last failure into `text` (`size`
 * bytes, NUL-terminated). close (may be null) releases `context` at qar_close. */
typedef struct qar_reader {
  qar_result (*read_at)(void* context, void* buffer, size_t size, int64_t position,
                        int64_t limit, size_t* read);
  void (*failure)(void* context, char* text, size_t size);
  void (*close)(void* context);
  void* context;
  int64_t size; /* the source's size in bytes */
} qar_reader;

/* Opens the archive that `reader` reads (copied; the context is the caller's until the open
 * succeeds, then the archive's: qar_close calls reader->close). The same checks as
 * qar_open_path. */
QAR_API qar_result qar_open_reader(const qar_reader* reader, qar_archive** archive,
                                   qar_open_problem* problem);

/* What qar_open_url may be told; zeroes (or a null pointer for the whole) mean the defaults. */
typedef struct qar_url_options {
  /* A file of CA certificates to verify the server's certificate against, instead of the
   * system's. Certificates are always verified. */
  const char* ca_file;
  /* How long a connection may take to be made, and how long a reply may stall without a byte,
   * in milliseconds: 10,000 and 30,000 by default. */
  int64_t connect_timeout_ms;
  int64_t stall_timeout_ms;
} qar_url_options;

/* Opens the archive at an http:// or https:// URL with range requests: one request for the
 * count and the index when the index fits in the first 64 KiB, one more for the rest of it
 * otherwise; reads of members are requests for their ranges (reads that go on in order stream
 * on one request). The first reply's validator (ETag, or else Last-Modified) is sent with every
 * later request, so that an archive replaced on the server fails with QAR_ERROR_SOURCE rather
 * than mixing bytes of two. A server that ignores ranges is refused at its first reply, without
 * the file being downloaded. Redirects are followed (up to 10), proxies taken from the
 * environment as curl takes them, certificates verified. On failure, `message` (when not null)
 * receives the reason (`message_size` bytes, NUL-terminated): "HTTP 404 Not Found", "could not
 * connect: ...", the TLS error; never the URL or its credentials. QAR_ERROR_NOT_SUPPORTED in a
 * build without libcurl.
 *
 * An s3://BUCKET/KEY URL is an object of a store that speaks S3's API, its requests signed with
 * AWS Signature Version 4 (by libcurl). Its credentials, region and endpoint are found as the AWS
 * command line finds them, read from the environment and the files at the open:
 * AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, else the profile (AWS_PROFILE,
 * else default) in AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials, then in AWS_CONFIG_FILE or
 * ~/.aws/config; the region from AWS_REGION, AWS_DEFAULT_REGION, the profile, else us-east-1;
 * the endpoint from AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, the profile's endpoint_url (addressed
 * by path unless the profile says s3 = addressing_style = virtual), else AWS's own hosts.
 * Instance and container credentials (metadata services) are not read. The store's refusals come
 * in its words ("NoSuchKey: The specified key does not exist."); a missing credential says where
 * it was looked for. Redirects are not followed. */
QAR_API qar_result qar_open_url(const char* url, const qar_url_options* options,
                                qar_archive** archive, qar_open_problem* problem, char* message,
                                size_t message_size);

/* Flags of the calls on URLs that take them. */
/* s3:// requests go unsigned and no credentials are looked for: the objects of a public bucket. */
#define QAR_URL_NO_SIGN 1u

/* qar_open_url with `flags` (0 is qar_open_url). QAR_ERROR_INVALID_ARGUMENT for a flag it does
 * not know. */
QAR_API qar_result qar_open_url_flags(const char* url, const qar_url_options* options,
                                      unsigned flags, qar_archive** archive,
                                      qar_open_problem* problem, char* message,
                                      size_t message_size);

/* Called by qar_read_pieces with the bytes asked for, in order, piece after piece: `size` bytes
 * at `bytes`, valid during the call. Any result but QAR_OK stops the read, which returns it. */
typedef qar_result (*qar_piece_handler)(void* context, const void* bytes, size_t size);

/* Reads member `index` from `position` (counted from the member's start) to its end, and hands
 * its bytes to `handler` in order. From an archive opened from a URL, a member of 16 MiB or more
 * goes in parts of 8 MiB, each asked for exactly on a connection of its own, up to
 * qar_url_set_connections's number of them in flight: a part is handed over once it and every
 * part before it came, and the next part is asked for as soon as one is handed over, so that the
 * link, not a round trip, sets the pace while the handler writes. Memory: connections x 8 MiB,
 * whatever the member's length. Otherwise pieces of 1 MiB are read in turn. The handler runs on
 * the calling thread. QAR_OK once every byte was handed over; the handler's result when it
 * stopped the read; QAR_ERROR_SHORT_FILE for a member cut short by the end of the file (after its
 * bytes that exist); a source's failure as qar_read gives it, the bytes handed before it being
 * all that came (never a part out of order, short or of another file). */
QAR_API qar_result qar_read_pieces(const qar_archive* archive, uint32_t index, uint64_t position,
                                   qar_piece_handler handler, void* context);

/* Reads the `count` members `indexes` (in any order, repeats allowed) whole, member k into
 * buffers[k], which has room for that member's length. From an archive opened from a URL, many
 * requests are in flight at once (up to qar_url_set_connections's number): members whose bytes
 * lie within 64 KiB of each other are asked for as one range of up to 8 MiB (the bytes between
 * them fetched and dropped), a larger member on its own, in parts side by side. Memory: 8 MiB a
 * connection, besides the caller's buffers. From a file, the members are read in the order of
 * their bytes. QAR_OK when every member was read whole; otherwise the failure of the first
 * member in the order given that failed (QAR_ERROR_SHORT_FILE for one cut short, a source's
 * failure as qar_read gives it), its place in `indexes` into *failed (may be null); the other
 * buffers then hold what came. QAR_ERROR_INVALID_ARGUMENT for an index past the count. Any
 * thread. */
QAR_API qar_result qar_read_members(const qar_archive* archive, const uint32_t* indexes,
                                    size_t count, void* const* buffers, size_t* failed);

/* How many connections a large read of an archive opened from a URL may use side by side: a
 * read of 16 MiB or more (two parts of 8 MiB) is split into parts of 8 MiB, each asked for
 * exactly on a connection of its own and written straight into the caller's buffer, the parts
 * taken in turn by up to `connections` threads (the caller's among them, the others started for
 * the read and ended before it returns); the read gives every byte or fails, never a short or
 * mixed result. 8 by default, 1 to 16; 1 reads on one connection, ahead in order as before.
 * Any thread, any time: reads under way keep the number they started with. Memory: none beyond
 * the caller's buffer. QAR_ERROR_INVALID_ARGUMENT for another archive or number. */
QAR_API qar_result qar_url_set_connections(qar_archive* archive, int connections);

/* The validator that the reply opening an archive from a URL carried, as its header: "ETag:
 * \"...\"" or "Last-Modified: ...", into `text` (`size` bytes, NUL-terminated; 320 are enough).
 * QAR_ERROR_INVALID_ARGUMENT for an archive not opened from a URL, QAR_ERROR_SOURCE when its
 * server sent none (an empty archive). With the archive's size and its first bytes it is what
 * qar_open_url_known opens it again from. */
QAR_API qar_result qar_url_validator(const qar_archive* archive, char* text, size_t size);

/* Opens, without a request, the archive at `url` that was opened before (say in another process,
 * which handed these over): `head` holds its first `head_size` bytes, at least the count and the
 * whole index (up to qar_data_start); `size` and `validator` are what qar_file_size and
 * qar_url_validator gave. The head is checked as any archive's index is. Every read past the
 * head sends the validator and checks the reply's, so that an object replaced since fails the
 * read with QAR_ERROR_SOURCE rather than mixing bytes of two. Credentials and endpoint are found
 * again, as qar_open_url finds them. QAR_ERROR_INVALID_ARGUMENT for a head that does not hold
 * the whole index or is longer than `size`, or a validator of another kind. */
QAR_API qar_result qar_open_url_known(const char* url, const qar_url_options* options,
                                      unsigned flags, const void* head, size_t head_size,
                                      int64_t size, const char* validator, qar_archive** archive,
                                      qar_open_problem* problem, char* message,
                                      size_t message_size);

/* A name as bytes: `length` bytes at `name`, not NUL-terminated. */
typedef struct qar_name {
  const char* name;
  size_t length;
} qar_name;

/* Opens the archive at `url` to read the `count` members named, and no others (qar cat of a few
 * names): an archive whose trailer has a map of its index (qar pack writes one for 4,096 members
 * or more) and whose index does not fit the first read gives only the stretches of index that
 * hold the names, with their checksums, read side by side (for 1,000,000 members: 4 or 5
 * requests and some 200 KB in all, against the whole index). The handle then holds, in name
 * order, those of the names that are in the archive, each once (qar_count counts them,
 * qar_is_partial says so); reads of whole members are checked against their checksums as any
 * archive's are. The map is checked against the index it points into; when it does not agree,
 * or the archive has no map, or its index is small, the archive is opened whole, as by
 * qar_open_url_flags. A partial handle has no folders, and qar_verify refuses it with
 * QAR_ERROR_INVALID_ARGUMENT. Results and messages as qar_open_url_flags. */
QAR_API qar_result qar_open_url_members(const char* url, const qar_url_options* options,
                                        unsigned flags, const qar_name* names, size_t count,
                                        qar_archive** archive, qar_open_problem* problem,
                                        char* message, size_t message_size);

/* True (1) for an archive opened with part of its index (qar_open_url_members). */
QAR_API int qar_is_partial(const qar_archive* archive);

/* Called by qar_list_url for each object listed: its URL (s3://BUCKET/KEY, NUL-terminated, valid
 * during the call) and its size. Any result but QAR_OK stops the listing, which returns it. */
typedef qar_result (*qar_listed_url)(void* context, const char* url, int64_t size);

/* Lists the archives that `pattern` names in an S3 store, in the order of their keys (bytes
 * compared): for s3://BUCKET/PREFIX/ (ending in '/'), the keys ending in ".qar" right under the
 * prefix (not in its sub-folders); for a pattern holding '*', the keys it matches, each '*'
 * standing for any bytes but '/' (s3://BUCKET/train/shard-*.qar). The store is asked with
 * ListObjectsV2, page after page (1,000 keys a page), signed as qar_open_url's requests are.
 * QAR_OK having called `each` for every one (none may match); QAR_ERROR_SOURCE with the store's
 * words in `message`; QAR_ERROR_INVALID_ARGUMENT for any other URL. Not a file system's glob:
 * local paths are the caller's to expand. */
QAR_API qar_result qar_list_url(const char* pattern, const qar_url_options* options,
                                unsigned flags, qar_listed_url each, void* context, char* message,
                                size_t message_size);

/* Copies the text of the last failure of the archive's source (a URL's or a reader's) into
 * `text` (`size` bytes, NUL-terminated); "" for an archive opened from a file. Any thread: with
 * failures on several threads at once, the text is one of theirs. */
QAR_API void qar_source_failure(const qar_archive* archive, char* text, size_t size);

/* Releases the archive, and closes its descriptor when qar_open_path opened it. Null is
 * accepted. Not alongside any other call on the same archive. */
QAR_API void qar_close(qar_archive* archive);

/* The number of entries. */
QAR_API uint32_t qar_count(const qar_archive* archive);

/* True (1) when the names stand in ascending order of their bytes compared as unsigned values,
 * a prefix first, equal names side by side (as every archive qarpack writes). */
QAR_API int qar_is_sorted(const qar_archive* archive);

/* True (1) when entry `index` is not empty and its data, offset plus length, runs past the end
 * of the file as it was opened: qar_read gives the bytes that exist, then QAR_ERROR_SHORT_FILE.
 * 0 for an entry that lies whole in the file, an empty one, and an index past the count. */
QAR_API int qar_is_cut(const qar_archive* archive, uint32_t index);

/* How many entries are cut (qar_is_cut): 0 for an archive that is whole. */
QAR_API uint32_t qar_cut_count(const qar_archive* archive);

/* The size of the archive's file when it was opened, and where its data region starts (the end
 * of the index). */
QAR_API int64_t qar_file_size(const qar_archive* archive);
QAR_API int64_t qar_data_start(const qar_archive* archive);

/* One entry of the index. `name` points into the open archive and stays valid until qar_close;
 * it is not NUL-terminated. */
typedef struct qar_entry {
  const char* name;
  size_t name_length;
  int64_t offset;
  int64_t length;
} qar_entry;

/* Fills *entry with entry `index` (from 0). QAR_ERROR_INVALID_ARGUMENT past the count. */
QAR_API qar_result qar_get_entry(const qar_archive* archive, uint32_t index, qar_entry* entry);

/* Finds the entry whose name is exactly the `name_length` bytes at `name`; with equal names, the
 * first in index order, which is the member of that name (later ones are left out). O(log n)
 * comparisons, whatever the index's order. QAR_ERROR_NOT_FOUND when none has that name. */
QAR_API qar_result qar_find(const qar_archive* archive, const void* name, size_t name_length,
                            uint32_t* index);

/* Sets *index to the entry at place `rank` (from 0) of the order by name, equal names in index
 * order: `rank` itself for a sorted index. For walking the names in order whatever the index's
 * order. QAR_ERROR_INVALID_ARGUMENT past the count. */
QAR_API qar_result qar_name_order(const qar_archive* archive, uint32_t rank, uint32_t* index);

/* Sets *first to the first entry in index order with the same name as entry `index`: `index`
 * itself when it is the member of its name, an earlier entry when it repeats that entry's name
 * (and is left out). O(1) for a name unlike the one before it in a sorted index, O(log n)
 * otherwise. QAR_ERROR_INVALID_ARGUMENT past the count. */
QAR_API qar_result qar_first_with_name(const qar_archive* archive, uint32_t index, uint32_t* first);

/* Reads up to `size` bytes of member `index` from `position` (counted from the member's start)
 * into `buffer`, and sets *read to the count read: fewer than `size` only at the member's end,
 * and 0 at or past it. Positional reads of the file: no shared position, so several threads may
 * read the same or different members at once. QAR_ERROR_SHORT_FILE when the file ends before
 * the member does (*read then counts what was read). */
QAR_API qar_result qar_read(const qar_archive* archive, uint32_t index, uint64_t position,
                            void* buffer, size_t size, size_t* read);

/* Reads up to `size` bytes of the archive's file from `position` (counted from the file's
 * start), and sets *read: fewer than `size` only at the file's end. For callers that read many
 * members lying side by side with one read (their offsets and lengths from qar_get_entry); the
 * same thread rules as qar_read. */
QAR_API qar_result qar_read_archive(const qar_archive* archive, int64_t position, void* buffer,
                                    size_t size, size_t* read);

/* Checksums, modes, times and folders.
 *
 * An archive may end with a trailer after its last member's bytes (see qar(5); written by
 * qar_writer_set_trailer), where readers of the plain format never look. It records the CRC-32C
 * of every member's bytes and of the index, each member's mode and time, and the folders of the
 * packed tree. The trailer is read when first needed (for a file, one read of its last 64 KiB,
 * and one more for a larger trailer; for a URL, as many range requests), once per open archive,
 * whichever thread asks first.
 *
 * With checks on (the default), every read that gives a member whole is checked against its
 * CRC-32C: qar_read from position 0 of the member's whole length, qar_read_pieces from position
 * 0, each member of qar_read_members. A mismatch is QAR_ERROR_CHECKSUM after the bytes were
 * handed over; a damaged trailer or index, QAR_ERROR_DAMAGED_TRAILER. An archive without a
 * trailer, or with one of a later version, is read unchecked, as before. */

typedef enum qar_trailer_kind {
  QAR_TRAILER_NONE = 0,    /* the plain format: nothing after the last member to check with */
  QAR_TRAILER_FOUND = 1,   /* read and sound */
  QAR_TRAILER_NEWER = 2,   /* a trailer of a later version: read as if there were none */
  QAR_TRAILER_DAMAGED = 3  /* its end record, its CRC-32C or its counts are wrong */
} qar_trailer_kind;

typedef struct qar_trailer_info {
  qar_trailer_kind kind;
  /* For a trailer found: whether the index matches the CRC-32C recorded for it. */
  int index_matches;
  /* For a trailer found: the folders it records (qar_get_folder). */
  uint32_t folder_count;
  /* Where the trailer starts and how long it is (0 and 0 without one, and for a damaged end
   * record whose length cannot be). */
  int64_t position;
  int64_t size;
  /* For a damaged trailer: why, in a few English words. */
  char reason[96];
} qar_trailer_info;

/* Reads the trailer when it was not read yet, and says what it is. QAR_OK whatever it is; a
 * failure of the read (QAR_ERROR_SYSTEM, QAR_ERROR_SOURCE) otherwise, tried again on the next
 * call. Any thread. */
QAR_API qar_result qar_trailer(const qar_archive* archive, qar_trailer_info* info);

typedef struct qar_attributes {
  int has_checksum; /* 1 with a sound trailer, else 0 and the rest 0 */
  uint32_t checksum;  /* CRC-32C of the member's bytes */
  uint32_t mode;      /* the file's type and permission bits (0100644...), 0 when not recorded */
  int64_t seconds;    /* its time of last change, since 1970 UTC, with mode */
  uint32_t nanoseconds;
} qar_attributes;

/* What the trailer records of entry `index` (reading the trailer when needed). */
QAR_API qar_result qar_get_attributes(const qar_archive* archive, uint32_t index,
                                      qar_attributes* attributes);

typedef struct qar_folder {
  const char* name; /* valid until qar_close; not NUL-terminated */
  size_t name_length;
  uint32_t mode; /* 040755... */
  int64_t seconds;
  uint32_t nanoseconds;
} qar_folder;

/* The folder `folder` (from 0, in name order, fewer than qar_trailer's folder_count) that the
 * trailer records. QAR_ERROR_INVALID_ARGUMENT past them. */
QAR_API qar_result qar_get_folder(const qar_archive* archive, uint32_t folder, qar_folder* out);

/* Extends the CRC-32C `crc` (0 to start) over `size` bytes. */
QAR_API uint32_t qar_crc32c(uint32_t crc, const void* bytes, size_t size);

/* Turns the checks of whole reads on (not 0, the default) or off, for speed where the bytes are
 * checked some other way. Not alongside reads of the archive. */
QAR_API qar_result qar_set_checks(qar_archive* archive, int on);

/* Checks `crc`, the CRC-32C of entry `index`'s bytes as the caller read them (in pieces of its
 * own), against the trailer: QAR_OK when it matches, or when there is nothing to check with
 * (no trailer, checks off); QAR_ERROR_CHECKSUM, QAR_ERROR_DAMAGED_TRAILER otherwise. */
QAR_API qar_result qar_check_member(const qar_archive* archive, uint32_t index, uint32_t crc);

typedef enum qar_seal_outcome {
  QAR_SEAL_SEALED = 0,      /* the trailer was written */
  QAR_SEAL_ALREADY = 1,     /* the archive had a sound trailer: nothing written */
  QAR_SEAL_HAS_TRAILER = 2, /* a damaged trailer, or one of a later version: nothing written */
  QAR_SEAL_NOT_PLAIN = 3    /* bytes after the last member, or a member cut short: nothing written */
} qar_seal_outcome;

/* Gives the archive at `path` (a file of the plain format) a trailer in place: its members'
 * bytes are read once for their CRC-32C, the trailer (the checksums and the index's, a map for
 * a large index in order; no modes, times or folders, which the plain format does not hold) is
 * written after the last member and synced; no byte before it changes. Readers of the plain
 * format read the archive as before. A failed write cuts the file back to its size. *outcome
 * says what was done; QAR_OK also when nothing was (see qar_seal_outcome). QAR_ERROR_CHANGED
 * when the file changed while it was read. Not alongside a writer of the same file. */
QAR_API qar_result qar_seal_path(const char* path, qar_seal_outcome* outcome);

/* What qar_verify can find. With a trailer, every member's bytes and the index are checked
 * against their CRC-32C; without one, only the layout and the names. */
typedef enum qar_finding_kind {
  /* The member's data runs past the end of the file as it is now. */
  QAR_FINDING_OUTSIDE_FILE = 1,
  /* The member's data lies (partly) inside the count and the index. */
  QAR_FINDING_INSIDE_INDEX = 2,
  /* The member's data shares bytes with the data of `other_entry`. */
  QAR_FINDING_OVERLAP = 3,
  /* `size` bytes at `position` after the index that no member covers. */
  QAR_FINDING_GAP = 4,
  /* `size` bytes at `position`, after the last member's data, that no member covers. */
  QAR_FINDING_TRAILING_BYTES = 5,
  /* The name sorts before the name of the entry before it. */
  QAR_FINDING_OUT_OF_ORDER = 6,
  /* The name is the name of `other_entry`, an earlier entry. */
  QAR_FINDING_REPEATED_NAME = 7,
  /* Extraction refuses the name on every platform: empty, holding a NUL byte, a '/' at either
   * end or doubled, or a component that is "." or ".." or longer than 255 bytes. A name with
   * single '/' between components is a path, which qar extracts into folders. */
  QAR_FINDING_NAME_REFUSED = 8,
  /* Extraction refuses the name on Windows only: '\\', ':', a trailing dot or space, the
   * characters Windows forbids, or a device name such as CON or LPT1. On Windows this is a
   * refusal like the one above; elsewhere it matters only for an archive meant for both. */
  QAR_FINDING_NAME_REFUSED_ON_WINDOWS = 9,
  /* The member's data is exactly `other_entry`'s (the same offset and length): one copy for
   * two names, as qar pack stores two names of one file. Not a fault. */
  QAR_FINDING_SHARED = 10,
  /* The name is a folder that `other_entry`'s name needs ("a" and "a/b"): extraction cannot
   * write both, and a mount shows only one. */
  QAR_FINDING_FILE_AS_FOLDER = 11,
  /* The member's bytes do not match the CRC-32C the trailer records for them. */
  QAR_FINDING_CHECKSUM = 12,
  /* The index does not match the CRC-32C the trailer records for it. */
  QAR_FINDING_INDEX_CHECKSUM = 13,
  /* `size` bytes at `position`: a trailer that does not match its own CRC-32C, or whose counts
   * do not fit the index (qar_trailer gives the reason); no member could be checked. */
  QAR_FINDING_TRAILER_DAMAGED = 14,
  /* `size` bytes at `position`: a trailer of a later version, not read. Not a fault. */
  QAR_FINDING_TRAILER_NEWER = 15
} qar_finding_kind;

typedef struct qar_finding {
  qar_finding_kind kind;
  int64_t entry;       /* the entry concerned, or -1 for a gap or trailing bytes */
  int64_t other_entry; /* for an overlap, shared data or a repeated name, else -1 */
  int64_t position;    /* for a gap or trailing bytes: where they start in the file */
  int64_t size;        /* for a gap or trailing bytes: how many bytes */
} qar_finding;

/* Called once per finding, in a fixed order: per entry (outside, inside the index, out of
 * order, repeated, refused names) in index order, then the data's coverage from the end of the
 * index on (overlaps, gaps, trailing bytes; a trailer is not trailing bytes), then the trailer
 * (damaged, newer, the index's checksum), then each member whose bytes do not match its
 * checksum, in the order of their bytes. Return 0 to go on, anything else to stop. */
typedef int (*qar_finding_callback)(void* context, const qar_finding* finding);

/* Checks the archive's layout and names and reports every finding to `callback`. QAR_OK when
 * the check ran (whatever it found), or why it could not. Any thread. */
QAR_API qar_result qar_verify(const qar_archive* archive, qar_finding_callback callback,
                              void* context);

/* A short English text for a finding's kind, never null. */
QAR_API const char* qar_finding_text(qar_finding_kind kind);

/* Writing archives.
 *
 * A writer collects members (a name and where their bytes are) and writes the whole archive at
 * qar_writer_finish: the index comes first, so every size must be known before any byte is
 * written. Members are stored sorted by name, as qarpack sorts them, so the same members give
 * the same bytes whatever the order they were added in. Members added from paths or descriptors
 * that are the same file (hard links, a link and its target) share one copy of the bytes: their
 * entries give the same offset and length. A writer is used by one thread at a time.
 *
 * Names: a relative path of components separated by single '/', none empty, "." or "..", none
 * longer than 255 bytes, no '/' at either end, no NUL (on Windows also what Windows refuses in
 * a file name); a name added twice is QAR_ERROR_REPEATED_NAME, and a name that needs another
 * member's name as a folder, or is a folder another's needs ("a" and "a/b"), is
 * QAR_ERROR_FOLDER_CLASH, naming the member it meets. The format's bounds (a member
 * under 2 GiB, every offset under 2^31) are checked as members are added and again before the
 * first byte is written.
 *
 * Memory: a member added from a path or a descriptor costs its name and path, not its bytes.
 * Bytes added from memory are copied and held until qar_writer_finish. */
typedef struct qar_writer qar_writer;

/* Where a writer's call failed: the member concerned, counted from 0 in the order added, or -1
 * when the fault is not a member's. May be passed as null. */
typedef struct qar_writer_problem {
  int64_t member;
} qar_writer_problem;

/* Starts an archive that is to stand at `path`. It is written into a file beside `path` that has
 * no name where the system allows it (Linux: nothing is left if the process dies), else under a
 * temporary name, and renamed over `path` by qar_writer_finish once its bytes are on the device,
 * with the permission bits of the file it replaces (a new one gets 0666 less the umask), the
 * folder synced after. Until then, and for good when the finish fails or never comes, whatever
 * stood at `path` is untouched (an open or a mount of an archive there keeps reading its old
 * bytes), and qar_writer_close removes a temporary file. */
QAR_API qar_result qar_writer_create_path(const char* path, qar_writer** writer);

/* Starts an archive in parts of at most `part_size` bytes each, for a set over what one archive
 * holds or a medium that takes files of a bounded size: "data.qar" is written as
 * "data.part0001.qar", "data.part0002.qar", ... Each part is a whole archive, and the parts
 * cover consecutive ranges of the name order. Two names of one file share its bytes only within
 * a part. A member that no part can hold is QAR_ERROR_TOO_LARGE at the finish. The parts are
 * written under temporary names and renamed only once every one is whole, the first part last
 * (after the parts of an earlier, longer split that follow the last one are removed): a crash
 * or a failure while they are put in place leaves no first part, from which readers find a
 * split, rather than one whose parts are of two splits. */
QAR_API qar_result qar_writer_create_parts(const char* path, int64_t part_size,
                                           qar_writer** writer);

/* Starts an archive written front to back onto `descriptor` (a file, a pipe, standard output),
 * which the caller keeps owning. Nothing is written before qar_writer_finish. */
QAR_API qar_result qar_writer_create_descriptor(int descriptor, qar_writer** writer);

/* Adds a member whose bytes are the regular file at `path` (a symbolic link is followed), its
 * size taken now and its bytes read at qar_writer_finish. QAR_ERROR_NOT_A_FILE for anything
 * but a regular file; QAR_ERROR_SELF for the archive being written; QAR_ERROR_SYSTEM (with
 * errno) when it cannot be examined. */
QAR_API qar_result qar_writer_add_path(qar_writer* writer, const void* name, size_t name_length,
                                       const char* path, qar_writer_problem* problem);

/* Adds a member whose bytes are the whole regular file behind `descriptor`, read by position at
 * qar_writer_finish; the caller keeps the descriptor open until then. */
QAR_API qar_result qar_writer_add_descriptor(qar_writer* writer, const void* name,
                                             size_t name_length, int descriptor,
                                             qar_writer_problem* problem);

/* Adds a member holding a copy of the `size` bytes at `bytes`. */
QAR_API qar_result qar_writer_add_bytes(qar_writer* writer, const void* name, size_t name_length,
                                        const void* bytes, size_t size,
                                        qar_writer_problem* problem);

/* A writer whose archive is put at `url`, an s3://BUCKET/KEY object (see qar_open_url for how
 * its credentials are found), by qar_writer_finish: written meanwhile into a file of the
 * process's own that goes when the writer is closed, then sent in one signed request of its exact
 * length with its Content-MD5, so that the store keeps it only whole and as sent; a failed or
 * refused upload leaves the object that stood there as it was, and qar_writer_finish returns
 * QAR_ERROR_SOURCE with the reason in qar_writer_failure. `options` as qar_open_url's (null for
 * the defaults). QAR_ERROR_INVALID_ARGUMENT for another kind of URL. */
QAR_API qar_result qar_writer_create_url(const char* url, const qar_url_options* options,
                                         qar_writer** writer);

/* A writer whose archive is put into the store in parts of at most `part_size` bytes, as
 * qar_writer_create_parts writes them on disk: s3://BUCKET/data.qar gives the objects
 * s3://BUCKET/data.part0001.qar, data.part0002.qar, ... Each part goes whole in one request as
 * qar_writer_create_url's archive does. A store cannot rename, so a split that stood there is
 * replaced in place: its first part is deleted first, and the new first part goes last, after the
 * other parts and after the deletion of the parts of an earlier, longer split (found by listing
 * them). A reader who starts from the first part never meets parts of two splits; a failed
 * upload leaves no first part. */
QAR_API qar_result qar_writer_create_url_parts(const char* url, const qar_url_options* options,
                                               int64_t part_size, qar_writer** writer);

/* Copies why the writer's upload failed into `text` (`size` bytes, NUL-terminated): the store's
 * words ("AccessDenied: Access Denied"), never a secret; "" when nothing failed so. */
QAR_API void qar_writer_failure(const qar_writer* writer, char* text, size_t size);

/* With `on` (not 0), every archive the writer makes (each part of a split) ends with a trailer
 * after its last member's bytes, where readers of the plain format never look (see qar(5)): the
 * CRC-32C of each member's bytes, taken as they are written, with its file's mode bits and time
 * of last change (none recorded for bytes added from memory); the folders added with
 * qar_writer_add_folder; the CRC-32C of the index and of the trailer; for an index of 4,096
 * entries or more, a map of every 1,024th name's place in the index. Off by default: without it
 * the writer's bytes are those of the plain format. QAR_ERROR_INVALID_ARGUMENT after
 * qar_writer_finish. */
QAR_API qar_result qar_writer_set_trailer(qar_writer* writer, int on);

/* Records a folder of the packed tree in the trailer, with its mode bits (07777) and its time of
 * last change, so that an extraction makes it even when empty and gives it that mode and time.
 * Recorded only with qar_writer_set_trailer on; in a split, by the part whose stretch of names
 * holds the folder's. The name follows the members' rules; QAR_ERROR_FOLDER_CLASH for a member's
 * name. */
QAR_API qar_result qar_writer_add_folder(qar_writer* writer, const void* name, size_t name_length,
                                         uint32_t mode, int64_t seconds, uint32_t nanoseconds);

/* Lets qar_writer_finish read small files added by path (up to 64 KiB) on up to `threads`
 * threads of its own, started for the finish and ended before it returns, while the calling
 * thread writes the archive in order: the same bytes and results as one thread, the files' opens,
 * reads and closes side by side. The threads hold at most 2 x threads + 1 MiB of files read
 * ahead, and 33 MiB. 1 (the default) reads every file on the calling thread. QAR_ERROR_INVALID_ARGUMENT for
 * fewer than 1, or after qar_writer_finish. */
QAR_API qar_result qar_writer_set_threads(qar_writer* writer, int threads);

/* Writes the archive: the count, the index, then every member's bytes; for a path, syncs it and
 * renames it over the target. A file whose size changed since its add (QAR_ERROR_CHANGED), or a
 * path where another file stands now, whatever its size (QAR_ERROR_REPLACED), fails the whole
 * archive, problem->member naming it; a path's target then stays as it was. Once
 * called, the writer takes no more members; release it with qar_writer_close. */
QAR_API qar_result qar_writer_finish(qar_writer* writer, qar_writer_problem* problem);

/* The name of member `member` (in the order added), for the caller's messages: valid until
 * qar_writer_close. QAR_ERROR_INVALID_ARGUMENT past the members added. */
QAR_API qar_result qar_writer_member_name(const qar_writer* writer, int64_t member,
                                          const char** name, size_t* name_length);

/* Releases the writer. Before a successful qar_writer_finish this abandons the archive: a path's
 * temporary file is removed and its target left as it was; a descriptor has had nothing written
 * to it. Null is accepted. */
QAR_API void qar_writer_close(qar_writer* writer);

#ifdef __cplusplus
}
#endif

#endif /* QAR_H */

// The insides of an archive read over HTTP(S): the source behind the library's reader, its
// connections (transfers) and what the files of this folder share. Not part of the library's face.
#pragma once

#include <curl/curl.h>
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "lib/qar.h"
#include "lib/remote/s3_location.h"
#include "lib/remote/url_requests.h"

// The first request asks for this much: the count and, for most archives, the whole index.
constexpr size_t first_range = 64 * 1024;
// Connections at most: a large read's parts go side by side on up to `connections` of them (8
// unless the caller says otherwise), and readers on several threads share them.
constexpr int transfer_count = 16;
constexpr int default_connections = 8;
// A read of two parts or more is split into parts of this size, each asked for on a connection
// of its own: what the fastest object-store clients settled on after measuring.
constexpr int64_t part_size = 8 << 20;
constexpr long redirects_followed = 10;
constexpr size_t failure_room = 1024;
constexpr size_t header_room = 256;
// What libcurl hands over at most at a time: pieces large enough for few calls on bodies of many
// MiB, small enough that what a short read leaves over costs little to keep (measured: 16 KiB
// slows a mount's large reads, 256 KiB many small reads).
constexpr long receive_size = 64 * 1024;
// Reads in order ask for this much ahead at first, doubling up to the largest.
constexpr int64_t first_window = 4 << 20;
constexpr int64_t largest_window = int64_t{1} << 30;
// A read that starts at most this far ahead of where a body stands skips to it on that body
// (after waiting up to out_of_order_wait_ns for the reads of the gap) rather than asking anew.
constexpr int64_t skip_bound = 8 << 20;
constexpr long out_of_order_wait_ns = 50 * 1000 * 1000;
// A reader alone skips this much at most: less than a round trip's worth of bytes. A read that
// does not go on in order asks for as much beyond its own bytes, at most.
constexpr int64_t alone_skip_bound = 256 * 1024;
// A read whose connection broke off asks for the rest again this many times at most.
constexpr int times_asked_again = 3;

struct url_source;
struct read_stream;

// A transfer is held by one read at a time. The source's lock guards `busy`, `taken_at`,
// `claimed_next` and `claimed_end`; every other field belongs to the read that holds the transfer,
// and other reads look at them only under the lock while the transfer is not held (its last
// holder wrote them before it gave the transfer back under the lock).
struct transfer {
  url_source* source = nullptr;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool busy = false;
  // When it was last taken (the source's count of takes), and where its body stood then (-1 for
  // none): what other reads go by while it is held.
  uint64_t taken_at = 0;
  int64_t claimed_next = -1;
  int64_t claimed_end = -1;
  // Whether the handle is in its multi handle: a request under way.
  bool in_multi = false;
  // A reply whose body the reader can still take (paused between reads, or ended with bytes
  // left over in the spill), whose next byte lies at `next`.
  bool streaming = false;
  int64_t next = 0;
  // Where the last range asked for ended: a read that starts there reads on in order, and asks
  // for `window` bytes ahead, four times as many as the time before: a read that stops early leaves
  // little fetched for nothing, a long one soon goes on one request.
  int64_t last_end = -1;
  int64_t window = 0;
  // The request in hand: the range asked, and where the body goes.
  int64_t asked_start = 0;
  int64_t asked_end = 0;  // one past
  char* into = nullptr;
  size_t room = 0;
  size_t got = 0;
  char* spill = nullptr;  // receive_size bytes: what a piece brought past the reader's room
  size_t spill_begin = 0;
  size_t spill_end = 0;
  // The last short gap skipped on this body (alone_skip_bound bytes of room, made at the first
  // skip): a read of those bytes that comes late, from another thread, takes them from here
  // rather than ask for them again.
  char* kept = nullptr;
  int64_t kept_start = 0;
  size_t kept_length = 0;
  // The reply's head.
  long status = 0;
  bool head_checked = false;
  char reason[64];
  char etag[header_room];
  char modified[header_room];
  char range[header_room];
  // Where a store says the bucket is when asked in another region.
  char bucket_region[64];
  // A request for the file's last `asked_end` bytes (the open's, sent beside the first before
  // the size is known): its reply is judged alone, its size kept here for the open to compare.
  bool suffix = false;
  int64_t suffix_total = -1;
  // Why the reply was refused, when this transfer refused it; whether the connection broke off
  // (the server closed it, say while the body was paused): worth asking again from there.
  char problem[failure_room];
  bool broke_off = false;
  // An object store's refusal comes with an XML body naming it: its first bytes, kept.
  char error_body[2048];
  size_t error_length = 0;
  char curl_error[CURL_ERROR_SIZE];
  curl_slist* headers = nullptr;
};


struct url_source {
  curl_functions curl;
  char* url;  // after the first reply: where redirects led
  // An object of an S3 store: where it is and the credentials requests are signed with
  // (AWS Signature Version 4, made by libcurl); url is `s3.url` then.
  bool s3;
  s3_location s3_at;
  char s3_signing[96];  // "aws:amz:REGION:s3"
  qar_url_options options;
  char* ca_file;
  // Connections a large read's parts may use side by side (1: one at a time).
  int connections = default_connections;
  int64_t size = -1;
  char etag[header_room];
  char modified[header_room];
  // The first range, kept: the index's reads and small members in it cost no request.
  char* first = nullptr;
  size_t first_length = 0;
  // The file's last bytes, asked for beside the first range: where a trailer lies, so that its
  // read costs no request of its own. Null when the reply did not come or was of another file.
  char* tail = nullptr;
  int64_t tail_start = 0;
  size_t tail_length = 0;
  // Opening from a head handed over (qar_open_url_known): reads are served from it alone, the
  // bytes past it as zeros (the open then checks that the index ended within the head).
  bool opening_from_head = false;
  // While the open reads the index: a read that goes on in order will go on to its limit.
  bool opening = false;
  // While an open through the index's map reads the stretches and checksums it planned: each
  // read asks for its own bytes alone, never a window ahead (set and cleared around the threads
  // that read them).
  bool reading_planned = false;
  // The process that made the connections: a child of a fork leaves them to its parent.
  pid_t owner = 0;
  pthread_mutex_t lock;
  pthread_cond_t freed;
  // Guarded by the lock: reads under way (taking or holding a transfer), and takes so far.
  int readers = 0;
  uint64_t takes = 0;
  transfer transfers[transfer_count];
  char failure[failure_room];
  // The read ahead of a reader going on in order (read_stream.cc), guarded by `stream_lock`: the
  // stream in use, where the last read ended, and the threads of streams still running (those of
  // streams given up among them), whose end `streams_ended` tells.
  pthread_mutex_t stream_lock;
  pthread_cond_t streams_ended;
  read_stream* stream = nullptr;
  int64_t last_read_end = -1;
  int stream_threads = 0;
};

// Keeps `text` as the source's last failure, what qar_reader's failure call gives.
void note_failure(url_source* source, const char* text);

// One connection's requests (url_transfer.cc).
bool prepare_transfer(transfer* t);
void stop_transfer(transfer* t);
// Asks for [start, end) and takes the body's first `room` bytes into `into`; QAR_OK, or
// QAR_ERROR_SOURCE with t->problem set.
qar_result request_range(transfer* t, int64_t start, int64_t end, char* into, size_t room);
// Asks for the file's last `size` bytes (or all of a smaller file) into `into`, with no
// condition: the size and the validator are not known yet. Touches nothing of the source but
// what every request reads.
qar_result request_suffix(transfer* t, size_t size, char* into);
// Takes the next `room` bytes of the body under way.
qar_result go_on_reading(transfer* t, char* into, size_t room);

// The connections shared by the source's readers (connection_pool.cc).
// Makes fresh transfers in a child of a fork.
void leave_to_parent(url_source* source);
// Reads [position, position + size) on one connection; an `exact` read asks for no byte past it.
qar_result read_range(url_source* source, void* buffer, size_t size, int64_t position,
                      int64_t limit, bool exact, size_t* read);

// The source's qar_reader read (part_reader.cc): large reads in parts side by side.
qar_result url_read_at(void* context, void* buffer, size_t size, int64_t position, int64_t limit,
                       size_t* read);
// Bytes [start, start + size) read in parts on up to `connections` connections and handed to
// `handler` in order.
qar_result read_parts_in_order(url_source* source, int64_t start, int64_t size, int connections,
                               qar_piece_handler handler, void* context);

// The read ahead of a reader going on in order (read_stream.cc). Serves the read of
// [position, position + size) from the stream, started for it when it goes on where the last read
// ended and its `limit` lies two parts or more ahead; false when it was not served (the caller
// reads it on a connection).
bool read_from_stream(url_source* source, char* into, size_t size, int64_t position, int64_t limit);
// Makes the stream's lock and its state, at the open and in a child of a fork (whose parent's
// threads are not its own: their streams are forgotten).
void start_streams(url_source* source);
// Stops every stream and waits for their threads: at the source's release.
void end_streams(url_source* source);

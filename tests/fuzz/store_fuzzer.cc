// Feeds arbitrary bytes to what reads a store's texts: the first byte picks the reader, the rest
// is its input. A listing's page (after a first line that is the pattern) parsed as a reply;
// a key matched against a pattern and tried as a split's part; the AWS command line's files
// (credentials and config) that locate an object; an S3 error body. Each answer is checked
// against what the input allows: every URL given for a key is s3://bucket/ and a key the
// pattern matches, a split's stem is the name's own start, texts end within their room.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/split_names.h"
#include "lib/remote/s3_listing.h"
#include "lib/remote/s3_location.h"
#include "lib/remote/url_requests.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "store_fuzzer: %s\n", what);
  std::abort();
}

struct page_check {
  const char* pattern;
  int listed;
};

qar_result check_listed(void* context, const char* url, int64_t /*size*/) {
  page_check* const check = static_cast<page_check*>(context);
  if (std::strncmp(url, "s3://bucket/", 12) != 0) fail("a listed URL is not of the bucket");
  if (!key_matches(check->pattern, url + 12)) fail("a listed key does not match the pattern");
  // A page may ask to stop the listing: the parse stops there.
  return ++check->listed == 1000 ? QAR_ERROR_CHANGED : QAR_OK;
}

void fuzz_page(const std::string& input) {
  const size_t line_end = input.find('\n');
  const std::string pattern = line_end == std::string::npos ? "*" : input.substr(0, line_end);
  const std::string page = line_end == std::string::npos ? input : input.substr(line_end + 1);
  if (pattern.find('\0') != std::string::npos) return;
  page_check check{pattern.c_str(), 0};
  bool more = false;
  char message[256];
  const qar_result result = s3_listing_parse_page(page.data(), page.size(), pattern.c_str(),
                                                  check_listed, &check, &more, message,
                                                  sizeof message);
  if (std::strlen(message) >= sizeof message) fail("a message ran past its room");
  if (result == QAR_ERROR_SOURCE && message[0] == '\0') fail("a failure without a reason");
}

void fuzz_names(const std::string& input) {
  const size_t split_at = input.find('\n');
  const std::string pattern = split_at == std::string::npos ? input : input.substr(0, split_at);
  const std::string name = split_at == std::string::npos ? input : input.substr(split_at + 1);
  if (pattern.find('\0') != std::string::npos || name.find('\0') != std::string::npos) return;
  // A pattern always matches itself when it holds no '*', and "*" matches any name without '/'.
  if (pattern.find('*') == std::string::npos && !key_matches(pattern.c_str(), pattern.c_str())) {
    fail("a plain pattern does not match itself");
  }
  if (name.find('/') == std::string::npos && !key_matches("*", name.c_str())) {
    fail("'*' does not match a name without '/'");
  }
  size_t stem = 0;
  uint64_t number = 0;
  if (is_split_part(name.c_str(), &stem, &number)) {
    uint64_t again = 0;
    if (stem == 0 || stem >= name.size() || !is_split_part_of(name.c_str(), name.c_str(), stem, &again) ||
        again != number) {
      fail("a split part's stem does not give the part back");
    }
  }
  size_t first_stem = 0;
  if (is_split_first_part(name.c_str(), &first_stem)) {
    if (!is_split_part(name.c_str(), &stem, &number) || number != 1 || stem != first_stem) {
      fail("a first part is no part numbered 1");
    }
  }
}

struct files_world {
  std::string credentials;
  std::string config;
};

const char* files_lookup(void* context, const char* name) {
  const files_world* const world = static_cast<const files_world*>(context);
  if (std::strcmp(name, "AWS_SHARED_CREDENTIALS_FILE") == 0) return world->credentials.c_str();
  if (std::strcmp(name, "AWS_CONFIG_FILE") == 0) return world->config.c_str();
  if (std::strcmp(name, "AWS_PROFILE") == 0) return "work";
  return nullptr;
}

void fuzz_aws_files(const std::string& input) {
  char folder[] = "/tmp/qar-store-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) fail("no scratch folder");
  const files_world world{std::string(folder) + "/credentials", std::string(folder) + "/config"};
  const size_t half = input.size() / 2;
  for (const auto& [path, bytes] : {std::pair<std::string, std::string>{world.credentials, input.substr(0, half)},
                                    {world.config, input.substr(half)}}) {
    FILE* const file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) fail("cannot write a scratch file");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  for (const char* url : {"s3://bucket/key", "s3://a.b.c/k/x/../y"}) {
    s3_location at;
    char why[512];
    const qar_result result =
        s3_locate(url, false, files_lookup, const_cast<files_world*>(&world), &at, why, sizeof why);
    if (result == QAR_OK) {
      if (!is_region_name(at.region)) fail("a region that is no region's name");
      if (at.key_id == nullptr || at.secret == nullptr) fail("located without credentials");
      if (std::strncmp(at.url, "https://", 8) != 0 && std::strncmp(at.url, "http://", 7) != 0) {
        fail("an object's URL of another scheme");
      }
      s3_location_release(&at);
    } else if (why[0] == '\0' && result != QAR_ERROR_NO_MEMORY) {
      fail("a failure without a reason");
    }
  }
  std::remove(world.credentials.c_str());
  std::remove(world.config.c_str());
  rmdir(folder);
}

void fuzz_error_body(const std::string& input) {
  char body[2049];
  const size_t length = input.size() < sizeof body - 1 ? input.size() : sizeof body - 1;
  std::memcpy(body, input.data(), length);
  char text[128];
  if (s3_error_text(body, length, text, sizeof text) && std::strlen(text) >= sizeof text) {
    fail("an error's text ran past its room");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      fuzz_page(input);
      break;
    case 1:
      fuzz_names(input);
      break;
    case 2:
      fuzz_aws_files(input);
      break;
    default:
      fuzz_error_body(input);
      break;
  }
  return 0;
}

// The Content-MD5 an upload carries, which the store checks the body against: RFC 1321's test
// strings, the lengths around the padding's block, and a file read in several pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/remote/content_md5.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

TEST(ContentMd5, IsTheDigestOfTheBytesInBase64) {
  const std::string numbers =
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  const std::pair<std::string, const char*> cases[] = {
      {"", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"a", "DMF1ucDxtqgxw5niaXcmYQ=="},
      {"abc", "kAFQmDzST7DWlj99KOF/cg=="},
      {"message digest", "+WtpfXy3k41SWi8xqvFh0A=="},
      {numbers, "V+30oivjyVWsSdouIQe2eg=="},
      {std::string(55, 'x'), "BDZEIOJcUS/ZWKcHOKqPcg=="},
      {std::string(56, 'x'), "Zopy1boX8I5i2ryvrW2xSw=="},
      {std::string(64, 'x'), "wbtPgdiSstV5R2gq6yUkVg=="},
      {std::string(1048577, 'x') + std::string(70000, 'y'), "pZNX1NorwrEoE42i+5dU3w=="},
  };
  scoped_temp_dir dir;
  std::vector<char> buffer(1000);  // pieces that cut blocks anywhere
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.size());
    write_file(dir / "f", c.first);
    const int file = file_open_for_reading((dir / "f").c_str());
    ASSERT_GE(file, 0);
    char value[25];
    EXPECT_TRUE(content_md5(file, static_cast<int64_t>(c.first.size()), buffer.data(),
                            static_cast<int32_t>(buffer.size()), value));
    EXPECT_STREQ(value, c.second);
    // A file shorter than said is no digest.
    EXPECT_FALSE(content_md5(file, static_cast<int64_t>(c.first.size()) + 1, buffer.data(),
                             static_cast<int32_t>(buffer.size()), value));
    file_close(file);
  }
}

}  // namespace

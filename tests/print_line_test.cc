// Lines gathered for a listing reach their stream in the order print_line would have given
// them, also around the gathering buffer's size and around lines printed in between.
#include "common/print_line.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

TEST(PrintLine, GatheredLinesKeepTheirPlaceAmongOtherLines) {
  FILE* stream = open_capture_stream();
  FILE* other = open_capture_stream();
  run_output run;
  run_output_start(&run, stream, other);
  print_line_gathered(&run, stream, "File %d: '%s'\n", 1, "a");
  print_line_gathered(&run, stream, "File %d: '%s'\n", 2, "b\tc");
  // A line to any stream hands the gathered ones over first.
  print_line(&run, other, "x\n");
  EXPECT_EQ(std::ftell(stream), 27);
  print_line(&run, stream, "between\n");
  print_line_gathered(&run, stream, "File %d: '%s'\n", 3, "d");
  // Gathering for another stream hands over what was gathered for the first.
  print_line_gathered(&run, other, "y\n");
  hand_over_gathered_lines(&run);
  EXPECT_EQ(take_stream_text(stream), "File 1: 'a'\nFile 2: 'b\\tc'\nbetween\nFile 3: 'd'\n");
  EXPECT_EQ(take_stream_text(other), "x\ny\n");
}

TEST(PrintLine, GatheredLinesPastTheBufferArriveWhole) {
  FILE* stream = open_capture_stream();
  run_output run;
  run_output_start(&run, stream, stderr);
  std::string expected;
  const std::string name = std::string(97, 'n') + "\033";
  // 7,000 lines of about 110 bytes: many times the 64 KiB gathered at once, with lines that
  // straddle each boundary.
  for (int k = 1; k <= 7000; ++k) {
    print_line_gathered(&run, stream, "File %d: '%s'\n", k, name.c_str());
    expected += "File " + std::to_string(k) + ": '" + std::string(97, 'n') + "\\033'\n";
  }
  hand_over_gathered_lines(&run);
  // Compared whole, without printing 770 KB when they differ.
  const std::string got = take_stream_text(stream);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

}  // namespace

namespace {

// What print_line makes of one name.
std::string printed(const name_view& name) {
  FILE* stream = open_capture_stream();
  run_output run;
  run_output_start(&run, stream, stderr);
  print_line(&run, stream, "'%N'\n", &name);
  finish_printing(&run);
  return take_stream_text(stream);
}

TEST(PrintLine, NameReadWhereItLiesPrintsAsTheHeldName) {
  // Sequences of two, three and four bytes placed across the 4096-byte pieces in which a name
  // is read from its file, and C1 controls, valid and not, cut the same way.
  const std::string sequences[] = {"\xc2\x9b", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                   "\xe2\x82" "x", "\x9b"};
  scoped_temp_dir dir;
  for (const std::string& sequence : sequences) {
    for (size_t at = 4090; at <= 4097; ++at) {
      SCOPED_TRACE(std::to_string(at) + " " + sequence);
      const std::string name = std::string(at, 'n') + sequence + "\n" + std::string(at, 'm');
      // The name lies 5 bytes into its file, as a name lies inside an index.
      write_file(dir / "name", "head:" + name);
      FILE* file = std::fopen((dir / "name").c_str(), "rb");
      ASSERT_NE(file, nullptr);
      const int32_t length = static_cast<int32_t>(name.size());
      EXPECT_EQ(printed(name_view{nullptr, length, fileno(file), 5}),
                printed(held_name(name.data(), length)));
      std::fclose(file);
    }
  }
}

}  // namespace

// qarpack against what only POSIX systems offer here: symbolic links, FIFOs, /dev/full.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/qarpack_cases.h"

namespace fs = std::filesystem;

namespace {

// Gives run_pack_cases a table in which a setup function fills a scratch directory, and the
// remaining fields state operands, exit code, both outputs and the tree left behind. A link to a
// regular file is packed under the link's own name with its target's contents. Links to a
// directory, to nothing or to themselves are passed over without an error, and so is a FIFO.
TEST(QarpackPosix, OnlyRegularFilesAndLinksToThemArePacked) {
  const std::string hidden_and_link =
      archive_of({{".hidden", "h"}, {"A.txt", "hi"}, {"file-link", "hi"}});
  run_pack_cases({
      {"only regular files, links to them included",
       [](const scoped_temp_dir& d) {
         make_mixed_folder(d);
         // The target is resolved from the link's own folder, so this reaches s/A.txt.
         fs::create_symlink("A.txt", d / "s/file-link");
         fs::create_symlink("sub", d / "s/dir-link");
         fs::create_symlink("nowhere", d / "s/dangling");
         fs::create_symlink("loop", d / "s/loop");
         // Opening a FIFO for reading normally blocks until a writer appears, so a packer that
         // opened it would hang.
         ASSERT_EQ(mkfifo((d / "s/fifo").c_str(), 0644), 0);
       },
       {"s"},
       0,
       "Packing '.hidden'\nPacking 'A.txt'\nPacking 'file-link'\n",
       "",
       mixed_folder_with({{"s/file-link", "-> A.txt"},
                          {"s/dir-link", "-> sub"},
                          {"s/dangling", "-> nowhere"},
                          {"s/loop", "-> loop"},
                          {"s/fifo", "<special>"},
                          {"s.qar", hidden_and_link}})},
      {"the archive to a device that refuses writes",
       make_example,
       {"data", "/dev/full"},
       8,
       "",
       "Error writing number of files: " + error_text(ENOSPC) + "\n",
       example_only},
  });
}

TEST(QarpackPosix, NamesWithControlBytesArePrintedSafelyAndStoredAsTheyAre) {
  const std::string archive = archive_of({{"esc\033[2J", "1"}, {"line\nPacking 'x'", "2"}});
  run_pack_cases({
      {"progress lines",
       [](const scoped_temp_dir& d) {
         make_directory(d / "n");
         write_file(d / "n/esc\033[2J", "1");
         // The newline would otherwise forge a second progress line.
         write_file(d / "n/line\nPacking 'x'", "2");
       },
       {"n"},
       0,
       "Packing 'esc\\033[2J'\nPacking 'line\\nPacking 'x''\n",
       "",
       {{"n", "<dir>"}, {"n/esc\033[2J", "1"}, {"n/line\nPacking 'x'", "2"}, {"n.qar", archive}}},
  });
}

}  // namespace

// Keys are names, not URLs: keys of every kind (dot segments, '?', '#', '%', '+', spaces,
// non-ASCII, '//') packed into, listed, read and extracted from a real S3 server (moto's, its
// signature checks on), compared by bytes with the same archive on disk; splits whose parts are
// large (members copied by the block copy), whose keys hold '?', that miss a part or their first
// part; and bucket names that would aim a signed request at another host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/support/run_program_posix.h"
#include "tests/support/s3_server.h"
#include "tests/support/test_support.h"

#ifndef QAR_SOURCE_DIR
#error "the tests need QAR_SOURCE_DIR"
#endif

namespace {

using tree = std::map<std::string, std::string>;

// The key of piece number `part` of the split of "q/a?b.qar", such as "q/a?b.part0002.qar".
std::string part_key(const std::string& key, int part) {
  const std::string stem = key.substr(0, key.size() - 4);
  std::string number = std::to_string(part);
  number.insert(0, 4 - number.size(), '0');
  return stem + ".part" + number + ".qar";
}

// A tree with a member over 1 MiB and names of their own unusual kinds.
tree unusual_tree() {
  return {{"big", random_bytes(1500000, 3)},
          {"n/\xc3\xa9 ?#%25+.txt", "an unusual name"},
          {"n/a", random_bytes(300000, 4)},
          {"small", "s"}};
}

TEST(S3Keys, EveryCommandTakesAKeyAsItIs) {
  ASSERT_TRUE(s3_server_available()) << s3_server_missing;
  scoped_temp_dir dir;
  make_directory(dir / "bucket");
  make_directory(dir / "bucket/k");
  // What the dot segments would reach if they were resolved: never read, never written.
  const std::string innocent = archive_of({{"innocent", "x"}});
  write_file(dir / "bucket/k/evil.qar", innocent);
  write_file(dir / "bucket/k/a.qar", innocent);
  make_directory(dir / "src");
  const tree files = unusual_tree();
  for (const auto& [name, bytes] : files) {
    const size_t slash = name.rfind('/');
    const std::string folder = dir / ("src/" + name.substr(0, std::min(slash, name.size())));
    if (slash != std::string::npos && !path_exists(folder)) make_directory(folder);
    write_file(dir / ("src/" + name), bytes);
  }
  tree extracted_tree = files;
  extracted_tree["n"] = "<dir>";
  make_directory(dir / "scratch");
  const s3_server server(dir / "bucket", dir / "scratch");
  ASSERT_TRUE(server.started()) << server.log();
  const std::vector<std::string> environment = server.signed_environment(dir.path());
  ASSERT_EQ(run_program("qar", {"pack", "-o", "local.qar", "-C", "src", "."}, dir.path()).exit_code, 0);
  const std::string local_listing =
      run_program("qar", {"list", "-l", "local.qar"}, dir.path()).out;

  const char* const keys[] = {
      "k/x/../evil.qar",  // a dot-dot segment: not k/evil.qar
      "k/./a.qar",        // a dot segment: not k/a.qar
      "q/a?b.qar",        // '?' and '#' start nothing in a key
      "q/a#b.qar",
      "q/100%25.qar",     // '%' is a byte of the key, never decoded
      "q/a%.qar",
      "q/a+b.qar",        // '+' is no space
      "q/a b.qar",
      "q/\xc3\xa9t\xc3\xa9.qar",
      "q//double.qar",    // an empty segment is kept
  };
  int n = 0;
  for (const std::string key : keys) {
    SCOPED_TRACE(key);
    const std::string url = "s3://bucket/" + key;
    const program_result packed = run_program_with_environment(
        "qar", {"pack", "-o", url, "-C", "src", "."}, dir.path(), environment);
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    const program_result listed =
        run_program_with_environment("qar", {"list", "-l", url}, dir.path(), environment);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, local_listing);
    const program_result cat =
        run_program_with_environment("qar", {"cat", url, "big"}, dir.path(), environment);
    EXPECT_EQ(cat.exit_code, 0) << cat.err;
    EXPECT_TRUE(cat.out == files.at("big"));
    const std::string out = "out" + std::to_string(n++);
    const program_result extracted = run_program_with_environment(
        "qar", {"extract", "-C", out, url}, dir.path(), environment);
    EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
    EXPECT_TRUE(tree_snapshot(dir / out) == extracted_tree);
    // A split under the same kind of key: every part whole, found from its first part.
    const std::string split_key = "s/" + std::to_string(n) + "/" + key.substr(key.find('/') + 1);
    const program_result split = run_program_with_environment(
        "qar", {"pack", "--split", "2M", "-o", "s3://bucket/" + split_key, "-C", "src", "."},
        dir.path(), environment);
    ASSERT_EQ(split.exit_code, 0) << split.err;
    const program_result from_parts = run_program_with_environment(
        "qar", {"extract", "-C", out + "-split", "s3://bucket/" + part_key(split_key, 1)},
        dir.path(), environment);
    EXPECT_EQ(from_parts.exit_code, 0) << from_parts.err;
    EXPECT_TRUE(tree_snapshot(dir / (out + "-split")) == extracted_tree);
  }
  // The objects the dot segments would have named are as they were.
  for (const char* key : {"s3://bucket/k/evil.qar", "s3://bucket/k/a.qar"}) {
    const program_result listed =
        run_program_with_environment("qar", {"list", key}, dir.path(), environment);
    EXPECT_EQ(listed.out, "innocent\n") << key;
  }
  // The prefix lists every archive under it, by its own key, each split once from its first
  // part: nothing left out, nothing said.
  const program_result prefix =
      run_program_with_environment("qar", {"list", "s3://bucket/q/"}, dir.path(), environment);
  EXPECT_EQ(prefix.exit_code, 0);
  std::string left_out;
  for (const char* key : {"a b", "a#b", "a%", "a+b", "a?b", "\xc3\xa9t\xc3\xa9"}) {
    left_out += std::string("qar: s3://bucket/q/") + key +
                ".qar: 4 members left out (names an earlier archive holds): 'big' (entry 0), "
                "'n/a' (entry 1), 'n/\xc3\xa9 ?#%25+.txt' (entry 2), ...\n";
  }
  EXPECT_EQ(prefix.err, left_out);
  // A split whose key holds '?' listed by its prefix: every part, once.
  const program_result split_prefix =
      run_program_with_environment("qar", {"list", "-l", "s3://bucket/s/3/"}, dir.path(), environment);
  EXPECT_EQ(split_prefix.exit_code, 0);
  EXPECT_EQ(split_prefix.err, "");
  EXPECT_EQ(split_prefix.out,
            run_program_with_environment("qar", {"list", "-l", "s3://bucket/s/3/a?b.part0001.qar"},
                                         dir.path(), environment)
                .out);
}

// Three members of 2,000,000 bytes, packed with --split 3M: each part holds one whole, in a store
// as on disk (every part was put cut to its index once).
TEST(S3Keys, ASplitOfLargeMembersIsPutWhole) {
  ASSERT_TRUE(s3_server_available()) << s3_server_missing;
  scoped_temp_dir dir;
  make_directory(dir / "bucket");
  make_directory(dir / "src");
  tree files;
  for (int k = 0; k < 3; ++k) {
    files["f" + std::to_string(k)] = random_bytes(2000000, 20 + k);
    write_file(dir / ("src/f" + std::to_string(k)), files["f" + std::to_string(k)]);
  }
  make_directory(dir / "scratch");
  const s3_server server(dir / "bucket", dir / "scratch");
  ASSERT_TRUE(server.started()) << server.log();
  const std::vector<std::string> environment = server.signed_environment(dir.path());
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    const program_result packed = run_program_with_environment(
        "qar", {"pack", "-j", jobs, "--split", "3M", "-o", "s3://bucket/r.qar", "-C", "src", "."},
        dir.path(), environment);
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    const program_result verified = run_program_with_environment(
        "qar", {"verify", "s3://bucket/r.part0001.qar"}, dir.path(), environment);
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_EQ(verified.out,
              "s3://bucket/r.part0001.qar: 1 member, checksums match, no findings\n"
              "s3://bucket/r.part0002.qar: 1 member, checksums match, no findings\n"
              "s3://bucket/r.part0003.qar: 1 member, checksums match, no findings\n");
    const std::string out = std::string("out-") + jobs;
    const program_result extracted = run_program_with_environment(
        "qar", {"extract", "-C", out, "s3://bucket/r.part0001.qar"}, dir.path(), environment);
    EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
    EXPECT_TRUE(tree_snapshot(dir / out) == files);
  }
  // One object, likewise.
  ASSERT_EQ(run_program_with_environment("qar", {"pack", "-o", "s3://bucket/one.qar", "-C", "src", "."},
                                         dir.path(), environment)
                .exit_code,
            0);
  const program_result one = run_program_with_environment(
      "qar", {"extract", "-C", "one", "s3://bucket/one.qar"}, dir.path(), environment);
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_TRUE(tree_snapshot(dir / "one") == files);
}

// A split missing a middle part, parts whose first part is missing, and a part cut short: what
// is there is read, what is missing or wrong is named, and the run fails; in a bucket as on disk.
TEST(S3Keys, ADamagedSplitIsNamedAsSuch) {
  ASSERT_TRUE(s3_server_available()) << s3_server_missing;
  scoped_temp_dir dir;
  make_directory(dir / "src");
  for (int k = 0; k < 4; ++k) write_file(dir / ("src/f" + std::to_string(k)), random_bytes(30000, k));
  make_directory(dir / "bucket");
  for (const char* folder : {"bucket/sp", "bucket/sp3", "bucket/cut"}) {
    make_directory(dir / folder);
    ASSERT_EQ(run_program("qar", {"pack", "--split", "40K", "-o", std::string(folder) + "/x.qar",
                                  "-C", "src", "."},
                          dir.path())
                  .exit_code,
              0);
  }
  ASSERT_TRUE(path_exists(dir / "bucket/sp/x.part0004.qar"));
  ASSERT_EQ(std::remove((dir / "bucket/sp/x.part0003.qar").c_str()), 0);
  ASSERT_EQ(std::remove((dir / "bucket/sp3/x.part0001.qar").c_str()), 0);
  write_file(dir / "bucket/sp3/whole.qar", archive_of({{"w", "whole"}}));
  const std::string part2 = read_file(dir / "bucket/cut/x.part0002.qar");
  write_file(dir / "bucket/cut/x.part0002.qar", part2.substr(0, part2.size() - 100));
  make_directory(dir / "scratch");
  const s3_server server(dir / "bucket", dir / "scratch");
  ASSERT_TRUE(server.started()) << server.log();
  const std::vector<std::string> environment = server.signed_environment(dir.path());
  struct damaged_case {
    const char* label;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const damaged_case cases[] = {
      {"a middle part missing, by its prefix", {"list", "s3://bucket/sp/"}, "f0\nf1\n",
       "qar: s3://bucket/sp/x.part0003.qar: missing, though its split goes on with "
       "s3://bucket/sp/x.part0004.qar\n"},
      {"a middle part missing, by its first part", {"list", "s3://bucket/sp/x.part0001.qar"},
       "f0\nf1\n",
       "qar: s3://bucket/sp/x.part0003.qar: missing, though its split goes on with "
       "s3://bucket/sp/x.part0004.qar\n"},
      {"a middle part missing, on disk", {"list", "bucket/sp/x.part0001.qar"}, "f0\nf1\n",
       "qar: bucket/sp/x.part0003.qar: missing, though its split goes on with "
       "bucket/sp/x.part0004.qar\n"},
      {"later parts without their first", {"list", "s3://bucket/sp3/"}, "w\n",
       "qar: s3://bucket/sp3/x.part0002.qar: its split's first part is missing: "
       "s3://bucket/sp3/x.part0001.qar\n"
       "qar: s3://bucket/sp3/x.part0003.qar: its split's first part is missing: "
       "s3://bucket/sp3/x.part0001.qar\n"
       "qar: s3://bucket/sp3/x.part0004.qar: its split's first part is missing: "
       "s3://bucket/sp3/x.part0001.qar\n"},
      {"a part cut short, verified on disk", {"verify", "bucket/cut/x.part0001.qar"},
       "bucket/cut/x.part0001.qar: 1 member, checksums match, no findings\n"
       "bucket/cut/x.part0002.qar: entry 0 'f1': data runs past the end of the file\n"
       "bucket/cut/x.part0003.qar: 1 member, checksums match, no findings\n"
       "bucket/cut/x.part0004.qar: 1 member, checksums match, no findings\n",
       "qar: bucket/cut/x.part0002.qar: 1 finding\n"},
      {"a part cut short, verified by its prefix", {"verify", "s3://bucket/cut/"},
       "s3://bucket/cut/x.part0001.qar: 1 member, checksums match, no findings\n"
       "s3://bucket/cut/x.part0002.qar: entry 0 'f1': data runs past the end of the file\n"
       "s3://bucket/cut/x.part0003.qar: 1 member, checksums match, no findings\n"
       "s3://bucket/cut/x.part0004.qar: 1 member, checksums match, no findings\n",
       "qar: s3://bucket/cut/x.part0002.qar: 1 finding\n"},
      {"a middle part missing, verified", {"verify", "s3://bucket/sp/"},
       "s3://bucket/sp/x.part0001.qar: 1 member, checksums match, no findings\n"
       "s3://bucket/sp/x.part0002.qar: 1 member, checksums match, no findings\n",
       "qar: s3://bucket/sp/x.part0003.qar: missing, though its split goes on with "
       "s3://bucket/sp/x.part0004.qar\n"},
  };
  for (const damaged_case& c : cases) {
    SCOPED_TRACE(c.label);
    const program_result result =
        run_program_with_environment("qar", c.args, dir.path(), environment);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // What is there is extracted all the same.
  const program_result extracted = run_program_with_environment(
      "qar", {"extract", "-C", "out", "s3://bucket/sp/"}, dir.path(), environment);
  EXPECT_EQ(extracted.exit_code, 1);
  EXPECT_EQ(tree_snapshot(dir / "out"),
            (tree{{"f0", random_bytes(30000, 0)}, {"f1", random_bytes(30000, 1)}}));
}

// What a store or its connection says is said in words: a connection refused to an object, a
// listing or an upload; a prefix written without its '/'.
TEST(S3Keys, TheWordsSayWhatHappened) {
  ASSERT_TRUE(s3_server_available()) << s3_server_missing;
  scoped_temp_dir dir;
  make_directory(dir / "bucket");
  make_directory(dir / "bucket/train");
  write_file(dir / "bucket/train/a.qar", archive_of({{"a", "1"}}));
  make_directory(dir / "src");
  write_file(dir / "src/f", "f");
  make_directory(dir / "scratch");
  const s3_server server(dir / "bucket", dir / "scratch");
  ASSERT_TRUE(server.started()) << server.log();
  const std::vector<std::string> environment = server.signed_environment(dir.path());
  const program_result prefix =
      run_program_with_environment("qar", {"list", "s3://bucket/train"}, dir.path(), environment);
  EXPECT_EQ(prefix.exit_code, 1);
  EXPECT_EQ(prefix.err, "qar: s3://bucket/train: no such object; it is a prefix: s3://bucket/train/\n");
  const program_result missing =
      run_program_with_environment("qar", {"list", "s3://bucket/none"}, dir.path(), environment);
  EXPECT_EQ(missing.err, "qar: s3://bucket/none: NoSuchKey: The specified key does not exist.\n");
  std::vector<std::string> closed = environment;
  closed[1] = "AWS_ENDPOINT_URL=http://127.0.0.1:" + std::to_string(free_local_port());
  const std::vector<std::string> commands[] = {
      {"list", "s3://bucket/train/a.qar"}, {"list", "s3://bucket/train/"},
      {"pack", "-o", "s3://bucket/new.qar", "-C", "src", "."}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[1]);
    const program_result refused = run_program_with_environment("qar", command, dir.path(), closed);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find(": could not connect: "), std::string::npos) << refused.err;
  }
}

// A bucket's name becomes a part of a host's name or of a path: one that could name another host
// ("localhost:19504#", "2130706433:19504?") is refused before any request, so no key id,
// signature or token leaves.
TEST(S3Keys, ABucketNameThatIsNoneIsRefusedBeforeAnyRequest) {
  scoped_temp_dir dir;
  const std::vector<std::string> environment = {
      "HOME=" + dir.path(), "AWS_ACCESS_KEY_ID=AKIAEXAMPLE", "AWS_SECRET_ACCESS_KEY=secret"};
  const std::pair<const char*, const char*> cases[] = {
      {"s3://localhost:19504#/x.qar", "'localhost:19504#'"},
      {"s3://2130706433:19504?/x.qar", "'2130706433:19504?'"},
      {"s3://user@host/x.qar", "'user@host'"},
      {"s3://b%2e/x.qar", "'b%2e'"},
      {"s3://ab/x.qar", "'ab'"},
  };
  for (const auto& [url, shown] : cases) {
    SCOPED_TRACE(url);
    for (const char* command : {"list", "verify"}) {
      const program_result result =
          run_program_with_environment("qar", {command, url}, dir.path(), environment);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.err, std::string("qar: ") + url + ": " + shown +
                                " is no bucket's name (3 to 255 of letters, digits, '.', '-' and "
                                "'_')\n");
    }
  }
}

}  // namespace

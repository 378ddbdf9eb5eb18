// s3:// objects read and written with signed requests on a real S3 server (moto's, with its
// signature checks on): a private bucket read as the same archive on disk reads, with credentials
// from the environment or from a profile in a credentials file; an archive packed straight into
// it; wrong or missing credentials, a missing key and a missing bucket named in the store's own
// words, a refused upload leaving the old object, and never a secret in what is printed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program_posix.h"
#include "tests/support/s3_server.h"
#include "tests/support/test_support.h"

#ifndef QAR_SOURCE_DIR
#error "the tests need QAR_SOURCE_DIR"
#endif

namespace {

const std::string signature_refused =
    "SignatureDoesNotMatch: the secret key does not match the key id, this machine's clock is "
    "off, or the server checks the signature of another form of the request than S3 does\n";

// A proxy before the server that closes each connection after its first 20,000 bytes from the
// client (tests/http/cutting_proxy.py), stopped with the test; `environment` made to go through it.
struct cutting_proxy {
  int port;
  child_process process;
  cutting_proxy(const s3_server& server, const std::string& output)
      : port(free_local_port()),
        process({"python3", std::string(QAR_SOURCE_DIR) + "/tests/http/cutting_proxy.py",
                 std::to_string(port), std::to_string(server.port()), "20000"},
                output) {
    for (int k = 0; k < 250 && !port_answers(port); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<std::string> through(std::vector<std::string> environment) const {
    for (std::string& variable : environment) {
      if (variable.rfind("AWS_ENDPOINT_URL=", 0) == 0) {
        variable = "AWS_ENDPOINT_URL=http://127.0.0.1:" + std::to_string(port);
      }
    }
    return environment;
  }
};

TEST(S3, APrivateBucketIsReadAndWrittenWithSignedRequests) {
  // The server comes with the machine's Python (moto, with boto3): a machine without it fails
  // here with that reason rather than skipping.
  ASSERT_TRUE(s3_server_available()) << s3_server_missing;
  scoped_temp_dir dir;
  make_directory(dir / "bucket");
  const std::string archive = archive_of({{"A.txt", "hi"},
                                          {"d/inner", random_bytes(3000, 1)},
                                          {"large", random_bytes(200000, 2)}});
  write_file(dir / "bucket/a.qar", archive);
  write_file(dir / "a.qar", archive);
  make_directory(dir / "scratch");
  const s3_server server(dir / "bucket", dir / "scratch");
  ASSERT_TRUE(server.started()) << server.log();
  const std::string url = "s3://bucket/a.qar";
  // HOME points at the test's folder: nothing of the machine's own ~/.aws is read.
  const std::vector<std::string> base = {"HOME=" + dir.path(),
                                         "AWS_ENDPOINT_URL=" + server.endpoint()};
  std::vector<std::string> signed_by_environment = base;
  signed_by_environment.push_back("AWS_ACCESS_KEY_ID=" + server.key_id());
  signed_by_environment.push_back("AWS_SECRET_ACCESS_KEY=" + server.secret());
  make_directory(dir / ".aws");
  write_file(dir / ".aws/credentials", "[other]\naws_access_key_id = " + server.key_id() +
                                           "\naws_secret_access_key = " + server.secret() + "\n");
  std::vector<std::string> signed_by_profile = base;
  signed_by_profile.push_back("AWS_PROFILE=other");
  for (const auto& environment : {signed_by_environment, signed_by_profile}) {
    SCOPED_TRACE(environment.back());
    const program_result local = run_program("qar", {"list", "-l", "a.qar"}, dir.path());
    const program_result listed =
        run_program_with_environment("qar", {"list", "-l", url}, dir.path(), environment);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, local.out);
    const program_result printed =
        run_program_with_environment("qar", {"cat", url, "A.txt", "large"}, dir.path(), environment);
    EXPECT_EQ(printed.exit_code, 0) << printed.err;
    EXPECT_TRUE(printed.out == "hi" + random_bytes(200000, 2));
  }
  const program_result extracted = run_program_with_environment(
      "qar", {"extract", "-C", "out", url}, dir.path(), signed_by_environment);
  EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
  EXPECT_EQ(read_file(dir / "out/d/inner"), random_bytes(3000, 1));

  // Written straight into the bucket, and read back as the same archive packed to a file.
  make_directory(dir / "src");
  write_file(dir / "src/one", "1");
  write_file(dir / "src/two", random_bytes(70000, 3));
  const program_result packed = run_program_with_environment(
      "qar", {"pack", "-o", "s3://bucket/new.qar", "-C", "src", "."}, dir.path(),
      signed_by_environment);
  EXPECT_EQ(packed.exit_code, 0) << packed.err;
  EXPECT_EQ(packed.err, "");
  ASSERT_EQ(run_program("qar", {"pack", "-o", "new.qar", "-C", "src", "."}, dir.path()).exit_code, 0);
  const program_result put_back = run_program_with_environment(
      "qar", {"cat", "s3://bucket/new.qar", "one", "two"}, dir.path(), signed_by_environment);
  EXPECT_TRUE(put_back.out == "1" + random_bytes(70000, 3)) << put_back.err;
  EXPECT_EQ(run_program_with_environment("qar", {"list", "-l", "s3://bucket/new.qar"}, dir.path(),
                                         signed_by_environment)
                .out,
            run_program("qar", {"list", "-l", "new.qar"}, dir.path()).out);

  struct refusal {
    const char* name;
    std::string url;
    std::vector<std::string> environment;
    std::string err;
  };
  std::vector<std::string> wrong_secret = base;
  wrong_secret.push_back("AWS_ACCESS_KEY_ID=" + server.key_id());
  wrong_secret.push_back("AWS_SECRET_ACCESS_KEY=not-" + server.secret());
  std::vector<std::string> unknown_key = base;
  unknown_key.push_back("AWS_ACCESS_KEY_ID=AKIAUNKNOWN000000000");
  unknown_key.push_back("AWS_SECRET_ACCESS_KEY=" + server.secret());
  const refusal refusals[] = {
      {"a wrong secret", url, wrong_secret,
       "qar: s3://bucket/a.qar: " + signature_refused},
      {"an unknown key", url, unknown_key, "{any}InvalidAccessKeyId{any}\n"},
      {"a missing key", "s3://bucket/none.qar", signed_by_environment,
       "qar: s3://bucket/none.qar: NoSuchKey: The specified key does not exist.\n"},
      {"a missing bucket", "s3://none/a.qar", signed_by_environment,
       "qar: s3://none/a.qar: NoSuchBucket: The specified bucket does not exist\n"},
      {"no credentials", url, base,
       "qar: s3://bucket/a.qar: no AWS credentials: none in AWS_ACCESS_KEY_ID and "
       "AWS_SECRET_ACCESS_KEY, nor for profile 'default' in " + dir.path() +
           "/.aws/credentials or " + dir.path() +
           "/.aws/config (a public bucket is read unsigned: --no-sign-request, anonymous=True "
           "in Python)\n"},
  };
  // A refused upload leaves the object that stood there as it was.
  const program_result refused_put = run_program_with_environment(
      "qar", {"pack", "-o", url, "-C", "src", "."}, dir.path(), wrong_secret);
  EXPECT_EQ(refused_put.exit_code, 1);
  EXPECT_EQ(refused_put.err,
            "qar: s3://bucket/a.qar: " + signature_refused);
  EXPECT_EQ(run_program_with_environment("qar", {"list", "-l", url}, dir.path(),
                                         signed_by_environment)
                .out,
            run_program("qar", {"list", "-l", "a.qar"}, dir.path()).out);
  // So does an upload cut off on its way (a proxy passes its first 20,000 bytes, then closes).
  {
    const cutting_proxy proxy(server, dir / "scratch/proxy.out");
    const program_result cut_put = run_program_with_environment(
        "qar", {"pack", "-o", url, "-C", "src", "."}, dir.path(),
        proxy.through(signed_by_environment));
    EXPECT_EQ(cut_put.exit_code, 1);
    EXPECT_TRUE(matches_output("qar: s3://bucket/a.qar: {any}\n", cut_put.err)) << cut_put.err;
    EXPECT_EQ(run_program_with_environment("qar", {"list", "-l", url}, dir.path(),
                                           signed_by_environment)
                  .out,
              run_program("qar", {"list", "-l", "a.qar"}, dir.path()).out);
  }
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const program_result result =
        run_program_with_environment("qar", {"list", r.url}, dir.path(), r.environment);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(matches_output(r.err, result.err)) << result.err;
    EXPECT_EQ(result.err.find(server.secret()), std::string::npos);
  }
}

// The lines of the server's request log that hold `text`.
int requests_holding(const std::string& log, const std::string& text) {
  int count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

TEST(S3, APrefixOrAPatternNamesEveryArchiveListedThereOverPages) {
  ASSERT_TRUE(s3_server_available()) << s3_server_missing;
  scoped_temp_dir dir;
  make_directory(dir / "bucket");
  make_directory(dir / "bucket/train");
  make_directory(dir / "bucket/train/deeper");
  write_file(dir / "bucket/train/a.qar", archive_of({{"a1", "one"}, {"same", "from a"}}));
  write_file(dir / "bucket/train/z.qar", archive_of({{"same", "from z"}, {"z1", "last"}}));
  write_file(dir / "bucket/train/deeper/b.qar", archive_of({{"b1", "below"}}));
  write_file(dir / "bucket/other.qar", archive_of({{"o", "other"}}));
  // Opened side by side, failures said in the set's order: the first one only.
  make_directory(dir / "bucket/damaged");
  write_file(dir / "bucket/damaged/a.qar", archive_of({{"a", "whole"}}));
  write_file(dir / "bucket/damaged/b.qar", "xx");
  write_file(dir / "bucket/damaged/c.qar", le32(-1));
  // More keys than a page holds (1,000) between the two archives: z.qar is on the second page.
  for (int k = 0; k < 1000; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "train/pad-%04d.txt", k);
    write_file(dir / ("bucket/" + std::string(name)), "x");
  }
  make_directory(dir / "scratch");
  const s3_server server(dir / "bucket", dir / "scratch");
  ASSERT_TRUE(server.started()) << server.log();
  const std::vector<std::string> environment = server.signed_environment(dir.path());
  struct listing_case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    std::string out;
    std::string err;
    int list_requests;  // -1: not counted
  };
  const std::string shadowed =
      "qar: s3://bucket/train/z.qar: 1 member left out (names an earlier archive holds): 'same' "
      "(entry 0)\n";
  const listing_case cases[] = {
      {"a prefix: the archives right under it, in key order, over two pages",
       {"list", "s3://bucket/train/"}, 0, "a1\nsame\nz1\n", shadowed, 2},
      {"a pattern", {"list", "s3://bucket/train/*.qar"}, 0, "a1\nsame\nz1\n", shadowed, 2},
      // (No prefix before the first '*': the whole bucket is listed.)
      {"a pattern whose '*' stands for a folder", {"list", "s3://bucket/*/deeper/*.qar"}, 0,
       "b1\n", "", 2},
      {"a listing among other archives", {"list", "s3://bucket/other.qar", "s3://bucket/train/z*"},
       0, "o\nsame\nz1\n", "", 1},
      {"cat reads the first archive that holds a name",
       {"cat", "s3://bucket/train/", "same", "z1"}, 0, "from alast", "", -1},
      {"cat -a", {"cat", "s3://bucket/other.qar", "-a", "s3://bucket/train/", "o", "a1"}, 0,
       "otherone", "", -1},
      {"verify: each archive in turn", {"verify", "s3://bucket/train/"}, 0,
       "s3://bucket/train/a.qar: 2 members, no checksums, no findings\n"
       "s3://bucket/train/z.qar: 2 members, no checksums, no findings\n",
       "", 2},
      {"damaged archives: the first in key order is named",
       {"list", "s3://bucket/damaged/"}, 1, "",
       "qar: s3://bucket/damaged/b.qar: the archive ends inside its index\n", 1},
      {"a prefix with no archive", {"list", "s3://bucket/none/"}, 1, "",
       "qar: s3://bucket/none/: no archive there\n", 1},
      {"a missing bucket", {"list", "s3://none/train/"}, 1, "",
       "qar: s3://none/train/: NoSuchBucket: The specified bucket does not exist\n", 1},
  };
  const std::string requests = dir / "scratch/ready.requests";
  for (const listing_case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged_before = read_file(requests).size();
    const program_result result =
        run_program_with_environment("qar", c.arguments, dir.path(), environment);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    if (c.list_requests >= 0) {
      EXPECT_EQ(requests_holding(read_file(requests).substr(logged_before), "list-type=2"),
                c.list_requests);
    }
  }
  // A wrong secret is named for the listing, as for an object.
  std::vector<std::string> wrong_secret = environment;
  wrong_secret.back() = "AWS_SECRET_ACCESS_KEY=not-" + server.secret();
  const program_result refused =
      run_program_with_environment("qar", {"list", "s3://bucket/train/"}, dir.path(), wrong_secret);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "qar: s3://bucket/train/: " + signature_refused);
}

// A split packed into a bucket: its parts read from the first part or by their prefix as the
// same split on disk reads; packed again in fewer parts, the parts left of the longer split are
// deleted before the new first part appears; a refused upload leaves the split whole, one cut
// off midway leaves no first part.
TEST(S3, ASplitIsPackedIntoABucketPartByPart) {
  ASSERT_TRUE(s3_server_available()) << s3_server_missing;
  scoped_temp_dir dir;
  make_directory(dir / "bucket");
  make_directory(dir / "src");
  for (int k = 0; k < 4; ++k) write_file(dir / ("src/f" + std::to_string(k)), random_bytes(30000, k));
  make_directory(dir / "scratch");
  const s3_server server(dir / "bucket", dir / "scratch");
  ASSERT_TRUE(server.started()) << server.log();
  const std::vector<std::string> environment = server.signed_environment(dir.path());
  for (const char* size : {"40K", "1M"}) {
    SCOPED_TRACE(size);
    const program_result packed = run_program_with_environment(
        "qar", {"pack", "--split", size, "-o", "s3://bucket/split/data.qar", "-C", "src", "."},
        dir.path(), environment);
    EXPECT_EQ(packed.exit_code, 0) << packed.err;
    const std::string local_folder = std::string("local-") + size;
    make_directory(dir / local_folder);
    ASSERT_EQ(run_program("qar", {"pack", "--split", size, "-o", local_folder + "/data.qar", "-C",
                                  "src", "."},
                          dir.path())
                  .exit_code,
              0);
    const program_result local =
        run_program("qar", {"list", "-l", local_folder + "/data.part0001.qar"}, dir.path());
    for (const char* source : {"s3://bucket/split/data.part0001.qar", "s3://bucket/split/"}) {
      const program_result listed =
          run_program_with_environment("qar", {"list", "-l", source}, dir.path(), environment);
      EXPECT_EQ(listed.exit_code, 0) << listed.err;
      EXPECT_EQ(listed.out, local.out) << source;
      // (A listing of the prefix holds the later parts too: the first part brings them, once.)
      EXPECT_EQ(listed.err, "") << source;
    }
  }
  // Refused at its first request (a wrong secret): the split that stood there stays whole.
  const std::vector<std::string> pack_split = {"pack", "--split", "40K", "-o",
                                               "s3://bucket/split/data.qar", "-C", "src", "."};
  std::vector<std::string> wrong_secret = environment;
  wrong_secret.back() = "AWS_SECRET_ACCESS_KEY=not-" + server.secret();
  EXPECT_EQ(run_program_with_environment("qar", pack_split, dir.path(), wrong_secret).exit_code, 1);
  const std::vector<std::string> list_split = {"list", "-l", "s3://bucket/split/data.part0001.qar"};
  EXPECT_EQ(run_program_with_environment("qar", list_split, dir.path(), environment).out,
            run_program("qar", {"list", "-l", "local-1M/data.part0001.qar"}, dir.path()).out);
  // Cut off midway (a proxy closes each connection after 20,000 bytes, within the first part
  // put): the old first part was deleted first, so no reader meets parts of two splits.
  const cutting_proxy proxy(server, dir / "scratch/proxy.out");
  EXPECT_EQ(run_program_with_environment("qar", pack_split, dir.path(), proxy.through(environment))
                .exit_code,
            1);
  const program_result after_cut =
      run_program_with_environment("qar", list_split, dir.path(), environment);
  EXPECT_EQ(after_cut.exit_code, 1);
  EXPECT_EQ(after_cut.err,
            "qar: s3://bucket/split/data.part0001.qar: NoSuchKey: The specified key does not "
            "exist.\n");
  const program_result prefix = run_program_with_environment(
      "qar", {"pack", "-o", "s3://bucket/split/", "-C", "src", "."}, dir.path(), environment);
  EXPECT_EQ(prefix.exit_code, 2);
  EXPECT_EQ(prefix.err,
            "qar: pack: -o s3://BUCKET/KEY names one object (such as train/data.qar)\n"
            "usage: qar pack -o ARCHIVE|- [-C DIR] [-v] [--flat] [-T LIST|-] [--exclude PATTERN]\n"
            "                [--split SIZE] [-j N] [--no-trailer] PATH...\n");
}

}  // namespace

// s3://BUCKET/KEY located as the AWS command line locates it: the environment before the profile,
// the profile's credentials file before its config file, the region and endpoint from either, a
// custom endpoint by path unless the profile asks for virtual hosts; and a missing credential
// named with where it was looked for, never with a secret.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lib/remote/s3_location.h"
#include "tests/support/test_support.h"

namespace {

using environment = std::map<std::string, std::string>;

// Stands in for the process environment: s3_locate gets this function with the address of a map as
// `context`, so a case sees only the variables its row lists. A missing name gives null, while a
// variable set to nothing gives an empty string. The pointer leads into the map's own string, so
// the map has to stay alive and unchanged while it is in use.
const char* look_up(void* context, const char* name) {
  // The cast is unchecked: `context` must be the address of an `environment`. Being const, the map
  // is searched with find, and asking for an absent name adds nothing to it.
  const environment& variables = *static_cast<const environment*>(context);
  const auto found = variables.find(name);
  return found != variables.end() ? found->second.c_str() : nullptr;
}

// What one call gave, held as copies that outlive the released location. The rows below fill it by
// position, and six of the fields are strings, so two values swapped in a row, or fields reordered
// here, would still compile.
struct located {
  qar_result result;
  std::string url, region, key_id, secret, token, why;
};

// Runs s3_locate once and copies out its answer. `variables` is taken by value, so the strings
// look_up points into last until this function returns, past the release of the location.
located locate(const std::string& url, environment variables, bool anonymous = false) {
  s3_location location;
  // The longest message expected below holds the temporary folder's path twice, and must fit here
  // with its terminator.
  char why[512];
  located seen;
  seen.result = s3_locate(url.c_str(), anonymous, look_up, &variables, &location, why, sizeof why);
  // Copied on success too, where the rows expect it empty; the buffer starts uninitialised, so
  // this relies on s3_locate ending the string either way.
  seen.why = why;
  // After a failure the location is neither read nor released, and the fields stay empty, as the
  // failing rows expect.
  if (seen.result == QAR_OK) {
    seen.url = location.url;
    seen.region = location.region;
    // "-" marks a null pointer, which a std::string can't be built from, and keeps it apart from
    // an empty value: keys without a session token give "-" as the token.
    seen.key_id = location.key_id != nullptr ? location.key_id : "-";
    seen.secret = location.secret != nullptr ? location.secret : "-";
    seen.token = location.token != nullptr ? location.token : "-";
    // Only after the copies above, since the release ends the use of the location's pointers.
    s3_location_release(&location);
  }
  return seen;
}

TEST(S3Location, FoundAsTheAwsCommandLineFindsIt) {
  scoped_temp_dir dir;
  make_directory(dir / ".aws");
  // Each source has its own values (FILEKEY, WORKKEY, later CONFIGKEY and ENVKEY), so the key id
  // found tells which one won. The entries are written both with and without spaces around '='.
  write_file(dir / ".aws/credentials",
             "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n"
             "# a comment\n[work]\naws_access_key_id=WORKKEY\naws_secret_access_key=worksecret\n"
             "aws_session_token = worktoken\n");
  write_file(dir / ".aws/config",
             "[default]\nregion = eu-west-3\n[profile work]\nregion = ap-south-1\n"
             "endpoint_url = http://127.0.0.1:9000/\ns3 =\n  addressing_style = virtual\n"
             "[profile minio]\nendpoint_url = http://127.0.0.1:9000\n"
             "aws_access_key_id = CONFIGKEY\naws_secret_access_key = configsecret\n"
             "[profile process]\ncredential_process = /usr/bin/false\n");
  const std::string home = dir.path();
  struct location_case {
    const char* name;
    std::string url;
    environment variables;
    located expected;
  };
  // Rows differ only in URL and variables; the files stay the same. HOME=/nowhere keeps them out
  // of reach unless other variables name them. Half a key pair in the environment is an error even
  // where the default profile has a full one: AKIAALONE is not completed with filesecret. In keys,
  // '/' stays while a space and '+' are escaped: "a b+c.qar" becomes "a%20b%2Bc.qar".
  const location_case cases[] = {
      {"the environment's keys, AWS's hosts in the default region",
       "s3://bucket/train/a b+c.qar",
       {{"HOME", "/nowhere"}, {"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"},
        {"AWS_SESSION_TOKEN", "envtoken"}},
       {QAR_OK, "https://bucket.s3.us-east-1.amazonaws.com/train/a%20b%2Bc.qar", "us-east-1",
        "ENVKEY", "envsecret", "envtoken", ""}},
      {"the environment before the files; AWS_REGION before AWS_DEFAULT_REGION and the profile",
       "s3://bucket/k",
       {{"HOME", home}, {"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"},
        {"AWS_REGION", "us-west-2"}, {"AWS_DEFAULT_REGION", "eu-north-1"}},
       {QAR_OK, "https://bucket.s3.us-west-2.amazonaws.com/k", "us-west-2", "ENVKEY", "envsecret",
        "-", ""}},
      {"the default profile from ~/.aws", "s3://bucket/k", {{"HOME", home}},
       {QAR_OK, "https://bucket.s3.eu-west-3.amazonaws.com/k", "eu-west-3", "FILEKEY", "filesecret",
        "-", ""}},
      {"a named profile: its token, region and endpoint, by virtual host", "s3://bucket/d/k",
       {{"HOME", home}, {"AWS_PROFILE", "work"}},
       {QAR_OK, "http://bucket.127.0.0.1:9000/d/k", "ap-south-1", "WORKKEY", "worksecret",
        "worktoken", ""}},
      {"keys in the config file; a custom endpoint by path", "s3://bucket/k",
       {{"HOME", home}, {"AWS_PROFILE", "minio"}},
       {QAR_OK, "http://127.0.0.1:9000/bucket/k", "us-east-1", "CONFIGKEY", "configsecret", "-",
        ""}},
      {"AWS_ENDPOINT_URL_S3 before AWS_ENDPOINT_URL and the profile's", "s3://bucket/k",
       {{"HOME", home}, {"AWS_PROFILE", "minio"}, {"AWS_ENDPOINT_URL", "http://a:1"},
        {"AWS_ENDPOINT_URL_S3", "https://s3.example:8443/"}},
       {QAR_OK, "https://s3.example:8443/bucket/k", "us-east-1", "CONFIGKEY", "configsecret", "-",
        ""}},
      {"files named by the environment; a dotted bucket by path", "s3://my.bucket/k",
       {{"HOME", "/nowhere"}, {"AWS_SHARED_CREDENTIALS_FILE", home + "/.aws/credentials"},
        {"AWS_CONFIG_FILE", home + "/.aws/config"}},
       {QAR_OK, "https://s3.eu-west-3.amazonaws.com/my.bucket/k", "eu-west-3", "FILEKEY",
        "filesecret", "-", ""}},
      {"anonymous: no credentials looked for", "s3://bucket/k", {{"HOME", "/nowhere"}},
       {QAR_OK, "https://bucket.s3.us-east-1.amazonaws.com/k", "us-east-1", "-", "-", "-", ""}},
      {"a secret without its key id", "s3://bucket/k",
       {{"HOME", home}, {"AWS_PROFILE", "nobody"}, {"AWS_SECRET_ACCESS_KEY", "alone"}},
       {QAR_ERROR_SOURCE, "", "", "", "", "",
        "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not (or is empty)"}},
      {"a key id without its secret", "s3://bucket/k",
       {{"HOME", home}, {"AWS_ACCESS_KEY_ID", "AKIAALONE"}},
       {QAR_ERROR_SOURCE, "", "", "", "", "",
        "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not (or is empty)"}},
      {"credentials by a program", "s3://bucket/k",
       {{"HOME", home}, {"AWS_PROFILE", "process"}},
       {QAR_ERROR_SOURCE, "", "", "", "", "",
        "profile 'process' gets its credentials by credential_process, which qar does not "
        "support: set AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN), for "
        "example from 'aws configure export-credentials --format env'"}},
      {"a bucket's name that names a host", "s3://evil.example:443@x/k", {},
       {QAR_ERROR_INVALID_ARGUMENT, "", "", "", "", "",
        "'evil.example:443@x' is no bucket's name (3 to 255 of letters, digits, '.', '-' and '_')"}},
      {"an endpoint without a host (found by the fuzzer)", "s3://bucket/k",
       {{"AWS_ENDPOINT_URL", "http://"}},
       {QAR_ERROR_INVALID_ARGUMENT, "", "", "", "", "",
        "the endpoint 'http://' is no http:// or https:// URL of a host"}},
      {"an endpoint of another scheme", "s3://bucket/k", {{"AWS_ENDPOINT_URL", "ftp://host"}},
       {QAR_ERROR_INVALID_ARGUMENT, "", "", "", "", "",
        "the endpoint 'ftp://host' is no http:// or https:// URL of a host"}},
      {"a region that names a host", "s3://bucket/k", {{"AWS_REGION", "x.evil.example#"}},
       {QAR_ERROR_INVALID_ARGUMENT, "", "", "", "", "",
        "'x.evil.example#' is no region's name (letters a-z, digits and '-')"}},
      {"an old bucket's capitals and '_' go by path", "s3://Old_Bucket/k",
       {{"HOME", "/nowhere"}, {"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"}},
       {QAR_OK, "https://s3.us-east-1.amazonaws.com/Old_Bucket/k", "us-east-1", "K", "S", "-",
        ""}},
      {"none found: where they were looked for", "s3://bucket/k",
       {{"HOME", home}, {"AWS_PROFILE", "nobody"}},
       {QAR_ERROR_SOURCE, "", "", "", "", "",
        "no AWS credentials: none in AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, nor for profile "
        "'nobody' in " + home + "/.aws/credentials or " + home + "/.aws/config (a public bucket "
        "is read unsigned: --no-sign-request, anonymous=True in Python)"}},
      {"not an object's URL", "s3://bucket/", {}, {QAR_ERROR_INVALID_ARGUMENT, "", "", "", "", "",
        "an object's URL is s3://BUCKET/KEY"}},
      {"no bucket", "s3:///k", {}, {QAR_ERROR_INVALID_ARGUMENT, "", "", "", "", "",
        "an object's URL is s3://BUCKET/KEY"}},
  };
  for (const location_case& c : cases) {
    // The checks below are shared by all rows, so a failure needs the row's name to be traced.
    SCOPED_TRACE(c.name);
    // rfind from position 0 tests for a prefix: a row runs anonymously when its name starts with
    // "anonymous". Renaming that row would make it look for credentials, which it has none of.
    const located seen = locate(c.url, c.variables, std::string(c.name).rfind("anonymous", 0) == 0);
    // EXPECT rather than ASSERT, so one mismatch still lets the other fields and the remaining
    // rows be checked.
    EXPECT_EQ(seen.result, c.expected.result);
    EXPECT_EQ(seen.url, c.expected.url);
    EXPECT_EQ(seen.region, c.expected.region);
    EXPECT_EQ(seen.key_id, c.expected.key_id);
    EXPECT_EQ(seen.secret, c.expected.secret);
    EXPECT_EQ(seen.token, c.expected.token);
    // Compared whole, so a value leaking into a message fails too: the row that sets the secret to
    // "alone" expects only the variables' names.
    EXPECT_EQ(seen.why, c.expected.why);
  }
}

}  // namespace

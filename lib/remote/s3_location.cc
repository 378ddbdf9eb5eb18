#include "lib/remote/s3_location.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* scheme = "s3://";
// A line of the AWS files longer than this is taken as far as it goes.
constexpr size_t line_room = 4096;
constexpr size_t value_room = 4096;

char* copy_of(const char* text, size_t length) {
  char* const copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) {
    std::memcpy(copy, text, length);
    copy[length] = '\0';
  }
  return copy;
}

// Copies `text` whole into `into`, or nothing when it does not fit.
bool copy_into(char* into, size_t room, const char* text) {
  const size_t length = std::strlen(text);
  if (length >= room) return false;
  std::memcpy(into, text, length + 1);
  return true;
}

const char* variable(environment_lookup lookup, void* context, const char* name) {
  const char* const value = lookup(context, name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The text between `begin` and `end` without the blanks around it.
void trim(const char** begin, const char** end) {
  while (*begin < *end && std::isspace(static_cast<unsigned char>(**begin))) ++*begin;
  while (*end > *begin && std::isspace(static_cast<unsigned char>((*end)[-1]))) --*end;
}

bool is_named(const char* begin, const char* end, const char* name) {
  const size_t length = std::strlen(name);
  return static_cast<size_t>(end - begin) == length && std::strncmp(begin, name, length) == 0;
}

// The value of `key` in section `section` of the INI-like file at `path` (the AWS CLI's shared
// files), or inside that key's nested block (`s3 =` followed by indented `addressing_style =
// virtual`) when `nested` is not null. False when the file, the section or the key is missing.
bool file_value(const char* path, const char* section, const char* key, const char* nested,
                char* value, size_t room) {
  FILE* const file = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (file == nullptr) return false;
  char line[line_room];
  bool in_section = false;
  bool in_block = false;  // inside `key`'s nested block
  bool found = false;
  while (!found && std::fgets(line, sizeof line, file) != nullptr) {
    const bool indented = line[0] == ' ' || line[0] == '\t';
    const char* begin = line;
    const char* end = line + std::strlen(line);
    trim(&begin, &end);
    if (begin == end || *begin == '#' || *begin == ';') continue;
    if (*begin == '[') {
      const char* name_begin = begin + 1;
      const char* name_end = end[-1] == ']' ? end - 1 : end;
      trim(&name_begin, &name_end);
      in_section = is_named(name_begin, name_end, section);
      in_block = false;
      continue;
    }
    if (!in_section) continue;
    const char* const equals = static_cast<const char*>(std::memchr(begin, '=', end - begin));
    if (equals == nullptr) continue;
    const char* name_end = equals;
    const char* value_begin = equals + 1;
    trim(&begin, &name_end);
    trim(&value_begin, &end);
    if (!indented) in_block = nested != nullptr && is_named(begin, name_end, key);
    const bool wanted = nested == nullptr ? !indented && is_named(begin, name_end, key)
                                          : indented && in_block && is_named(begin, name_end, nested);
    if (wanted) {
      const size_t length =
          static_cast<size_t>(end - value_begin) < room ? static_cast<size_t>(end - value_begin)
                                                        : room - 1;
      std::memcpy(value, value_begin, length);
      value[length] = '\0';
      found = true;
    }
  }
  std::fclose(file);
  return found;
}

// Where the AWS files are: the variable's path, else ~/.aws/NAME.
bool aws_file(environment_lookup lookup, void* context, const char* variable_name, const char* name,
              char* path, size_t room) {
  const char* const given = variable(lookup, context, variable_name);
  if (given != nullptr) return std::snprintf(path, room, "%s", given) < static_cast<int>(room);
  const char* const home = variable(lookup, context, "HOME");
  return home != nullptr && std::snprintf(path, room, "%s/.aws/%s", home, name) < static_cast<int>(room);
}

struct profile_files {
  char credentials[1024];
  char config[1024];
  char config_section[256];  // "default", or "profile NAME"
  const char* name;
};

bool config_value(const profile_files& files, const char* key, const char* nested, char* value,
                  size_t room) {
  return file_value(files.config, files.config_section, key, nested, value, room);
}

}  // namespace

bool append_percent_encoded(char* into, size_t room, size_t* used, const char* text,
                            const char* kept_marks) {
  for (const unsigned char* at = reinterpret_cast<const unsigned char*>(text); *at != 0; ++at) {
    // (ASCII's letters and digits, whatever the locale calls letters.)
    const bool kept = (*at >= 'a' && *at <= 'z') || (*at >= 'A' && *at <= 'Z') ||
                      (*at >= '0' && *at <= '9') || std::strchr(kept_marks, *at) != nullptr;
    const int written = kept ? std::snprintf(into + *used, room - *used, "%c", *at)
                             : std::snprintf(into + *used, room - *used, "%%%02X", *at);
    if (written < 0 || static_cast<size_t>(written) >= room - *used) return false;
    *used += static_cast<size_t>(written);
  }
  return true;
}

bool is_s3_url(const char* url) {
  return url != nullptr && std::strncmp(url, scheme, std::strlen(scheme)) == 0;
}

namespace {

bool is_in(char c, const char* low, const char* high) { return c >= *low && c <= *high; }

// What a bucket's name can hold: S3's rule today is 3 to 63 of a-z, 0-9, '.' and '-'; buckets
// made long ago in us-east-1 may also hold capitals and '_', up to 255. Nothing else: the name
// becomes a part of a host's name or of a path, and ':', '@', '#', '?', '/' or '%' there would
// send the signed request (its key id, signature and token) to another host.
bool is_bucket_name(const char* name, size_t length) {
  if (length < 3 || length > 255) return false;
  for (size_t k = 0; k < length; ++k) {
    const char c = name[k];
    if (!is_in(c, "a", "z") && !is_in(c, "A", "Z") && !is_in(c, "0", "9") && c != '.' &&
        c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

// A name of today's rule, which can stand as a host's name (no capitals, no '_', no '.' that
// AWS's certificates would not cover).
bool is_host_name_bucket(const char* name, size_t length) {
  for (size_t k = 0; k < length; ++k) {
    if (is_in(name[k], "A", "Z") || name[k] == '_' || name[k] == '.') return false;
  }
  return length <= 63;
}

}  // namespace

bool is_region_name(const char* region) {
  const size_t length = std::strlen(region);
  if (length == 0 || length > 63) return false;
  for (size_t k = 0; k < length; ++k) {
    if (!is_in(region[k], "a", "z") && !is_in(region[k], "0", "9") && region[k] != '-') return false;
  }
  return true;
}

namespace {

qar_result locate(const char* url, bool key_needed, bool anonymous, environment_lookup lookup,
                  void* context, s3_location* location, char* why, size_t room) {
  *location = s3_location{};
  if (room > 0) why[0] = '\0';
  if (!is_s3_url(url)) return QAR_ERROR_INVALID_ARGUMENT;
  const char* const bucket = url + std::strlen(scheme);
  const char* const slash = std::strchr(bucket, '/');
  if (slash == nullptr || slash == bucket || (key_needed && slash[1] == '\0')) {
    std::snprintf(why, room, "%s",
                  key_needed ? "an object's URL is s3://BUCKET/KEY" : "a listing's URL is s3://BUCKET/...");
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  const size_t bucket_length = static_cast<size_t>(slash - bucket);
  if (!is_bucket_name(bucket, bucket_length)) {
    std::snprintf(why, room,
                  "'%.*s' is no bucket's name (3 to 255 of letters, digits, '.', '-' and '_')",
                  static_cast<int>(bucket_length < 300 ? bucket_length : 300), bucket);
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  profile_files files{};
  files.name = variable(lookup, context, "AWS_PROFILE");
  if (files.name == nullptr) files.name = "default";
  if (!aws_file(lookup, context, "AWS_SHARED_CREDENTIALS_FILE", "credentials", files.credentials,
                sizeof files.credentials)) {
    files.credentials[0] = '\0';
  }
  if (!aws_file(lookup, context, "AWS_CONFIG_FILE", "config", files.config, sizeof files.config)) {
    files.config[0] = '\0';
  }
  std::snprintf(files.config_section, sizeof files.config_section,
                std::strcmp(files.name, "default") == 0 ? "%s" : "profile %s", files.name);
  char value[value_room];
  // The region: the environment, the profile, else AWS's first.
  const char* region = variable(lookup, context, "AWS_REGION");
  if (region == nullptr) region = variable(lookup, context, "AWS_DEFAULT_REGION");
  if (region == nullptr && config_value(files, "region", nullptr, value, sizeof value)) {
    region = value;
  }
  if (region == nullptr) region = "us-east-1";
  // (The region becomes a part of a host's name; one that a store's reply named too.)
  if (!is_region_name(region) || !copy_into(location->region, sizeof location->region, region)) {
    std::snprintf(why, room, "'%.200s' is no region's name (letters a-z, digits and '-')", region);
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  // The endpoint, and whether it is addressed by path.
  char endpoint[1024] = "";
  const char* given = variable(lookup, context, "AWS_ENDPOINT_URL_S3");
  if (given == nullptr) given = variable(lookup, context, "AWS_ENDPOINT_URL");
  if (given == nullptr && config_value(files, "endpoint_url", nullptr, value, sizeof value)) {
    given = value;
  }
  if (given != nullptr && !copy_into(endpoint, sizeof endpoint, given)) {
    std::snprintf(why, room, "%s", "the endpoint's URL is too long");
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  // An http(s) URL with a host: anything else would make a request of another kind, or none.
  const size_t scheme_length = std::strncmp(endpoint, "http://", 7) == 0    ? 7
                               : std::strncmp(endpoint, "https://", 8) == 0 ? 8
                                                                            : 0;
  if (given != nullptr &&
      (scheme_length == 0 || endpoint[scheme_length] == '\0' || endpoint[scheme_length] == '/')) {
    std::snprintf(why, room, "the endpoint '%.200s' is no http:// or https:// URL of a host",
                  endpoint);
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  const bool virtual_hosts = config_value(files, "s3", "addressing_style", value, sizeof value) &&
                             std::strcmp(value, "virtual") == 0;
  size_t end = std::strlen(endpoint);
  while (end > 0 && endpoint[end - 1] == '/') endpoint[--end] = '\0';
  const size_t url_room = end + bucket_length + std::strlen(slash) * 3 + 128;
  location->url = static_cast<char*>(std::malloc(url_room));
  if (location->url == nullptr) return QAR_ERROR_NO_MEMORY;
  int written;
  const char* const host = std::strstr(endpoint, "://");
  // A bucket with a dot cannot be a host name under AWS's certificates, nor one with capitals or
  // '_' a host's name at all: they go by path.
  const bool dotted = !is_host_name_bucket(bucket, bucket_length);
  if (endpoint[0] == '\0' && !dotted) {
    written = std::snprintf(location->url, url_room, "https://%.*s.s3.%s.amazonaws.com",
                            static_cast<int>(bucket_length), bucket, location->region);
  } else if (endpoint[0] == '\0') {
    written = std::snprintf(location->url, url_room, "https://s3.%s.amazonaws.com/%.*s",
                            location->region, static_cast<int>(bucket_length), bucket);
  } else if (virtual_hosts && host != nullptr) {
    written = std::snprintf(location->url, url_room, "%.*s%.*s.%s",
                            static_cast<int>(host + 3 - endpoint), endpoint,
                            static_cast<int>(bucket_length), bucket, host + 3);
  } else {
    written = std::snprintf(location->url, url_room, "%s/%.*s", endpoint,
                            static_cast<int>(bucket_length), bucket);
  }
  size_t used = written > 0 ? static_cast<size_t>(written) : 0;
  location->bucket_url_length = used;
  location->by_path = endpoint[0] == '\0' ? dotted : !(virtual_hosts && host != nullptr);
  if (written < 0 || used >= url_room || !append_percent_encoded(location->url, url_room, &used, slash, "-._~/")) {
    s3_location_release(location);
    return QAR_ERROR_NO_MEMORY;
  }
  if (anonymous) return QAR_OK;
  // The credentials: the environment's pair, else the profile's in the credentials file, else in
  // the config file.
  const char* const key_id = variable(lookup, context, "AWS_ACCESS_KEY_ID");
  const char* const secret = variable(lookup, context, "AWS_SECRET_ACCESS_KEY");
  // Half a pair is a mistake to name (as the AWS command line does), not a reason to take the
  // profile's keys.
  if ((key_id != nullptr) != (secret != nullptr)) {
    std::snprintf(why, room, "%s is set but %s is not (or is empty)",
                  key_id != nullptr ? "AWS_ACCESS_KEY_ID" : "AWS_SECRET_ACCESS_KEY",
                  key_id != nullptr ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID");
    s3_location_release(location);
    return QAR_ERROR_SOURCE;
  }
  if (key_id != nullptr && secret != nullptr) {
    location->key_id = copy_of(key_id, std::strlen(key_id));
    location->secret = copy_of(secret, std::strlen(secret));
    const char* const token = variable(lookup, context, "AWS_SESSION_TOKEN");
    if (token != nullptr) location->token = copy_of(token, std::strlen(token));
  } else {
    for (int source = 0; source < 2 && location->key_id == nullptr; ++source) {
      const char* const path = source == 0 ? files.credentials : files.config;
      const char* const section = source == 0 ? files.name : files.config_section;
      char secret_value[value_room];
      if (file_value(path, section, "aws_access_key_id", nullptr, value, sizeof value) &&
          file_value(path, section, "aws_secret_access_key", nullptr, secret_value,
                     sizeof secret_value)) {
        location->key_id = copy_of(value, std::strlen(value));
        location->secret = copy_of(secret_value, std::strlen(secret_value));
        if (file_value(path, section, "aws_session_token", nullptr, value, sizeof value)) {
          location->token = copy_of(value, std::strlen(value));
        }
      }
    }
  }
  // Credentials that a program, a sign-on or a role would give: qar runs none of them.
  const char* const given_by[] = {"credential_process", "sso_session", "sso_start_url", "role_arn",
                                  "web_identity_token_file"};
  for (const char* const way : given_by) {
    if (location->key_id != nullptr) break;
    if (config_value(files, way, nullptr, value, sizeof value) ||
        file_value(files.credentials, files.name, way, nullptr, value, sizeof value)) {
      std::snprintf(why, room,
                    "profile '%s' gets its credentials by %s, which qar does not support: set "
                    "AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN), for "
                    "example from 'aws configure export-credentials --format env'",
                    files.name, way);
      s3_location_release(location);
      return QAR_ERROR_SOURCE;
    }
  }
  if (location->key_id == nullptr) {
    std::snprintf(why, room,
                  "no AWS credentials: none in AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, nor "
                  "for profile '%s' in %s or %s (a public bucket is read unsigned: "
                  "--no-sign-request, anonymous=True in Python)",
                  files.name, files.credentials[0] != '\0' ? files.credentials : "~/.aws/credentials",
                  files.config[0] != '\0' ? files.config : "~/.aws/config");
    s3_location_release(location);
    return QAR_ERROR_SOURCE;
  }
  if (location->secret == nullptr) {
    s3_location_release(location);
    return QAR_ERROR_NO_MEMORY;
  }
  return QAR_OK;
}

}  // namespace

qar_result s3_locate(const char* url, bool anonymous, environment_lookup lookup, void* context,
                     s3_location* location, char* why, size_t room) {
  return locate(url, true, anonymous, lookup, context, location, why, room);
}

qar_result s3_locate_bucket(const char* url, bool anonymous, environment_lookup lookup,
                            void* context, s3_location* location, char* why, size_t room) {
  return locate(url, false, anonymous, lookup, context, location, why, room);
}

void s3_location_release(s3_location* location) {
  std::free(location->url);
  std::free(location->key_id);
  if (location->secret != nullptr) {
    // (The secret does not outlive its use in memory handed back.)
    std::memset(location->secret, 0, std::strlen(location->secret));
    std::free(location->secret);
  }
  std::free(location->token);
  *location = s3_location{};
}

#pragma once
// Saved connection settings (never the password), their strict decoding from the page and from
// "connections.json", their one written form, and the id derived from exactly that text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/secret.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace cvw::remote {

struct SshOptions {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::optional<std::string> identity_file;
  std::optional<std::string> known_hosts_file;
  bool operator==(const SshOptions&) const = default;
};

// Kinds, TLS values and ports are only checked by the connect; any text decodes here.
struct Profile {
  std::string name;
  std::string kind;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string database;
  std::string tls;
  std::optional<std::string> ca_file;
  std::optional<SshOptions> ssh;
  bool operator==(const Profile&) const = default;
};

// The argument `request` of `sql_connect`.
struct ConnectRequest {
  Profile profile;
  Secret password;
};

// Decoders over the strict reader: keys exact, unknown keys skipped, duplicates and missing
// required keys refused, or all values as an array in field order.
util::DecodeStatus decode_ssh_options(util::JsonCursor& c, SshOptions& out);
util::DecodeStatus decode_profile(util::JsonCursor& c, Profile& out);
util::DecodeStatus decode_connect_request(util::JsonCursor& c, ConnectRequest& out);

// A whole "connections.json" text: a JSON array of profiles and nothing after it.
util::Decoded<std::vector<Profile>> decode_profiles(std::string_view text);

// Decodes the page's already parsed `request`; the error is the reader's text without position.
Result<ConnectRequest> connect_request_from_value(const util::Json& value);
Result<ConnectRequest> connect_request_from_value(const util::OrderedJson& value);

// The written form: all nine keys in order, nulls for none, compact, minimal escaping.
void append_profile_json(std::string& out, const Profile& profile);
std::string profile_json(const Profile& profile);
// The same members as a value, for replies to the page.
util::OrderedJson profile_value(const Profile& profile);
// The content of "connections.json": the written forms joined by commas inside brackets.
std::string profiles_json(const std::vector<Profile>& profiles);

// "remote:" and the SHA-256 (lower-case hex) of profile_json(profile).
std::string profile_id(const Profile& profile);

}  // namespace cvw::remote

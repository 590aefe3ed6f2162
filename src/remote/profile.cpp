/*
 * Turns JSON into profiles and connect requests, and profiles back into JSON text or values. Each
 * decoder fills a table that pairs keys with small reader functions writing straight into the
 * target struct, and util::decode_struct walks the input against it. Requests that arrive already
 * parsed are written out as text again and take the same path, so one set of rules covers both.
 * append_profile_json defines the written form on which the saved list and the profile ids rest,
 * while the password is decoded apart from the profile and is never written by it.
 */
#include "remote/profile.hpp"

#include <functional>

#include "util/crypto.hpp"

namespace cvw::remote {
namespace {

using util::DecodeStatus;
using util::JsonCursor;
using util::JsonFault;
using util::StructField;

constexpr std::string_view kPathExpected = "path string";

// Makes a reader that stores a string in out. It keeps a reference, so the target must outlive the
// field table; the decoders below build and use the table within one call.
std::function<DecodeStatus(JsonCursor&)> text_into(std::string& out) {
  return [&out](JsonCursor& c) -> DecodeStatus {
    auto v = util::decode_string(c);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
}

// As text_into, but for a path that may be absent, which is stored as nullopt.
std::function<DecodeStatus(JsonCursor&)> path_into(std::optional<std::string>& out) {
  return [&out](JsonCursor& c) -> DecodeStatus {
    auto v = util::decode_optional_string(c, kPathExpected);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
}

std::function<DecodeStatus(JsonCursor&)> port_into(std::uint16_t& out) {
  return [&out](JsonCursor& c) -> DecodeStatus {
    auto v = util::decode_u16(c);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
}

// The reader names the offending value ("integer `1234`"); for a password that value is the
// secret itself, so only its JSON type is kept in the text.
JsonFault without_value(JsonFault fault) {
  std::string& m = fault.message;
  // For "invalid type: integer `1234`, expected a string" the erased part runs from the space
  // before the first backquote through the closing one, leaving "invalid type: integer, expected a
  // string". A message without such a quoted value is returned unchanged.
  if (m.rfind("invalid type: ", 0) != 0) return fault;
  const auto open = m.find(" `");
  if (open == std::string::npos) return fault;
  const auto close = m.find("`, expected ", open + 2);
  if (close == std::string::npos) return fault;
  m.erase(open, close + 1 - open);
  return fault;
}

DecodeStatus decode_password(JsonCursor& c, Secret& out) {
  // The type is tested before decode_string runs, because that function's own error for a number
  // would quote the number. Only the message built here passes through without_value.
  if (c.peek_ws() != '"') return std::unexpected(c.fix(without_value(c.invalid_type("a string"))));
  auto v = util::decode_string(c);
  if (!v) return std::unexpected(v.error());
  out = Secret::take(*v);
  return {};
}

// Shared by both JSON value types. The text is wiped before the result is looked at, so a refused
// request does not leave the password in it either.
template <class Json>
Result<ConnectRequest> request_from(const Json& value) {
  std::string text = util::dump_compact(value);
  ConnectRequest request;
  auto s = util::decode_document(text, [&](JsonCursor& c) { return decode_connect_request(c, request); });
  wipe_string(text);  // it holds the password
  if (!s) return fail(std::move(s.error().message));
  return request;
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) util::append_json_string(out, *text);
  else out += "null";
}

// The counterpart of append_optional for JSON values: a missing path becomes null instead of a
// missing key, and an empty string stays an empty string.
util::OrderedJson optional_value(const std::optional<std::string>& text) {
  return text ? util::OrderedJson(*text) : util::OrderedJson(nullptr);
}

}  // namespace

DecodeStatus decode_ssh_options(JsonCursor& c, SshOptions& out) {
  // The flag is true for members that may be null. The order of entries matters as well, since the
  // array form is read by position. A failure can leave out partly filled, because the readers
  // store values as they go.
  StructField fields[] = {
      {"host", false, text_into(out.host)},
      {"port", false, port_into(out.port)},
      {"username", false, text_into(out.username)},
      {"identityFile", true, path_into(out.identity_file)},
      {"knownHostsFile", true, path_into(out.known_hosts_file)},
  };
  return util::decode_struct(c, "SshOptions", fields);
}

DecodeStatus decode_profile(JsonCursor& c, Profile& out) {
  StructField fields[] = {
      {"name", false, text_into(out.name)},
      {"kind", false, text_into(out.kind)},
      {"host", false, text_into(out.host)},
      {"port", false, port_into(out.port)},
      {"username", false, text_into(out.username)},
      {"database", false, text_into(out.database)},
      {"tls", false, text_into(out.tls)},
      {"caFile", true, path_into(out.ca_file)},
      {"ssh", true,
       [&out](JsonCursor& c) -> DecodeStatus {
         // null has to be tried first, since decode_ssh_options expects a struct.
         auto null = util::decode_null(c);
         if (!null) return std::unexpected(null.error());
         if (*null) {
           out.ssh.reset();
           return {};
         }
         // Decoded into a local so that out.ssh is replaced only by a complete set of options.
         SshOptions ssh;
         if (auto s = decode_ssh_options(c, ssh); !s) return s;
         out.ssh = std::move(ssh);
         return {};
       }},
  };
  return util::decode_struct(c, "Profile", fields);
}

DecodeStatus decode_connect_request(JsonCursor& c, ConnectRequest& out) {
  StructField fields[] = {
      {"profile", false, [&out](JsonCursor& c) { return decode_profile(c, out.profile); }},
      {"password", false, [&out](JsonCursor& c) { return decode_password(c, out.password); }},
  };
  return util::decode_struct(c, "ConnectRequest", fields);
}

util::Decoded<std::vector<Profile>> decode_profiles(std::string_view text) {
  std::vector<Profile> profiles;
  auto s = util::decode_document(text, [&](JsonCursor& c) {
    return util::decode_seq(c, [&](JsonCursor& c) {
      // A fresh profile per element keeps a value from carrying over to the next one. The first
      // faulty profile ends the whole decode, and the profiles read before it are not returned.
      Profile p;
      auto s = decode_profile(c, p);
      if (s) profiles.push_back(std::move(p));
      return s;
    });
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return profiles;
}

Result<ConnectRequest> connect_request_from_value(const util::Json& value) { return request_from(value); }
Result<ConnectRequest> connect_request_from_value(const util::OrderedJson& value) {
  return request_from(value);
}

// profile_id hashes exactly these bytes, so a change to key order, spacing or null handling would
// give each profile a new id.
void append_profile_json(std::string& out, const Profile& p) {
  out += "{\"name\":";
  util::append_json_string(out, p.name);
  out += ",\"kind\":";
  util::append_json_string(out, p.kind);
  out += ",\"host\":";
  util::append_json_string(out, p.host);
  out += ",\"port\":";
  out += std::to_string(p.port);
  out += ",\"username\":";
  util::append_json_string(out, p.username);
  out += ",\"database\":";
  util::append_json_string(out, p.database);
  out += ",\"tls\":";
  util::append_json_string(out, p.tls);
  out += ",\"caFile\":";
  append_optional(out, p.ca_file);
  out += ",\"ssh\":";
  if (!p.ssh) {
    // The brace closes the profile itself, as the return skips the closing pair at the end.
    out += "null}";
    return;
  }
  out += "{\"host\":";
  util::append_json_string(out, p.ssh->host);
  out += ",\"port\":";
  out += std::to_string(p.ssh->port);
  out += ",\"username\":";
  util::append_json_string(out, p.ssh->username);
  out += ",\"identityFile\":";
  append_optional(out, p.ssh->identity_file);
  out += ",\"knownHostsFile\":";
  append_optional(out, p.ssh->known_hosts_file);
  out += "}}";
}

std::string profile_json(const Profile& profile) {
  std::string out;
  append_profile_json(out, profile);
  return out;
}

// Mirrors append_profile_json member by member. The two are kept alike by hand, so a new field
// belongs in both and in the decoder's table.
util::OrderedJson profile_value(const Profile& p) {
  util::OrderedJson ssh = nullptr;
  if (p.ssh) {
    ssh = util::OrderedJson::object();
    ssh["host"] = p.ssh->host;
    ssh["port"] = p.ssh->port;
    ssh["username"] = p.ssh->username;
    ssh["identityFile"] = optional_value(p.ssh->identity_file);
    ssh["knownHostsFile"] = optional_value(p.ssh->known_hosts_file);
  }
  util::OrderedJson v = util::OrderedJson::object();
  v["name"] = p.name;
  v["kind"] = p.kind;
  v["host"] = p.host;
  v["port"] = p.port;
  v["username"] = p.username;
  v["database"] = p.database;
  v["tls"] = p.tls;
  v["caFile"] = optional_value(p.ca_file);
  v["ssh"] = std::move(ssh);
  return v;
}

// An empty list gives "[]", and decode_profiles reads this text back.
std::string profiles_json(const std::vector<Profile>& profiles) {
  std::string out = "[";
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (i) out += ',';
    append_profile_json(out, profiles[i]);
  }
  out += ']';
  return out;
}

// Equal settings give equal ids, and a change to any member, even the display name, gives another.
// The password is no part of Profile, so changing it keeps the id.
std::string profile_id(const Profile& profile) { return "remote:" + util::sha256_hex(profile_json(profile)); }

}  // namespace cvw::remote

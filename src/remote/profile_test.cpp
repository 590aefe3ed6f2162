/*
 * Pins down how connection profiles and connect requests are decoded, written and identified,
 * comparing complete texts rather than fragments. JSON text or an already parsed value goes in,
 * and the result is either a filled structure or one exact error sentence. The written form
 * matters beyond the file, because a profile's id is a hash of those bytes, so the golden strings
 * here also protect existing ids. The last tests cover the password: it must stay out of error
 * texts and leave no second copy behind when it is taken.
 */
#include "remote/profile.hpp"

#include <gtest/gtest.h>

#include "remote/test_support.hpp"
#include "util/crypto.hpp"

namespace cvw::remote {
namespace {

using testing::sample_profile;

// The required keys of a profile, to which each case adds or changes members.
const std::string kBase =
    R"("name":"a","kind":"postgres","host":"h","port":5432,"username":"u","database":"d","tls":"verify")";

// Gives "ok" or the full error text with its position. The profile is copied to out even after a
// failure, so callers check for "ok" before they use it.
std::string decode_one(std::string_view text, Profile* out = nullptr) {
  Profile p;
  auto s = util::decode_document(text, [&](util::JsonCursor& c) { return decode_profile(c, p); });
  if (out) *out = p;
  return s ? "ok" : s.error().text();
}

TEST(ProfileDecoding, RefusesWithTheReadersTexts) {
  struct Case { std::string text; std::string result; };
  // The columns show when a fault is noticed. A duplicate is reported at the end of the repeated
  // key: the opening brace and kBase take 97 characters and the comma with the quoted port adds 7,
  // giving 104. A missing field is reported at the closing brace, once no further key can supply
  // it. Keys are case-sensitive, so "Name" counts as unknown and name is then missing. In array
  // form the position decides the field, so the trailing nulls have to be written out: nine
  // elements for a profile, five for its SSH part.
  const std::vector<Case> cases = {
      {"{" + kBase + "}", "ok"},
      {"{" + kBase + R"(,"caFile":null,"ssh":null})", "ok"},
      {"{" + kBase + R"(,"password":"x","extra":[1,{"y":null}]})", "ok"},
      {R"({"name":"a","kind":"postgres","host":"h","port":5432,"username":"u","database":"d"})",
       "missing field `tls` at line 1 column 83"},
      {R"({"Name":"a","kind":"postgres","host":"h","port":5432,"username":"u","database":"d","tls":"verify"})",
       "missing field `name` at line 1 column 98"},
      {"{" + kBase + R"(,"port":1})", "duplicate field `port` at line 1 column 104"},
      {"{" + kBase + R"(,"caFile":null,"caFile":null})", "duplicate field `caFile` at line 1 column 120"},
      {R"({"name":null,"kind":"postgres","host":"h","port":5432,"username":"u","database":"d","tls":"v"})",
       "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","kind":"postgres","host":"h","port":null,"username":"u","database":"d","tls":"v"})",
       "invalid type: null, expected u16 at line 1 column 52"},
      {R"({"name":"a","kind":"postgres","host":"h","port":65536,"username":"u","database":"d","tls":"v"})",
       "invalid value: integer `65536`, expected u16 at line 1 column 53"},
      {R"({"name":"a","kind":"postgres","host":"h","port":-1,"username":"u","database":"d","tls":"v"})",
       "invalid value: integer `-1`, expected u16 at line 1 column 50"},
      {R"({"name":"a","kind":"postgres","host":"h","port":"5432","username":"u","database":"d","tls":"v"})",
       "invalid type: string \"5432\", expected u16 at line 1 column 54"},
      {"{" + kBase + R"(,"caFile":7})", "invalid type: integer `7`, expected path string at line 1 column 108"},
      {"{" + kBase + R"(,"ssh":"x"})", "invalid type: string \"x\", expected struct SshOptions at line 1 column 107"},
      {"{" + kBase + R"(,"ssh":{}})", "missing field `host` at line 1 column 106"},
      {"{" + kBase + R"(,"ssh":{"host":"s","port":70000,"username":"u"}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 128"},
      {"{" + kBase + R"(,"ssh":{"host":"s","port":22,"username":"u","identityFile":5}})",
       "invalid type: integer `5`, expected path string at line 1 column 157"},
      {R"(["a","postgres","h",5432,"u","d","verify",null,null])", "ok"},
      {R"(["a","postgres","h",5432,"u","d","verify",null])",
       "invalid length 8, expected struct Profile with 9 elements at line 1 column 47"},
      {R"(["a","postgres","h",5432,"u","d","verify",null,null,1])", "trailing characters at line 1 column 53"},
      {R"(["a","postgres","h",5432,"u","d","verify",null,["s",22,"u",null]])",
       "invalid length 4, expected struct SshOptions with 5 elements at line 1 column 64"},
      {"{" + kBase + "} x", "trailing characters at line 1 column 100"},
      {"5", "invalid type: integer `5`, expected struct Profile at line 1 column 1"},
  };
  for (const auto& [text, result] : cases) EXPECT_EQ(decode_one(text), result) << text;
}

TEST(ProfileDecoding, KeepsValuesAndTreatsAbsentLikeNull) {
  Profile object, array;
  // Decoding checks types and ranges, not meaning: port 0, a tls value of "x" and an IPv6 host
  // without brackets are kept as given.
  ASSERT_EQ(decode_one(R"({"name":"n","kind":"mysql","host":"::1","port":0,"username":"u","database":"d",)"
                       R"("tls":"x","caFile":"/ca.pem","ssh":{"host":"s","port":22,"username":"me",)"
                       R"("knownHostsFile":"/kh"}})",
                       &object),
            "ok");
  // The array needs an explicit null where the object leaves identityFile out; both have to give
  // equal profiles.
  ASSERT_EQ(decode_one(R"(["n","mysql","::1",0,"u","d","x","/ca.pem",["s",22,"me",null,"/kh"]])", &array), "ok");
  EXPECT_EQ(object, array);
  EXPECT_EQ(object.port, 0);
  EXPECT_EQ(object.ca_file, "/ca.pem");
  ASSERT_TRUE(object.ssh);
  EXPECT_FALSE(object.ssh->identity_file);
  EXPECT_EQ(object.ssh->known_hosts_file, "/kh");

  Profile absent, null;
  ASSERT_EQ(decode_one("{" + kBase + "}", &absent), "ok");
  ASSERT_EQ(decode_one("{" + kBase + R"(,"caFile":null,"ssh":null})", &null), "ok");
  EXPECT_EQ(absent, null);
  EXPECT_FALSE(absent.ca_file);
  EXPECT_FALSE(absent.ssh);
  // The ids agree because an absent optional member is written as null, so both profiles have the
  // same bytes to hash.
  EXPECT_EQ(profile_id(absent), profile_id(null));
}

// One profile with every field set and texts that need each kind of escape.
Profile escaped_profile() {
  // The name holds a quote, a backslash, a tab, the control byte 1, a slash and a two-byte UTF-8
  // letter. The hex escape for the control byte ends at the u, which is not a hex digit.
  Profile p = sample_profile("Q\"b\\s\tt\x01u/\xc3\xa9");
  p.ca_file = "/etc/ca.pem";
  p.ssh = SshOptions{"bastion", 22, "me", std::nullopt, "/home/me/.ssh/known_hosts"};
  return p;
}

TEST(ProfileWrittenForm, IsExactAndNamesTheId) {
  // Quote, backslash and tab get their short escapes and the control byte becomes a four-digit
  // one, while the slash and the UTF-8 bytes pass through unchanged.
  const std::string golden =
      "{\"name\":\"Q\\\"b\\\\s\\tt\\u0001u/\xc3\xa9\",\"kind\":\"postgres\",\"host\":\"db.internal\","
      "\"port\":5432,\"username\":\"app\",\"database\":\"sales\",\"tls\":\"verify\",\"caFile\":\"/etc/ca.pem\","
      "\"ssh\":{\"host\":\"bastion\",\"port\":22,\"username\":\"me\",\"identityFile\":null,"
      "\"knownHostsFile\":\"/home/me/.ssh/known_hosts\"}}";
  const Profile p = escaped_profile();
  EXPECT_EQ(profile_json(p), golden);
  // The direct writer and the route through a JSON value have to agree byte for byte, in key order
  // and escaping, or the same profile could hash to two ids.
  EXPECT_EQ(util::dump_compact(profile_value(p)), golden);
  // The id is the hash of exactly this text, so changing a key's order, its spelling or the
  // spacing would give existing profiles new ids.
  EXPECT_EQ(profile_id(p), "remote:" + util::sha256_hex(golden));

  const Profile plain = sample_profile();
  const std::string plain_golden =
      R"({"name":"Local","kind":"postgres","host":"db.internal","port":5432,"username":"app",)"
      R"("database":"sales","tls":"verify","caFile":null,"ssh":null})";
  EXPECT_EQ(profile_json(plain), plain_golden);
  EXPECT_EQ(profile_id(plain), "remote:" + util::sha256_hex(plain_golden));
  EXPECT_EQ(profiles_json({}), "[]");
  // The list is the single forms joined by bare commas, so a profile has the same bytes in the
  // file as in its id.
  EXPECT_EQ(profiles_json({plain, p}), "[" + plain_golden + "," + golden + "]");

  // Reading the golden text back shows that the escapes are undone without loss.
  Profile back;
  ASSERT_EQ(decode_one(golden, &back), "ok");
  EXPECT_EQ(back, p);
}

TEST(ProfileId, ChangesWithEveryField) {
  const Profile base = sample_profile();
  // The prefix "remote:" has 7 characters, and a SHA-256 digest of 32 bytes takes 64 hex digits.
  EXPECT_EQ(profile_id(base).size(), 7u + 64u);
  EXPECT_EQ(profile_id(base).rfind("remote:", 0), 0u);
  // Six copies of the base differ from it in one field apiece, so an unchanged id points to the
  // field that was left out of the hash.
  std::vector<Profile> variants(6, base);
  // A trailing space is enough for a new id, as names are hashed without trimming.
  variants[0].name = "Local ";
  variants[1].port = 5433;
  variants[2].tls = "disabled";
  // An empty path is written as an empty string and an absent one as null, so the two have
  // different ids.
  variants[3].ca_file = "";
  variants[4].ssh = SshOptions{"s", 22, "u", std::nullopt, std::nullopt};
  variants[5].kind = "mysql";
  for (const auto& v : variants) EXPECT_NE(profile_id(v), profile_id(base)) << profile_json(v);
}

std::string request_error(const util::Json& value) {
  auto r = connect_request_from_value(value);
  return r ? "ok" : r.error();
}

TEST(ConnectRequest, DecodesThePagesValueWithoutPositions) {
  const util::Json profile = util::Json::parse("{" + kBase + "}");
  struct Case { util::Json value; std::string result; };
  // The request arrives as a parsed value, so there is no line or column to report. An empty
  // password is accepted while a missing or null one is refused. In the last case the profile also
  // lacks its other fields, but the port is out of range when it is read, before missing fields
  // are looked for.
  const std::vector<Case> cases = {
      {{{"profile", profile}, {"password", "pw"}}, "ok"},
      {{{"profile", profile}, {"password", ""}}, "ok"},
      {util::Json::array({profile, "pw"}), "ok"},
      {{{"profile", profile}}, "missing field `password`"},
      {{{"password", "pw"}}, "missing field `profile`"},
      {{{"profile", profile}, {"password", nullptr}}, "invalid type: null, expected a string"},
      {{{"profile", nullptr}, {"password", "pw"}}, "invalid type: null, expected struct Profile"},
      {util::Json::array({profile}), "invalid length 1, expected struct ConnectRequest with 2 elements"},
      {"x", "invalid type: string \"x\", expected struct ConnectRequest"},
      {{{"profile", {{"port", 70000}}}, {"password", "pw"}}, "invalid value: integer `70000`, expected u16"},
  };
  for (const auto& [value, result] : cases) EXPECT_EQ(request_error(value), result) << value.dump();

  // The same function also takes the other JSON type, here with the password ahead of the profile.
  auto ordered = connect_request_from_value(
      util::OrderedJson::parse(R"({"password":"s\u00e9cret","profile":{)" + kBase + "}}"));
  ASSERT_TRUE(ordered) << ordered.error();
  // The literal is split because c is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(ordered->password.view(), "s\xc3\xa9" "cret");
  EXPECT_EQ(ordered->profile.name, "a");
}

TEST(ConnectRequest, NeverRepeatsAPasswordInItsFault) {
  const util::Json profile = util::Json::parse("{" + kBase + "}");
  struct Case { util::Json password; std::string result; };
  // Faults in other fields quote the value, as in "integer `7`". A password typed as a number
  // would then end up in the message, so here just the type is named.
  for (const auto& [password, result] : std::vector<Case>{
           {918273645, "invalid type: integer, expected a string"},
           {-42.5, "invalid type: floating point, expected a string"},
           {true, "invalid type: boolean, expected a string"},
           {util::Json::array({"918273645"}), "invalid type: sequence, expected a string"},
       }) {
    EXPECT_EQ(request_error({{"profile", profile}, {"password", password}}), result) << password.dump();
  }
}

TEST(Secret, TakesTheOnlyCopy) {
  std::string typed = "hunter2";
  Secret secret = Secret::take(typed);
  // Taking empties the caller's string, so the plain text does not stay behind in it.
  EXPECT_TRUE(typed.empty());
  EXPECT_EQ(secret.view(), "hunter2");
  EXPECT_STREQ(secret.c_str(), "hunter2");
  // The copy has its own storage: wiping it further down must leave the moved secret readable.
  Secret copy = secret;
  Secret moved = std::move(secret);
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret is empty
  EXPECT_EQ(moved.view(), "hunter2");
  copy.wipe();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved.view(), "hunter2");
}

}  // namespace
}  // namespace cvw::remote

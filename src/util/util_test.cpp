/*
 * Checks the util helpers for text, hashing, locking, child processes, file replacement and strict
 * JSON by comparing exact results, error sentences included. Many tests walk a table of cases
 * through one loop and stream the input, so a failure names its case. The file tests share a
 * fixture with a fresh directory per test. Changes that would outlast a test, such as a lowered
 * descriptor limit or the stop of replacement writes, happen in a separate process. The strict
 * JSON tests decode a list of small records through nested callbacks and get the first fault back
 * as text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "util/child_process.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/poisonable_mutex.hpp"
#include "util/strict_json.hpp"
#include "util/test_process.hpp"
#include "util/utf8.hpp"

namespace cvw::util {
namespace {

// The expected text has just enough digits to read back as the same double, without an exponent:
// 0.1 + 0.2 needs seventeen digits, 0.5 needs one. The sign of negative zero is kept. Comparing
// text also lets NaN be tested, which never equals itself as a number.
TEST(FormatReal, ShortestPositional) {
  struct Case { double value; const char* text; };
  for (auto [value, text] : std::initializer_list<Case>{
           {1.0, "1"}, {3.0, "3"}, {0.5, "0.5"}, {-0.0, "-0"}, {0.0, "0"}, {1e20, "100000000000000000000"},
           {1e-7, "0.0000001"}, {123.456, "123.456"}, {-2.5e-3, "-0.0025"}, {0.1 + 0.2, "0.30000000000000004"},
           {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
           {std::nan(""), "NaN"}}) {
    EXPECT_EQ(format_real(value), text) << value;
  }
  // The double nearest to 1e300 is not exactly that power of ten, so the zeros show that the
  // shortest digits are padded instead of the exact value being printed.
  EXPECT_EQ(format_real(1e300), "1" + std::string(300, '0'));
  // Widened to double, 0.1f is about 0.100000001490116, so the 32-bit variant has to choose its
  // digits at float precision.
  EXPECT_EQ(format_real32(0.1f), "0.1");
}

TEST(JsonString, EscapesOnlyWhatJsonRequires) {
  // The literal is split after \x01 because a hex escape takes all hex digits that follow, and the
  // e would join it. The slash, 0x7f and the two bytes of the accented letter pass through
  // unescaped.
  EXPECT_EQ(json_string("a\"b\\c\td\x01" "e/\x7f\xc3\xa9"), "\"a\\\"b\\\\c\\td\\u0001e/\x7f\xc3\xa9\"");
  EXPECT_EQ(json_string("\b\f\n\r\x1f"), "\"\\b\\f\\n\\r\\u001f\"");
  for (std::string_view s : {"", "plain", "a\"\\\x02\n"}) EXPECT_EQ(json_string_length(s), json_string(s).size());
}

// Plain text is measured eight bytes at a time: a byte that matters must count wherever it sits.
TEST(JsonString, LengthAndValidityFindEveryByteThatMatters) {
  struct Case { std::string_view piece; bool valid; };
  // The space, !, [ and ] are direct neighbours of the bytes that need escaping (0x1f, the quote
  // and the backslash), so a range test that is off by one shows up here.
  for (auto [piece, valid] : std::initializer_list<Case>{
           {"\"", true}, {"\\", true}, {"\n", true}, {"\x01", true}, {"\x1f", true}, {"\x7f", true},
           {" ", true}, {"!", true}, {"[", true}, {"]", true}, {"\xc3\xa9", true}, {"\xff", false},
           {"\xe2\x82", false}}) {
    // The piece slides through 17 plain bytes, so it takes each place in an eight-byte block and
    // also straddles a border: at 7, a two-byte piece covers bytes 7 and 8.
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text = std::string(at, 'a') + std::string(piece) + std::string(17 - at, 'b');
      EXPECT_EQ(json_string_length(text), json_string(text).size()) << at << " " << text;
      EXPECT_EQ(is_valid_utf8(text), valid) << at << " " << text;
      // This call combines the two checks above in one answer: the length for valid text and
      // nullopt otherwise. The plain length above must agree with json_string even for invalid
      // bytes.
      EXPECT_EQ(valid_json_string_length(text), valid ? std::optional(json_string(text).size()) : std::nullopt)
          << at << " " << text;
    }
  }
}

TEST(Utf8, LossyDecodingAndBoundaries) {
  struct Case { std::string_view in; std::string_view out; };
  // A cut-off but well-started sequence (e2 82) becomes one replacement character. An encoded
  // surrogate (ed a0 80) becomes three, because a0 may not follow ed and each byte is then a fault
  // of its own.
  for (auto [in, out] : std::initializer_list<Case>{
           {"abc", "abc"}, {"\xc3\xa9", "\xc3\xa9"}, {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
           {"\xe2\x82", "\xEF\xBF\xBD"}, {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
           {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}}) {
    EXPECT_EQ(lossy_utf8(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
  // The euro sign fills bytes 1 to 3, so index 2 falls inside it and moves back to 1. Index 4 is
  // the end of the text and stays.
  EXPECT_EQ(utf8_floor_boundary("a\xe2\x82\xac", 2), 1u);
  EXPECT_EQ(utf8_floor_boundary("a\xe2\x82\xac", 4), 4u);
  EXPECT_TRUE(is_unicode_whitespace_only(""));
  // Beyond ASCII, the no-break space, the ideographic space and the line separator count as white
  // space too.
  EXPECT_TRUE(is_unicode_whitespace_only(" \n\t\xc2\xa0\xe3\x80\x80\xe2\x80\xa8"));
  EXPECT_FALSE(is_unicode_whitespace_only(" x "));
  EXPECT_FALSE(is_unicode_whitespace_only("\xe2\x80\x8b"));  // zero width space is not white space
}

TEST(Crypto, DigestsAndEncodings) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_decode("Zm8="), "fo");
  // Decoding is strict about padding: a missing = and one in the middle are both refused instead
  // of being repaired.
  EXPECT_FALSE(base64_decode("Zm8"));
  EXPECT_FALSE(base64_decode("Z=m8"));
  EXPECT_EQ(random_bytes(16).size(), 16u);
  const auto uuid = random_uuid();
  EXPECT_EQ(uuid.size(), 36u);
  // Two groups of 8 and 4 digits and their two hyphens come first, so index 14 holds the version
  // digit.
  EXPECT_EQ(uuid[14], '4');
}

TEST(PoisonableMutex, UnwindingHolderPoisons) {
  PoisonableMutex m;
  // The returned guard is a temporary that dies at the end of this statement, so the next lock on
  // the same thread does not wait for it.
  EXPECT_TRUE(m.lock());
  try {
    // The guard g is destroyed while the exception unwinds the block, and that is what poisons the
    // mutex. The release of the temporary above does not.
    auto g = m.lock();
    throw std::runtime_error("boom");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(m.poisoned());
  EXPECT_FALSE(m.lock());
  EXPECT_EQ(m.try_lock().error(), PoisonableMutex::TryError::poisoned);

  PoisonableMutex n;
  // The guard in held lives to the end of the test, so the second attempt meets a locked but
  // healthy mutex and must report busy, not poisoned.
  auto held = n.try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(n.try_lock().error(), PoisonableMutex::TryError::busy);
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  // In a child, so that this process keeps its own limits.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status: 0 for success, 1 for a failed call, 2 for wrong
  // limits, 3 for a hard limit too low to test with. It leaves with _exit so that it does not run
  // the test program's own exit handlers.
  if (child == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 512) _exit(3);
    // Lowering the soft limit first makes the raise visible, since the two limits may already be
    // equal. The hard limit is passed back unchanged, because an unprivileged process could not
    // raise it again.
    limit.rlim_cur = 256;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || !raise_descriptor_limit()) _exit(1);
    rlimit raised{};
    getrlimit(RLIMIT_NOFILE, &raised);
    _exit(raised.rlim_cur == limit.rlim_max && raised.rlim_max == limit.rlim_max ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the hard limit is too low to lower the soft one";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OsErrorText, NamesTheCode) { EXPECT_EQ(os_error_text(17), "File exists (os error 17)"); }

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random name keeps test runs that share the temporary folder apart.
    dir = std::filesystem::temp_directory_path() / ("cvw-util-" + random_uuid());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

using Replacement = TempDir;

TEST_F(Replacement, KeepsTheTargetsModeAndCleansUp) {
  const auto target = dir / "a.csv";
  { auto f = ReplacementFile::create(dir / "a.tmp", target); ASSERT_TRUE(f); ASSERT_TRUE(f->write("x")); ASSERT_TRUE(f->commit()); }
  ::chmod(target.c_str(), 0600);
  {
    // The temporary name is used again, which works only because the earlier commit left nothing
    // under it. The new file must take over the 0600 just set on the target.
    auto f = ReplacementFile::create(dir / "a.tmp", target);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("yz"));
    ASSERT_TRUE(f->commit());
  }
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*read_file(target), "yz");
  {
    auto f = ReplacementFile::create(dir / "a.tmp", target);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("lost"));
  }  // not committed
  EXPECT_FALSE(std::filesystem::exists(dir / "a.tmp"));
  EXPECT_EQ(*read_file(target), "yz");
  // A file already under the temporary name is not overwritten: creating the replacement fails
  // with the system's reason.
  std::ofstream(dir / "a.tmp") << "left over";
  auto blocked = ReplacementFile::create(dir / "a.tmp", target);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "File exists (os error 17)");
}

TEST_F(Replacement, EachAttemptBesideTheTargetHasANameOfItsOwn) {
  const auto target = dir / "results.csv";
  auto first = ReplacementFile::create_beside(target, "cvw-sql-export");
  // Both targets reduce to the stem "results" and share a suffix, so the part between the two is
  // what keeps the temporary names apart.
  auto second = ReplacementFile::create_beside(dir / "results.json", "cvw-sql-export");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->temp_path(), second->temp_path());
  for (const auto* file : {&*first, &*second}) {
    EXPECT_EQ(file->temp_path().parent_path(), dir);
    const std::string name = file->temp_path().filename().string();
    EXPECT_TRUE(name.starts_with("results.") && name.ends_with(".cvw-sql-export")) << name;
  }
  ASSERT_TRUE(first->write("a"));
  ASSERT_TRUE(first->commit());
  EXPECT_EQ(*read_file(target), "a");
  second->discard();
  EXPECT_FALSE(std::filesystem::exists(second->temp_path()));

  // A folder that is not there: the sentence names the temporary file beside the target.
  auto missing = ReplacementFile::create_beside(dir / "gone" / "q.sql", "cvw-sql-query");
  ASSERT_FALSE(missing);
  // The middle of the temporary name is not known in advance, so the sentence is checked from both
  // ends.
  const std::string prefix = "No such file or directory (os error 2) at path \"" + (dir / "gone").string() + "/q.";
  EXPECT_TRUE(missing.error().starts_with(prefix)) << missing.error();
  EXPECT_TRUE(missing.error().ends_with(".cvw-sql-query\"")) << missing.error();
}

TEST_F(Replacement, WritesStopWhenTheProcessEnds) {
  // The stop is never undone, so it happens in a process of its own.
  testing::in_own_process([&] {
    auto file = ReplacementFile::create_beside(dir / "out.csv", "cvw-sql-tmp");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("first rows"));
    stop_replacement_writes();
    const auto temp = file->temp_path();
    auto refused = file->write("more");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The application is closing; the file was not written at path " + quoted_path(temp));
    // Discarding must still work after the stop, otherwise the partly written temporary file would
    // stay behind.
    file->discard();
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));
  }, dir);
  // This process writes on.
  auto file = ReplacementFile::create_beside(dir / "out.csv", "cvw-sql-tmp");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->write("rows"));
  file->discard();
}

TEST(TiedChild, RunsTheProgramWithTheGivenOutputOrSaysWhyNot) {
  const auto out = std::filesystem::temp_directory_path() / ("cvw-child-" + random_uuid());
  // The descriptor is marked close-on-exec, so the output arrives only if the spawn hands it on to
  // the child explicitly.
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // With sh -c, the first argument after the script becomes $0, so the output starts with "child".
  auto child = spawn_tied_child({"sh", {"sh", "-c", "echo $0 here", "child"}, -1, fd.get(), -1, true});
  ASSERT_TRUE(child) << child.error();
  int status = 0;
  ASSERT_EQ(::waitpid(*child, &status, 0), *child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(*read_file(out), "child here\n");
  std::filesystem::remove(out);

  // One name goes through the search path and the other is a full path. Both failures must come
  // back from the spawn itself, not later as an exit status.
  for (const char* program : {"no-such-program-here", "/no/such/program"}) {
    auto missing = spawn_tied_child({program, {program}, -1, -1, -1, false});
    ASSERT_FALSE(missing) << program;
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)") << program;
  }
}

// A small record in the shape of the stored files: {"name": text, "port": u16, "note": text?}
struct Rec {
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::string> note;
};

DecodeStatus decode_rec(JsonCursor& c, Rec& r) {
  // The flag tells whether a field may be missing. The order matters as well, because a record may
  // be written as an array, as in ["a",5,null], whose elements are matched by position. A value is
  // assigned to r only once it has decoded.
  StructField fields[] = {
      {"name", false, [&](JsonCursor& c) -> DecodeStatus { auto v = decode_string(c); if (!v) return std::unexpected(v.error()); r.name = *v; return {}; }},
      {"port", false, [&](JsonCursor& c) -> DecodeStatus { auto v = decode_u16(c); if (!v) return std::unexpected(v.error()); r.port = *v; return {}; }},
      {"note", true, [&](JsonCursor& c) -> DecodeStatus { auto v = decode_optional_string(c); if (!v) return std::unexpected(v.error()); r.note = *v; return {}; }},
  };
  return decode_struct(c, "Rec", fields);
}

std::string decode_list(std::string_view text, std::vector<Rec>* out = nullptr) {
  std::vector<Rec> recs;
  auto s = decode_document(text, [&](JsonCursor& c) {
    // The record is stored before its status is looked at, so after a fault the list can end with
    // a half-filled record. Callers should check for "ok" before reading out.
    return decode_seq(c, [&](JsonCursor& c) { Rec r; auto s = decode_rec(c, r); recs.push_back(r); return s; });
  });
  if (out) *out = recs;
  return s ? "ok" : s.error().text();
}

TEST(StrictJson, DescribesFaultsWithPositions) {
  struct Case { const char* text; const char* result; };
  // Columns count from 1 and point at the last character read. In the duplicate case the second
  // "name" fills columns 14 to 19, so the fault is at 19; 70000 fills 21 to 25 and is reported at
  // 25. A line break restarts the column. Unknown keys are skipped with their whole nested value.
  for (auto [text, result] : std::initializer_list<Case>{
           {"[]", "ok"},
           {" [ {\"name\":\"a\",\"port\":1} ] ", "ok"},
           {"[{\"name\":\"a\",\"port\":1,\"note\":null,\"x\":[1,{\"y\":2}]}]", "ok"},
           {"[[\"a\",5,null]]", "ok"},
           {"", "EOF while parsing a value at line 1 column 0"},
           {"\xef\xbb\xbf[]", "expected value at line 1 column 1"},
           {"[] x", "trailing characters at line 1 column 4"},
           {"null", "invalid type: null, expected a sequence at line 1 column 4"},
           {"[{}]", "missing field `name` at line 1 column 3"},
           {"[{\"name\":\"a\"}]", "missing field `port` at line 1 column 13"},
           {"[{\"name\":\"a\",\"name\":\"b\",\"port\":1}]", "duplicate field `name` at line 1 column 19"},
           {"[{\"name\":5,\"port\":1}]", "invalid type: integer `5`, expected a string at line 1 column 10"},
           {"[{\"name\":null,\"port\":1}]", "invalid type: null, expected a string at line 1 column 13"},
           {"[{\"name\":\"a\",\"port\":70000}]", "invalid value: integer `70000`, expected u16 at line 1 column 25"},
           {"[{\"name\":\"a\",\"port\":-1}]", "invalid value: integer `-1`, expected u16 at line 1 column 22"},
           {"[{\"name\":\"a\",\"port\":1.5}]", "invalid type: floating point `1.5`, expected u16 at line 1 column 23"},
           {"[{\"name\":\"a\",\"port\":\"1\"}]", "invalid type: string \"1\", expected u16 at line 1 column 23"},
           {"[[\"a\",5]]", "invalid length 2, expected struct Rec with 3 elements at line 1 column 8"},
           {"[\n{\"name\":\"a\",\n\"port\":true}]", "invalid type: boolean `true`, expected u16 at line 3 column 11"},
           {"[5]", "invalid type: integer `5`, expected struct Rec at line 1 column 2"},
           {"[{\"name\":\"a\",\"port\":1},]", "trailing comma at line 1 column 24"},
           {"[{\"name\":\"a\"\"port\":1}]", "expected `,` or `}` at line 1 column 13"},
           {"[{\"name\":\"a\\q\",\"port\":1}]", "invalid escape at line 1 column 13"},
           {"[{\"name\":\"a", "EOF while parsing a string at line 1 column 11"},
       }) {
    EXPECT_EQ(decode_list(text), result) << text;
  }
}

TEST(StrictJson, DecodesValues) {
  std::vector<Rec> recs;
  ASSERT_EQ(decode_list("[{\"name\":\"\\u00e9\\ud83d\\ude00\\t\",\"port\":65535,\"note\":\"n\"},[\"b\",0,null]]", &recs), "ok");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].name, "\xc3\xa9\xf0\x9f\x98\x80\t");
  EXPECT_EQ(recs[0].port, 65535);
  EXPECT_EQ(recs[0].note, "n");
  EXPECT_FALSE(recs[1].note);
}

TEST(JsonDepth, CountsOnlyStructure) {
  // The four brackets inside the string are text, so the depth here is 2, just within the limit.
  EXPECT_TRUE(json_depth_within("[[\"[[[[\"]]", 2));
  EXPECT_FALSE(json_depth_within("[[[]]]", 2));
}

}  // namespace
}  // namespace cvw::util

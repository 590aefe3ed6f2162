/*
 * Checks the delimited-text reader against literal input: which records and fields come out, the
 * wording of its errors, how a limit on kept bytes behaves, and that it inverts the writer. Small
 * cases go through parse, which hands a reader over bytes in memory to read_all; long fields and
 * the round trip go through a real file. Options are given by position: delimiter, header flag,
 * bytes kept per field, and whether a longer field fails at once.
 */
#include "engine/csv_reader.hpp"

#include <gtest/gtest.h>

#include <random>

#include "engine/csv_writer.hpp"
#include "engine/test_support.hpp"

namespace cvw::engine {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Calls next until it answers false, so the result starts wherever the caller left the reader. An
// error discards the records read so far; a test that wants those has to call next itself.
Result<Records> read_all(CsvReader reader) {
  Records out;
  CsvRecord record;
  for (;;) {
    auto more = reader.next(record);
    if (!more) return fail(more.error());
    if (!*more) return out;
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < record.size(); ++i) fields.emplace_back(record.field(i));
    out.push_back(std::move(fields));
  }
}

Result<Records> parse(std::string text, char delimiter = ',') {
  return read_all(CsvReader::from_bytes(std::move(text), {delimiter, false}));
}

TEST(CsvReader, ReadsRecords) {
  struct Case {
    const char* name;
    std::string input;
    char delimiter;
    Records expected;
  };
  // The mark literals are split before a letter such as a or b, which C++ would otherwise take as
  // further hex digits of the escape. Empty lines leave no record, while a lone pair of quotes
  // does.
  const std::vector<Case> cases = {
      {"lf", "a,b\n1,2\n", ',', {{"a", "b"}, {"1", "2"}}},
      {"crlf", "a,b\r\n1,2\r\n", ',', {{"a", "b"}, {"1", "2"}}},
      {"cr", "a,b\r1,2\r", ',', {{"a", "b"}, {"1", "2"}}},
      {"no final line end", "a,b\n1,2", ',', {{"a", "b"}, {"1", "2"}}},
      {"empty lines are not records", "\n\na\n\r\n\r\rb\n\n", ',', {{"a"}, {"b"}}},
      {"empty fields", ",\n,\n", ',', {{"", ""}, {"", ""}}},
      {"trailing delimiter at end of file", "a,", ',', {{"a", ""}}},
      {"a quoted empty field is a record", "\"\"\n", ',', {{""}}},
      {"no trimming", " a , b \n", ',', {{" a ", " b "}}},
      {"quoted delimiter and line breaks", "\"x,y\",\"l1\nl2\r\nl3\"\n", ',', {{"x,y", "l1\nl2\r\nl3"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\",\"\"\"\"\n", ',', {{"say \"hi\"", "\""}}},
      {"quote inside an unquoted field", "a\"b,c\"\n", ',', {{"a\"b", "c\""}}},
      {"text after a closing quote", "\"ab\"cd,e\n", ',', {{"abcd", "e"}}},
      {"space before a quote", " \"a\",b\n", ',', {{" \"a\"", "b"}}},
      {"an open quote runs to the end", "\"abc\n,d\n", ',', {{"abc\n,d\n"}}},
      {"quote at the very end", "a,\"", ',', {{"a", ""}}},
      {"byte-order mark skipped", "\xEF\xBB\xBF" "a,b\n", ',', {{"a", "b"}}},
      {"only the first mark skipped", "\xEF\xBB\xBF\xEF\xBB\xBF" "a\n", ',', {{"\xEF\xBB\xBF" "a"}}},
      {"a mark later is text", "a\n\xEF\xBB\xBF" "b\n", ',', {{"a"}, {"\xEF\xBB\xBF" "b"}}},
      {"only a mark", "\xEF\xBB\xBF", ',', {}},
      {"empty input", "", ',', {}},
      {"tab", "a\tb,c\n", '\t', {{"a", "b,c"}}},
      {"semicolon", "a;b,c\n", ';', {{"a", "b,c"}}},
      {"pipe", "\"a|b\"|c\n", '|', {{"a|b", "c"}}},
      {"utf-8 text", "caf\xC3\xA9,\xF0\x9F\x98\x80\n", ',', {{"caf\xC3\xA9", "\xF0\x9F\x98\x80"}}},
  };
  for (const auto& c : cases) {
    auto got = parse(c.input, c.delimiter);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST(CsvReader, ErrorsNameRecordLineAndByte) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short record", "a,b\n1\n",
       "CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, but the previous record "
       "has 2 fields"},
      {"long record after a quoted line break", "\"x\ny\",b\n\n1,2,3\n",
       "CSV error: record 1 (line: 4, byte: 9): found record with 3 fields, but the previous record "
       "has 2 fields"},
      {"lines counted for cr and crlf", "a\r\nb\rc,d\n",
       "CSV error: record 2 (line: 3, byte: 5): found record with 2 fields, but the previous record "
       "has 1 fields"},
      {"invalid byte", "a,b\n1,\xFF\n",
       "CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid UTF-8 in "
       "field 1 near byte index 0"},
      {"cut sequence", "ab\xE2\x82\n",
       "CSV parse error: record 0 (line 1, field: 0, byte: 0): invalid utf-8: invalid UTF-8 in "
       "field 0 near byte index 2"},
      {"surrogate", "x,ok\xED\xA0\x80\n",
       "CSV parse error: record 0 (line 1, field: 1, byte: 0): invalid utf-8: invalid UTF-8 in "
       "field 1 near byte index 2"},
      {"length is checked before text", "a,b\n\xFF\n",
       "CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, but the previous record "
       "has 2 fields"},
      {"byte offsets count the mark", "\xEF\xBB\xBF" "a\nb,c\n",
       "CSV error: record 1 (line: 2, byte: 5): found record with 2 fields, but the previous record "
       "has 1 fields"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.input);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

// first_record hands out the first line whichever way the flag stands, and uses up nothing: with
// header false the later reads still return h1,h2, so two rows come back instead of one.
TEST(CsvReader, HeaderFlagDecidesWhetherTheFirstRecordIsData) {
  for (const bool header : {true, false}) {
    auto reader = CsvReader::from_bytes("h1,h2\n1,2\n", {',', header});
    auto first = reader.first_record();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->field(1), "h2");
    auto rows = read_all(std::move(reader));
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), header ? 1u : 2u);
    EXPECT_EQ(rows->back(), (std::vector<std::string>{"1", "2"}));
  }
  for (const bool header : {true, false}) {
    auto reader = CsvReader::from_bytes("", {',', header});
    auto first = reader.first_record();
    ASSERT_TRUE(first);
    EXPECT_TRUE((*first)->empty());
    CsvRecord record;
    EXPECT_FALSE(*reader.next(record));
  }
}

// With a header of one field, 1,2 fails for its width. The second call must give the same error
// and not go on to 3, which has the right width and would look like a good record.
TEST(CsvReader, AnErrorRepeats) {
  auto reader = CsvReader::from_bytes("a\n1,2\n3\n", {',', true});
  CsvRecord record;
  auto first = reader.next(record);
  ASSERT_FALSE(first);
  auto again = reader.next(record);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), first.error());
}

// Only the first 8 bytes of a field are kept, yet longest_field reports the full length and UTF-8
// is checked over all of it. The kept bytes may end inside a character: abcdefg plus the first
// byte of a two-byte character makes 8, while the whole field is 7 + 2 + 3 = 12 bytes.
TEST(CsvReader, KeepLimitBoundsFieldsButMeasuresAndValidatesThemWhole) {
  const std::string big(100000, 'x');
  struct Case {
    const char* name;
    std::string input;
    std::uint64_t longest;
    std::string kept;
    bool valid;
  };
  // In the stray-quote case the field runs to the end of the file and takes in the line feeds, the
  // comma and d: 100000 + 1 + 100000 + 3 bytes, which is twice big plus 4.
  const std::vector<Case> cases = {
      {"short field kept whole", "abc,d\n", 3, "abc", true},
      {"exactly the limit", "abcdefgh\n", 8, "abcdefgh", true},
      {"long unquoted", big + ",d\n", big.size(), "xxxxxxxx", true},
      {"stray quote swallows the rest", "\"" + big + "\n" + big + ",d\n", 2 * big.size() + 4, "xxxxxxxx",
       true},
      {"character across the cut", "abcdefg\xC3\xA9xyz\n", 12, "abcdefg\xC3", true},
      {"invalid far past the cut", big + "\xFF\n", big.size() + 1, "xxxxxxxx", false},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    // Through a file, so that long fields cross the reader's buffer.
    testing::write_text(dir / "t.csv", c.input);
    auto reader = CsvReader::open(dir / "t.csv", {',', false, 8});
    ASSERT_TRUE(reader);
    CsvRecord record;
    auto more = reader->next(record);
    if (!c.valid) {
      ASSERT_FALSE(more) << c.name;
      EXPECT_NE(more.error().find("invalid UTF-8 in field 0 near byte index " + std::to_string(big.size())),
                std::string::npos)
          << more.error();
      continue;
    }
    ASSERT_TRUE(more) << c.name << ": " << more.error();
    EXPECT_EQ(record.longest_field(), c.longest) << c.name;
    EXPECT_EQ(record.field(0), c.kept) << c.name;
  }
}

// The import's reader: a field past what it keeps fails the record at once, so an unclosed
// quote is not read to the end of the file.
TEST(CsvReader, AFieldPastTheKeepLimitCanFailAtOnce) {
  const std::string big(100000, 'x');
  testing::TempDir dir;
  // The header takes bytes 0 to 3 and 1,2 bytes 4 to 7, so the failing record starts at byte 8. It
  // is number 2 because the header counts as record 0, although next does not return it.
  testing::write_text(dir / "t.csv", "a,b\n1,2\n3,\"" + big + "\n" + big + "\n");
  auto reader = CsvReader::open(dir / "t.csv", {',', true, 8, true});
  ASSERT_TRUE(reader);
  CsvRecord record;
  ASSERT_TRUE(reader->next(record));
  auto more = reader->next(record);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), "CSV error: record 2 (line: 3, byte: 8): field 1 is longer than 8 bytes");
  // A field of exactly 8 bytes passes, and the quotes around it do not count towards the limit.
  auto exact = CsvReader::from_bytes("12345678,\"abcdefgh\"\n", {',', false, 8, true});
  ASSERT_TRUE(exact.next(record));
  EXPECT_EQ(record.field(1), "abcdefgh");
}

TEST(CsvReader, MissingFileGivesTheSystemText) {
  auto reader = CsvReader::open("/nonexistent-dir/x.csv", {});
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), "No such file or directory (os error 2)");
}

// Whatever the writer writes, the reader reads back, across buffer boundaries of a real file.
TEST(CsvReader, ReadsBackWhatTheWriterWrote) {
  std::mt19937 rng(7);
  // The pieces are those that collide with the format: both delimiters, quotes, each kind of line
  // end, and a mark that is plain text wherever it does not come first.
  const std::vector<std::string> pieces = {"a", ",", "\"", "\r", "\n", "\r\n", " ", "\t",
                                           "\xC3\xA9", "\xF0\x9F\x98\x80", "\xEF\xBB\xBF", "zz"};
  for (const char delimiter : {',', '\t'}) {
    Records records;
    std::string text;
    CsvWriter writer(delimiter);
    // Every record of one round has the same width, 1 to 4 fields, because the reader refuses a
    // record whose width differs from the one before.
    const std::size_t width = 1 + rng() % 4;
    for (int r = 0; r < 20000; ++r) {
      std::vector<std::string> fields;
      for (std::size_t f = 0; f < width; ++f) {
        std::string field;
        for (std::size_t n = rng() % 6; n > 0; --n) field += pieces[rng() % pieces.size()];
        writer.field(text, field);
        fields.push_back(std::move(field));
      }
      writer.end_record(text);
      records.push_back(std::move(fields));
    }
    // A first field that begins with a byte-order mark is quoted, so the reader keeps it.
    records.insert(records.begin(), std::vector<std::string>(width, "\xEF\xBB\xBF"));
    std::string first;
    // A second writer is needed because only a writer's very first field gets quotes for a leading
    // mark.
    CsvWriter front(delimiter);
    for (std::size_t f = 0; f < width; ++f) front.field(first, "\xEF\xBB\xBF");
    front.end_record(first);
    text.insert(0, first);
    testing::TempDir dir;
    testing::write_text(dir / "t.csv", text);
    auto reader = CsvReader::open(dir / "t.csv", {delimiter, false});
    ASSERT_TRUE(reader);
    auto got = read_all(std::move(*reader));
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), records.size());
    EXPECT_EQ(*got, records);
  }
}

}  // namespace
}  // namespace cvw::engine

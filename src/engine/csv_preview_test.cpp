/*
 * Checks the preview first through its plain functions (column names, type inference, number
 * forms, delimiter choice) with tables of inputs and results, then through whole pages. For a
 * page, PreviewTest writes a file, opens it in a fresh workspace and calls preview_csv with an
 * offset. A page beyond the display limits is a success that carries a refusal, while malformed
 * input is an error, and the tests keep the two apart. The last tests set file times by hand, one
 * of them from a second thread during the read, to check the fingerprint.
 */
#include "engine/csv_preview.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "engine/test_support.hpp"
#include "util/files.hpp"

namespace cvw::engine {
namespace {

using testing::write_text;

// Parses one line with a comma delimiter and returns its record by value, as the reader ends with
// the function. The line must hold a readable record, since nothing is checked before the
// dereference.
CsvRecord record_of(const std::string& line) {
  auto reader = CsvReader::from_bytes(line, {',', true});
  return **reader.first_record();
}

void set_mtime(const std::filesystem::path& p, std::int64_t sec, long nsec) {
  // utimensat takes the access time first and the modification time second. Both are set alike,
  // though the fingerprint uses only the second.
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(CsvColumnNames, TrimsStripsMarksAndMakesNamesUniqueIgnoringCase) {
  struct Case {
    const char* line;
    bool header;
    std::vector<std::string> names;
  };
  // Names are compared without regard to case, also beyond ASCII, but keep their own spelling. In
  // the first case ID clashes with id and becomes ID_2, id_2 then clashes with that and becomes
  // id_2_2, and the last id finds _2 taken and becomes id_3. A blank field is named by its
  // position from 1, but a field holding only byte order marks ends as an empty name.
  const std::vector<Case> cases = {
      {"id,ID,id_2,id", true, {"id", "ID_2", "id_2_2", "id_3"}},
      {"a,,  ,\t", true, {"a", "column_2", "column_3", "column_4"}},
      {" name , other\xC2\xA0", true, {"name", "other"}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" "first,x", true, {"first", "x"}},  // the reader took one mark
      {"\xEF\xBB\xBF\xEF\xBB\xBF,\xEF\xBB\xBF", true, {"", "_2"}},
      {"\xC3\x89t\xC3\xA9,\xC3\xA9T\xC3\x89", true, {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89_2"}},
      {"\xCE\x91\xCE\xA3,\xCE\xB1\xCF\x82", true, {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82_2"}},  // final sigma
      {"column_2,", true, {"column_2", "column_2_2"}},
      {"id,ID", false, {"column_1", "column_2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csv_column_names(record_of(c.line), {"auto", c.header}), c.names) << c.line;
  }
}

TEST(InferCsvColumnType, IntegersRealsAndText) {
  struct Case {
    std::vector<std::string_view> samples;
    const char* type;
  };
  // One sample that is no number makes the whole column TEXT, and one real among integers makes it
  // REAL. A text starting with 0 counts as a number only as a lone 0 or before a point, so 007
  // keeps its zeros. The sign in -01 takes it out of that rule. No samples at all give TEXT.
  const std::vector<Case> cases = {
      {{"1", "-2", "+3"}, "INTEGER"},
      {{"-5", "+6"}, "INTEGER"},
      {{"0", "-01"}, "INTEGER"},
      {{"9223372036854775807", "-9223372036854775808"}, "INTEGER"},
      {{"1", "2.5"}, "REAL"},
      {{"0.5", "1"}, "REAL"},
      {{"1e3"}, "REAL"},
      {{"-.5E-3", "5.", "+1.5e+2"}, "REAL"},
      {{"1.5", "abc"}, "TEXT"},
      {{"007", "8"}, "TEXT"},
      {{"00"}, "TEXT"},
      {{"0x1F"}, "TEXT"},
      {{"0e5"}, "TEXT"},
      {{"12345678901234567890"}, "TEXT"},  // too large, and no point or e
      {{"1e999"}, "TEXT"},
      {{"inf", "1.5"}, "TEXT"},
      {{"nan"}, "TEXT"},
      {{" 1"}, "TEXT"},
      {{" "}, "TEXT"},
      {{"1_000"}, "TEXT"},
      {{"."}, "TEXT"},
      {{}, "TEXT"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto s : c.samples) shown += std::string(s) + "|";
    EXPECT_EQ(infer_csv_column_type(c.samples), c.type) << shown;
  }
}

TEST(CsvNumbers, IntegerAndRealForms) {
  struct IntCase { const char* text; std::optional<std::int64_t> value; };
  // Parsing is looser than inference: 007 is 7 here, though a column holding it is inferred as
  // TEXT. The range is not symmetric, so 9223372036854775808 fits only with a minus sign. The last
  // case is a digit outside ASCII.
  for (auto [text, value] : std::initializer_list<IntCase>{
           {"42", 42}, {"+7", 7}, {"-0", 0}, {"007", 7}, {"-9223372036854775808", INT64_MIN},
           {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
           {"-", std::nullopt}, {"+-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
           {"1.0", std::nullopt}, {"\xD9\xA1", std::nullopt}}) {
    EXPECT_EQ(parse_csv_integer(text), value) << text;
  }
  struct RealCase { const char* text; std::optional<double> value; };
  // Too small and too large differ: 1e-999 rounds to 0, while 1e999 has no value because the
  // result must be finite. Values are compared exactly, so parsing has to round as the compiler
  // does for the same literal.
  for (auto [text, value] : std::initializer_list<RealCase>{
           {"1.5e3", 1500.0}, {".5", 0.5}, {"5.", 5.0}, {"+2", 2.0}, {"-1E-2", -0.01},
           {"1e-999", 0.0}, {"1e999", std::nullopt}, {"-1e999", std::nullopt}, {"inf", std::nullopt},
           {"NaN", std::nullopt}, {"0x10", std::nullopt}, {"1e", std::nullopt}, {"e5", std::nullopt},
           {"1.2.3", std::nullopt}, {" 1", std::nullopt}, {"", std::nullopt}}) {
    EXPECT_EQ(parse_csv_real(text), value) << text;
  }
}

TEST(ResolveCsvDelimiter, ExplicitOrByExtension) {
  struct Case { const char* delimiter; const char* path; char expected; };
  // The extension is compared case by case, so .TSV falls back to a comma. A file named just
  // ".tsv" has no extension for std::filesystem and gets a comma as well. An explicit delimiter
  // wins over the extension.
  for (auto [delimiter, path, expected] : std::initializer_list<Case>{
           {"auto", "/d/a.tsv", '\t'}, {"auto", "/d/a.csv", ','}, {"auto", "/d/a.TSV", ','},
           {"auto", "/d/a", ','}, {"auto", "/d/.tsv", ','}, {";", "/d/a.tsv", ';'},
           {"|", "/d/a.csv", '|'}, {"\t", "/d/a.csv", '\t'}, {",", "/d/a.tsv", ','}}) {
    auto got = resolve_csv_delimiter(delimiter, path);
    ASSERT_TRUE(got) << delimiter;
    EXPECT_EQ(*got, expected) << delimiter << " " << path;
  }
  for (const char* bad : {"", "Auto", ":", ",,", " "}) {
    auto got = resolve_csv_delimiter(bad, "/d/a.csv");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), "Choose a supported CSV delimiter.");
  }
}

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_workspace(dir / "data");
    ASSERT_TRUE(created) << created.error();
    ws = *created;
  }
  // Writes the file, opens it and previews one page.
  Result<CsvPreview> preview(const std::string& name, const std::string& text, bool header = true,
                             std::uint64_t offset = 0, const std::string& delimiter = "auto") {
    write_text(dir / name, text);
    auto r = open_source(*ws, dir / name, false);
    // An open failure is passed on as the page's error, so a caller sees one result for both
    // steps.
    if (!r) return fail(r.error());
    return preview_csv(*ws, r->id, {delimiter, header}, offset);
  }
  // A header "n" and then the numbers 1 to n, so each record's text is its own row number and
  // shows which offset a page began at.
  static std::string lines(std::size_t n) {
    std::string s = "n\n";
    for (std::size_t i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
    return s;
  }
  testing::TempDir dir;
  std::shared_ptr<Workspace> ws;
};

TEST_F(PreviewTest, PageWithNamesTypesAndFingerprint) {
  auto p = preview("people.tsv", "id\tname\tscore\tzip\n1\tAda \"A\"\t1.5\t007\n2\t\t2\t8\n");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->fingerprint, *file_fingerprint(dir / "people.tsv"));
  // The 007 turns zip into TEXT although 8 alone would be an integer, and 1.5 with 2 gives REAL.
  // Quotes inside an unquoted field are kept as they are and escaped for JSON. The delimiter shown
  // is the tab that "auto" resolved to.
  EXPECT_EQ(csv_preview_json(*p),
            "{\"columns\":[\"id\",\"name\",\"score\",\"zip\"],\"rows\":[[\"1\",\"Ada \\\"A\\\"\",\"1.5\","
            "\"007\"],[\"2\",\"\",\"2\",\"8\"]],\"inferredTypes\":[\"INTEGER\",\"TEXT\",\"REAL\",\"TEXT\"],"
            "\"hasMore\":false,\"delimiter\":\"\\t\",\"fingerprint\":\"" + p->fingerprint + "\"}");
}

TEST_F(PreviewTest, EmptyFilesHeadersAndOffsets) {
  struct Case {
    const char* name;
    std::string text;
    bool header;
    std::uint64_t offset;
    std::vector<std::string> columns;
    std::size_t rows;
    bool has_more;
  };
  // The offset counts data records, without the header. A full page of 200 says there is more only
  // if a 201st record exists, and an offset at or past the end gives an empty page, not an error.
  const std::vector<Case> cases = {
      {"empty with header", "", true, 0, {}, 0, false},
      {"empty without header", "", false, 0, {}, 0, false},
      {"header only", "a,b\n", true, 0, {"a", "b"}, 0, false},
      {"first line is a row without header", "a,b\n1,2\n", false, 0, {"column_1", "column_2"}, 2, false},
      {"200 records", lines(200), true, 0, {"n"}, 200, false},
      {"201 records", lines(201), true, 0, {"n"}, 200, true},
      {"the next page", lines(201), true, 200, {"n"}, 1, false},
      {"offset at the end", lines(5), true, 5, {"n"}, 0, false},
      {"offset beyond the end", lines(5), true, 99, {"n"}, 0, false},
  };
  for (const auto& c : cases) {
    auto p = preview("a.csv", c.text, c.header, c.offset);
    ASSERT_TRUE(p) << c.name << ": " << p.error();
    EXPECT_EQ(p->columns, c.columns) << c.name;
    EXPECT_EQ(p->rows.size(), c.rows) << c.name;
    EXPECT_EQ(p->has_more, c.has_more) << c.name;
    // There is one type for each column even when no row gives a sample; it is then TEXT.
    EXPECT_EQ(p->inferred_types.size(), c.columns.size()) << c.name;
    if (c.rows == 0) {
      for (const auto& t : p->inferred_types) EXPECT_EQ(t, "TEXT") << c.name;
    }
  }
  auto page = preview("a.csv", lines(201), true, 200);
  EXPECT_EQ(page->rows.front().front(), "201");
  auto headless = preview("a.csv", "a,b\n1,2\n", false);
  EXPECT_EQ(headless->rows.front(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PreviewTest, LimitsOfCellsColumnsAndBudget) {
  const std::string limit = "CSV preview supports up to 200 columns and 32 KiB per cell. Import the file "
                            "into SQLite to query a narrower selection.";
  const auto fields = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",x" : "x");
    return s + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    bool header;
    std::string refusal;  // empty: a page of rows
  };
  // Each limit is tried at its last allowed value and one above. The stray quote turns the rest of
  // the file into a single field of over 40000 bytes, so it meets the cell limit and not a parse
  // error.
  const std::vector<Case> cases = {
      {"cell of 32768 bytes", "a\n" + std::string(32768, 'x') + "\n", true, ""},
      {"cell of 32769 bytes", "a\n" + std::string(32769, 'x') + "\n", true, limit},
      {"200 fields", fields(200) + fields(200), true, ""},
      {"201 fields", fields(201) + fields(201), true, limit},
      {"a stray quote swallows the file", "a\n\"" + std::string(40000, 'x') + "\n1\n", true, limit},
      {"a header cell beyond the limit", std::string(32769, 'h') + "\n1\n", true, limit},
  };
  for (const auto& c : cases) {
    auto p = preview("a.csv", c.text, c.header);
    // Passing a limit must not fail the call, because the caller still needs the names and the
    // fingerprint.
    ASSERT_TRUE(p) << c.name << ": " << p.error();
    EXPECT_EQ(p->refusal.value_or(""), c.refusal) << c.name;
    if (c.refusal.empty()) continue;
    // A refused page still carries what the import needs.
    EXPECT_TRUE(p->rows.empty()) << c.name;
    EXPECT_FALSE(p->has_more) << c.name;
    EXPECT_EQ(p->fingerprint, *file_fingerprint(dir / "a.csv")) << c.name;
    EXPECT_EQ(p->inferred_types, std::vector<std::string>(p->columns.size(), "TEXT")) << c.name;
  }
  auto wide = preview("a.csv", fields(201) + fields(201), true);
  // The names are not cut to 200: all 201 are there for an import to choose from.
  EXPECT_EQ(wide->columns.size(), 201u);
  EXPECT_EQ(wide->columns[1], "x_2");
  EXPECT_TRUE(csv_preview_json(*wide).ends_with(",\"refusal\":\"" + limit + "\"}"));
  // A header cut at the limit ends on a whole character.
  std::string name = "a";
  while (name.size() < 32770) name += "\xC3\xA9";
  auto cut = preview("a.csv", name + "\n1\n", true);
  ASSERT_TRUE(cut) << cut.error();
  ASSERT_EQ(cut->columns.size(), 1u);
  // After the one-byte "a" each character takes two bytes, so characters end at odd lengths. The
  // limit of 32768 would split one, and the cut falls back to 32767.
  EXPECT_EQ(cut->columns[0], name.substr(0, 32767));
  EXPECT_TRUE(cut->refusal);
  // A long cell before the offset is dropped unread.
  auto skipped = preview("a.csv", "a\n" + std::string(40000, 'x') + "\n1\n", true, 1);
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->rows, (std::vector<std::vector<std::string>>{{"1"}}));

  // A record costing more than the budget still makes a page of its own, so Next moves on.
  std::string heavy;
  // 70 cells of 32000 bytes make 2240000, above the budget of 2097152, while cell size and field
  // count stay within their own limits. Only the budget can end the page.
  for (int i = 0; i < 70; ++i) heavy += (i ? "," : "") + std::string(32000, 'w');
  auto over = preview("a.csv", heavy + "\n" + heavy + "\n", false);
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(over->rows.size(), 1u);
  EXPECT_TRUE(over->has_more);
  EXPECT_EQ(over->columns.size(), 70u);
  auto second = preview("a.csv", heavy + "\n" + heavy + "\n", false, 1);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->rows.size(), 1u);
  EXPECT_FALSE(second->has_more);
}

TEST_F(PreviewTest, Failures) {
  write_text(dir / "q.sql", "select 1");
  auto sql = open_source(*ws, dir / "q.sql", false);
  auto not_csv = preview_csv(*ws, sql->id, {"auto", true}, 0);
  ASSERT_FALSE(not_csv);
  EXPECT_EQ(not_csv.error(), "Choose a CSV or TSV file.");
  EXPECT_EQ(preview_csv(*ws, "nope", {"auto", true}, 0).error(), kSourceNotOpenSentence);

  struct Case {
    const char* name;
    std::string text;
    std::uint64_t offset;
    std::string delimiter;
    std::string error;
  };
  // Positions count from the start of the file, whatever the offset. In the ragged case two lines
  // of 4 bytes put the bad record at byte 8, and it fails although it would have been skipped. In
  // the last case the header takes 2 bytes and the numbers 1 to 200 take 18, 270 and 404, which
  // gives 694. That record lies past the page but is read to learn whether more follows.
  const std::vector<Case> cases = {
      {"delimiter", "a\n", 0, "Auto", "Choose a supported CSV delimiter."},
      {"ragged record before the offset", "a,b\n1,2\n3\n4,5\n", 5, "auto",
       "CSV row 2: CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the previous "
       "record has 2 fields. Check delimiter/header options."},
      {"bad text in the header", "\xFF\n", 0, "auto",
       "CSV parse error: record 0 (line 1, field: 0, byte: 0): invalid utf-8: invalid UTF-8 in field 0 "
       "near byte index 0"},
      {"the record after a full page is read", lines(200) + "1,2\n", 0, "auto",
       "CSV row 201: CSV error: record 201 (line: 202, byte: 694): found record with 2 fields, but the "
       "previous record has 1 fields. Check delimiter/header options."},
  };
  for (const auto& c : cases) {
    auto p = preview("a.csv", c.text, true, c.offset, c.delimiter);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error(), c.error) << c.name;
  }
}

TEST_F(PreviewTest, FingerprintFollowsLengthAndModificationTime) {
  write_text(dir / "a.csv", "a\n1\n");
  set_mtime(dir / "a.csv", 1700000000, 123456789);
  // The length is 4 bytes, and the time is one count of nanoseconds: 1700000000 seconds followed
  // by the nine digits of the fraction. The repeat shows that taking a fingerprint does not alter
  // it.
  EXPECT_EQ(*file_fingerprint(dir / "a.csv"), "4:1700000000123456789");
  EXPECT_EQ(*file_fingerprint(dir / "a.csv"), "4:1700000000123456789");

  // Touching the file between two pages changes the fingerprint they carry.
  auto first = preview("a.csv", "a\n1\n");
  ASSERT_TRUE(first);
  set_mtime(dir / "a.csv", 1700000001, 0);
  // The id is worked out from the canonical path because the helper would write the file again and
  // lose the time just set.
  auto second = preview_csv(*ws, source_id(std::filesystem::canonical(dir / "a.csv")), {"auto", true}, 0);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->fingerprint, "4:1700000001000000000");
  EXPECT_NE(second->fingerprint, first->fingerprint);

  // Five seconds before 1970 has no fingerprint: the result is an error, not a negative number.
  set_mtime(dir / "a.csv", -5, 0);
  auto early = file_fingerprint(dir / "a.csv");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "second time provided was later than self");
  auto missing = file_fingerprint(dir / "missing.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// The page's open is held while the file's time changes: the page read after it is refused.
TEST_F(PreviewTest, AFileThatChangesWhileItIsReadFailsThePage) {
  write_text(dir / "a.csv", "a\n1\n");
  // Opened before the hold is set up, so that the open being held is the preview's own.
  const std::string id = open_source(*ws, dir / "a.csv", false)->id;
  testing::HeldOpen held(dir / "a.csv");
  if (!held.held()) GTEST_SKIP() << held.why_not();
  // The second thread is needed because preview_csv blocks in its open until release() is called.
  // The release happens even if the wait runs out, or the preview would stay blocked.
  std::thread writer([&] {
    if (held.wait_for_open(std::chrono::seconds(10))) set_mtime(dir / "a.csv", 946684800, 0);
    held.release();
  });
  auto page = preview_csv(*ws, id, {"auto", true}, 0);
  // Joined before any assertion: a fatal one returns from the test, and destroying a thread that
  // is still joinable ends the process.
  writer.join();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "The CSV changed while reading its preview. Refresh to read the current file.");
}

}  // namespace
}  // namespace cvw::engine

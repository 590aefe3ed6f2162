// The refusals that guard the user's files, on real files: no save or export writes over a SQLite
// database, and SQL files keep to their size and encoding rules. A refused save leaves the
// destination byte for byte as it was and no temporary file beside it.
#include <gtest/gtest.h>

#include <functional>

#include "engine/csv_save.hpp"
#include "engine/local_export.hpp"
#include "engine/sql_file.hpp"
#include "engine/test_support.hpp"
#include "util/files.hpp"

namespace cvw::engine {
namespace {

using testing::make_db;
using testing::write_text;

constexpr const char* kNoOverwrite = "A save or export cannot overwrite a SQLite database.";

// Gives each test a new workspace and folder. The helpers take plain file names inside that
// folder, so the tables below can hold names in place of paths.
class SaveRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_workspace(dir / "data");
    ASSERT_TRUE(created) << created.error();
    ws = *created;
  }
  // A failed open is recorded as a test failure and yields an empty id, so the caller goes on and
  // needs no check of its own.
  std::string open(const std::string& name) {
    auto r = open_source(*ws, dir / name, false);
    EXPECT_TRUE(r) << r.error();
    return r ? r->id : "";
  }
  // A failed read comes back as its error in angle brackets. Comparing it with the expected
  // content then fails with the reason in view, without ending the test.
  std::string read(const std::string& name) {
    auto r = util::read_file(dir / name);
    return r ? *r : "<" + r.error() + ">";
  }
  // Collects the leftovers of all three kinds of save, so that a failed comparison with an empty
  // list prints the names of the files left behind.
  std::vector<std::string> temps() {
    std::vector<std::string> all;
    for (const char* ending : {".cvw-sql-query", ".cvw-sql-tmp", ".cvw-sql-export"}) {
      for (auto& name : testing::files_ending(dir.path, ending)) all.push_back(name);
    }
    return all;
  }
  testing::TempDir dir;
  std::shared_ptr<Workspace> ws;
};

TEST_F(SaveRefusals, NoSaveOrExportWritesOverASqliteDatabase) {
  write_text(dir / "people.csv", "name\nAda\n");
  const std::string csv = open("people.csv");
  make_db(dir / "src.sqlite", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  const std::string db = open("src.sqlite");
  // Taken once for all CSV saves: they write to target files and never to people.csv, so it stays
  // valid throughout.
  const std::string fingerprint = *file_fingerprint(dir / "people.csv");

  // Each way of writing a file, with its own extension; the answer is empty when it wrote.
  struct Saver {
    const char* name;
    const char* extension;
    std::function<std::string(const std::filesystem::path&)> save;
  };
  auto error_of = [](const auto& outcome) { return outcome ? std::string() : outcome.error(); };
  // The lambdas hold csv, db and fingerprint by reference, so the list must not outlive this test
  // body. The CSV save passes an empty edit list.
  const std::vector<Saver> savers = {
      {"SQL file save", "sql", [&](const auto& to) { return error_of(save_sql_file(*ws, to, "select 1;")); }},
      {"CSV save", "csv",
       [&](const auto& to) { return error_of(save_edited_csv(*ws, csv, to, {"auto", true}, fingerprint, {})); }},
      {"CSV export", "csv", [&](const auto& to) { return error_of(export_local_query(*ws, db, "SELECT 1", to, "csv")); }},
      {"JSON export", "json",
       [&](const auto& to) { return error_of(export_local_query(*ws, db, "SELECT 1", to, "json")); }},
  };
  // What lies at the destination, and whether a save may replace it.
  struct Destination {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    bool refused;
  };
  // The check compares the first 16 bytes, the last of them a null, which is why the bare header
  // is built with an explicit length. "SQLite format 3" alone is 15 bytes, so the read comes up
  // one short and the file may be replaced. In the last text the same words start at offset 2, so
  // the comparison fails and the save goes through.
  const std::vector<Destination> destinations = {
      {"a database with rows", [](const auto& p) { make_db(p, "CREATE TABLE kept(v); INSERT INTO kept VALUES ('mine');"); },
       true},
      {"a WAL database", [](const auto& p) { make_db(p, "PRAGMA journal_mode = WAL; CREATE TABLE kept(v);"); }, true},
      {"the 16 bytes of a database header alone", [](const auto& p) { write_text(p, std::string("SQLite format 3\0", 16)); },
       true},
      {"a text of 15 bytes that begins like a header", [](const auto& p) { write_text(p, "SQLite format 3"); }, false},
      {"a text that names the header later on", [](const auto& p) { write_text(p, "x SQLite format 3\n"); }, false},
  };
  // A written file may become a source itself, so every case has a name of its own.
  int n = 0;
  // Four savers, five destinations and two spellings of the extension make 40 cases, target1 to
  // target40.
  for (const auto& saver : savers) {
    for (const auto& destination : destinations) {
      for (const bool capitals : {false, true}) {
        std::string extension = saver.extension;
        // Works because the extensions are all lowercase ASCII letters: "csv" becomes "CSV". The
        // extension check ignores case, so a capital spelling must reach the same header check and
        // get the same answer.
        if (capitals) for (char& c : extension) c = static_cast<char>(c - 'a' + 'A');
        const std::string file = "target" + std::to_string(++n) + "." + extension;
        const std::string label = std::string(saver.name) + " onto " + destination.name + ", " + file;
        destination.make(dir / file);
        const std::string before = read(file);
        const std::string error = saver.save(dir / file);
        if (destination.refused) {
          EXPECT_EQ(error, kNoOverwrite) << label;
          EXPECT_EQ(read(file), before) << label;
        } else {
          EXPECT_EQ(error, "") << label;
          // None of the savers produces the text that was there before, so changed content shows
          // that the file was really written and success was not merely reported.
          EXPECT_NE(read(file), before) << label;
        }
        EXPECT_EQ(temps(), std::vector<std::string>{}) << label;
      }
    }
  }
  // The sources the savers read are as they were.
  EXPECT_EQ(read("people.csv"), "name\nAda\n");
}

TEST_F(SaveRefusals, SqlFilesKeepToTheSizeLimitAndToUtf8) {
  // Written out as a number and not taken from a constant, so a changed limit in the engine makes
  // this test fail.
  const std::size_t limit = 1'000'000;
  struct Read {
    const char* name;
    std::string content;
    std::string error;  // empty: the text comes back unchanged
  };
  // The third text is 1,000,001 bytes long and ends in a bad byte; it must get the size error,
  // which fixes the size check before the encoding check. In the encoding cases, C3 opens a
  // two-byte character that never ends, C0 AF spells "/" in two bytes where one is enough, and ED
  // A0 80 stands for the surrogate U+D800.
  const std::vector<Read> reads = {
      {"exactly the limit", std::string(limit, 'x'), ""},
      {"one byte over the limit", std::string(limit + 1, 'x'), kSqlFileTooLarge},
      {"over the limit and not UTF-8", std::string(limit, 'x') + "\xff", kSqlFileTooLarge},
      {"a byte-order mark stays part of the text", "\xEF\xBB\xBFselect 1;", ""},
      {"a byte that is never UTF-8", "select '\xff';", "stream did not contain valid UTF-8"},
      {"a character cut at the end", "select '\xC3", "stream did not contain valid UTF-8"},
      {"an overlong encoding", "select '\xC0\xAF';", "stream did not contain valid UTF-8"},
      {"an encoded surrogate", "select '\xED\xA0\x80';", "stream did not contain valid UTF-8"},
  };
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const auto& c = reads[i];
    const std::string file = "read" + std::to_string(i) + ".sql";
    write_text(dir / file, c.content);
    // open() expects success for every row, so a file that is too large or badly encoded still
    // opens as a source, and the refusal has to come from read_sql_file.
    auto text = read_sql_file(*ws, open(file));
    if (c.error.empty()) {
      ASSERT_TRUE(text) << c.name << ": " << text.error();
      EXPECT_EQ(*text, c.content) << c.name;
    } else {
      // ASSERT and not EXPECT, because the next line asks for the error, which exists only when
      // the read failed.
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error(), c.error) << c.name;
    }
    EXPECT_EQ(read(file), c.content) << c.name;
  }

  // Saving: the size is refused before the destination is looked at.
  write_text(dir / "keep.sql", "previous");
  struct Save {
    const char* name;
    std::string destination;
    std::size_t size;
    std::string error;
  };
  // The two keep.txt rows differ only in size. Over the limit the size error wins, and at 10 bytes
  // the extension error appears, so the size check must come first.
  const std::vector<Save> saves = {
      {"exactly the limit", "new.sql", limit, ""},
      {"one byte over the limit, onto an existing file", "keep.sql", limit + 1, kSqlFileTooLarge},
      {"over the limit, onto a name without the extension", "keep.txt", limit + 1, kSqlFileTooLarge},
      {"within the limit, onto a name without the extension", "keep.txt", 10, "Choose a filename ending in sql."},
  };
  for (const auto& c : saves) {
    const std::string text(c.size, 'y');
    auto saved = save_sql_file(*ws, dir / c.destination, text);
    if (c.error.empty()) {
      ASSERT_TRUE(saved) << c.name << ": " << saved.error();
      EXPECT_EQ(read(c.destination), text) << c.name;
    } else {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_EQ(saved.error(), c.error) << c.name;
    }
    // Checked after each row, the successful one included: keep.sql is only ever the target of a
    // refused save, and keep.txt must never come into being.
    EXPECT_EQ(read("keep.sql"), "previous") << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "keep.txt")) << c.name;
    EXPECT_EQ(temps(), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace cvw::engine

/*
 * Runs saves against real files in a temporary directory and compares the resulting bytes, error
 * sentences and leftover temporary files. Most tests open a source through the fixture, save it
 * with some edits and read the destination back. Failure cases put known text in the destination
 * beforehand, so that a partial or premature replacement would show. Two tests reach states that
 * simple inputs cannot: a source that changes in the middle of the copy, and a field too long to
 * be read to its end.
 */
#include "engine/csv_save.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "engine/csv_reader.hpp"
#include "engine/test_support.hpp"
#include "util/files.hpp"

namespace cvw::engine {
namespace {

using testing::make_db;
using testing::write_text;

// Holds one workspace over one temporary directory; names given to the helpers are relative to
// that directory.
class CsvSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_workspace(dir / "data");
    // A fatal failure here keeps the test body from running, so tests may use `ws` without
    // checking it.
    ASSERT_TRUE(created) << created.error();
    ws = *created;
  }
  // Writes the file before opening it, so a second call with the same name replaces its content. A
  // failed open is reported and gives an empty id.
  std::string open(const std::string& name, const std::string& text) {
    write_text(dir / name, text);
    auto r = open_source(*ws, dir / name, false);
    EXPECT_TRUE(r) << r.error();
    return r ? r->id : "";
  }
  Status save(const std::string& id, const std::string& dest, const std::vector<CsvEdit>& edits,
              bool header = true, const std::string& delimiter = "auto") {
    const auto source = *find_source(*ws, id);
    // The fingerprint is taken at the moment of the call, so the stale-file check passes; tests of
    // that check call `save_edited_csv` directly.
    return save_edited_csv(*ws, id, dir / dest, {delimiter, header}, *file_fingerprint(source->path), edits);
  }
  std::vector<std::string> temps() { return testing::files_ending(dir.path, ".cvw-sql-tmp"); }
  // An unreadable file comes back as its error text in angle brackets, so a comparison fails with
  // the reason shown.
  std::string read(const std::string& name) {
    auto r = util::read_file(dir / name);
    return r ? *r : "<" + r.error() + ">";
  }
  testing::TempDir dir;
  std::shared_ptr<Workspace> ws;
};

TEST_F(CsvSaveTest, WritesTheWritersFormWithTheEditsInPlace) {
  // `text` is what the source holds, and `bytes` is exactly what the destination must hold
  // afterwards.
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    bool header;
    std::vector<CsvEdit> edits;
    const char* dest;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"no edits: LF, needed quotes only, no mark, no empty lines", "a.csv",
       "\xEF\xBB\xBF" "a,\"b\"\r\n\r\n\"x\",\"y,z\"\r\n", true, {}, "out.csv", "a,b\nx,\"y,z\"\n"},
      {"header is copied, row 0 is the first data line", "a.csv", "h1,h2\n1,2\n3,4\n", true,
       {{0, 1, "two"}, {1, 0, "say \"hi\""}}, "out.csv", "h1,h2\n1,two\n\"say \"\"hi\"\"\",4\n"},
      {"without header row 0 is the first line", "a.csv", "h1,h2\n1,2\n", false, {{0, 0, "a,b"}}, "out.csv",
       "\"a,b\",h2\n1,2\n"},
      {"line breaks are quoted", "a.csv", "x,y\n1,2\n", true, {{0, 1, "l1\nl2"}}, "out.csv", "x,y\n1,\"l1\nl2\"\n"},
      {"an emptied lone field is a pair of quotes", "a.csv", "x\n1\n2\n", true, {{1, 0, ""}}, "out.csv",
       "x\n1\n\"\"\n"},
      {"a tsv keeps its tabs, also under a .csv name", "a.tsv", "a\tb,c\n1\t2\n", true, {{0, 0, "x\ty"}},
       "out.csv", "a\tb,c\n\"x\ty\"\t2\n"},
      {"an empty file stays empty", "a.csv", "", true, {}, "out.csv", ""},
      {"a first field that begins with U+FEFF is quoted", "a.csv", "x,y\n", false,
       {{0, 0, "\xEF\xBB\xBFx"}}, "out.csv", "\"\xEF\xBB\xBFx\",y\n"},
  };
  // The cases share one directory and one destination name, so from the second case on the save
  // also replaces an existing file.
  for (const auto& c : cases) {
    const std::string id = open(c.file, c.text);
    auto saved = save(id, c.dest, c.edits, c.header);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error();
    EXPECT_EQ(read(c.dest), c.bytes) << c.name;
    EXPECT_EQ(temps(), std::vector<std::string>{}) << c.name;
  }
}

// The saved file reads back with the mark still in its first field.
TEST_F(CsvSaveTest, AFirstFieldThatBeginsWithUFeffRoundTrips) {
  const std::string id = open("a.csv", "x,y\n1,2\n");
  // Unquoted, these three bytes at the start of the file would be skipped as a byte-order mark.
  // With the quote in front, the file no longer begins with them and the reader keeps them as
  // data.
  ASSERT_TRUE(save(id, "a.csv", {{0, 0, "\xEF\xBB\xBFx"}}, false));
  auto reader = CsvReader::open(dir / "a.csv", {',', false});
  ASSERT_TRUE(reader);
  CsvRecord record;
  ASSERT_TRUE(reader->next(record));
  EXPECT_EQ(record.field(0), "\xEF\xBB\xBFx");
  // A copy without edits must quote the field again, or the mark would be lost on the second save.
  ASSERT_TRUE(save(id, "b.csv", {}, false));
  EXPECT_EQ(read("b.csv"), read("a.csv"));
}

TEST_F(CsvSaveTest, SavingOverItselfKeepsTheSourceAndTheFilesMode) {
  const std::string id = open("a.csv", "x\n1\n");
  ::chmod((dir / "a.csv").c_str(), 0600);
  // Taken before the save, to show that replacing the file does not change the source's record.
  const auto before = *build_source_record(**find_source(*ws, id));
  ASSERT_TRUE(save(id, "a.csv", {{0, 0, "2"}}));
  EXPECT_EQ(read("a.csv"), "x\n2\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.csv").c_str(), &st), 0);
  // The destination is a new file moved into place, so its mode has to be carried over from the
  // old one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reopening the saved file, as the command does, gives the same source.
  auto reopened = open_source(*ws, dir / "a.csv", false);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened, before);
}

// Saving onto a symbolic link replaces the file it names and keeps the link; saving over the
// original through a link is saving over the original.
TEST_F(CsvSaveTest, ASaveThroughALinkReplacesItsTarget) {
  const std::string id = open("a.csv", "x\n1\n");
  const auto before = *build_source_record(**find_source(*ws, id));
  std::filesystem::create_directories(dir / "links");
  std::filesystem::create_symlink(dir / "a.csv", dir / "links" / "l.csv");
  // The link leads to the source itself, which is an allowed destination, unlike a file open under
  // another id.
  ASSERT_TRUE(save(id, "links/l.csv", {{0, 0, "2"}}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "links" / "l.csv"));
  EXPECT_EQ(read("a.csv"), "x\n2\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "links" / "l.cvw-sql-tmp"));
  auto reopened = open_source(*ws, dir / "links" / "l.csv", false);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(*reopened, before) << "the answer is the open source";

  write_text(dir / "other.csv", "old\n");
  std::filesystem::create_symlink(dir / "other.csv", dir / "o.csv");
  // The source now holds the 2 written by the first save, so that is what this copy contains.
  ASSERT_TRUE(save(id, "o.csv", {}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "o.csv"));
  EXPECT_EQ(read("other.csv"), "x\n2\n");

  // A link whose target does not exist is refused, and the link is neither replaced nor removed.
  std::filesystem::create_symlink(dir / "missing.csv", dir / "dangling.csv");
  auto dangling = save(id, "dangling.csv", {});
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error(),
            "Could not save to " + (dir / "dangling.csv").string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.csv"));
}

TEST_F(CsvSaveTest, FailuresLeaveTheDestinationAsItWas) {
  const std::string id = open("a.csv", "x,y\n1,2\n");
  // This file opens without an error although its last record is short; the mismatch comes up only
  // when the copy reads that record.
  const std::string ragged = open("r.csv", "x,y\n1,2\n3\n");
  const std::string other = open("other.csv", "o\n");
  write_text(dir / "q.sql", "select 1");
  const std::string sql = open_source(*ws, dir / "q.sql", false)->id;
  // Every case below must leave this text in place, including those that fail after part of the
  // copy has been written.
  write_text(dir / "out.csv", "previous");
  write_text(dir / "plain", "a file");
  std::filesystem::create_directory(dir / "folder.csv");
  const std::string gone = "Some edited cells no longer exist. The CSV was not replaced.";
  struct Case {
    const char* name;
    std::string id;
    std::string dest;
    std::vector<CsvEdit> edits;
    std::string error;
  };
  // Edits use indexes from 0, so with one data record of two fields, row 1 and column 2 are the
  // first ones out of range. The ragged record starts at byte 8, after two lines of four bytes,
  // and the header counts as record 0, which makes it record 2.
  const std::vector<Case> cases = {
      {"row past the end", id, "out.csv", {{1, 0, "v"}}, gone},
      {"column past the end", id, "out.csv", {{0, 2, "v"}}, gone},
      {"duplicate cell", id, "out.csv", {{0, 0, "a"}, {0, 0, "b"}}, "Duplicate cell edits were submitted."},
      {"ragged source", ragged, "out.csv", {},
       "CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the previous record has 2 fields"},
      {"another open source", id, "other.csv", {}, "Choose another destination. This file is open as a data source."},
      {"wrong extension", id, "out.txt", {}, "Choose a filename ending in csv or tsv."},
      {"not a csv source", sql, "out.csv", {}, "Choose a CSV file."},
      {"missing folder", id, "missing/out.csv", {}, "Could not start CSV save: No such file or directory (os error 2)"},
      {"a folder under a file", id, "plain/out.csv", {}, "Could not start CSV save: Not a directory (os error 20)"},
      {"a folder as the destination", id, "folder.csv", {},
       "Could not save to " + (dir / "folder.csv").string() + ": it is a folder, not a regular file."},
  };
  for (const auto& c : cases) {
    auto saved = save(c.id, c.dest, c.edits);
    ASSERT_FALSE(saved) << c.name;
    if (c.error.starts_with("Could not start")) {
      // The temporary file's name is new each time; the sentence names it beside the destination.
      const std::string folder = (dir / c.dest).parent_path().string();
      EXPECT_TRUE(saved.error().starts_with(c.error + " at path \"" + folder + "/out.")) << saved.error();
      EXPECT_TRUE(saved.error().ends_with(".cvw-sql-tmp\"")) << saved.error();
    } else {
      EXPECT_EQ(saved.error(), c.error) << c.name;
    }
    EXPECT_EQ(read("out.csv"), "previous") << c.name;
    EXPECT_EQ(temps(), std::vector<std::string>{}) << c.name;
  }
  EXPECT_EQ(read("other.csv"), "o\n");

  // A file touched since the page read it.
  auto stale = save_edited_csv(*ws, id, dir / "out.csv", {"auto", true}, "1:1", {});
  // The call passes its own fingerprint, as the `save` helper would have computed a matching one.
  EXPECT_EQ(stale.error(), "The CSV changed on disk. Reopen it before saving; your original was not overwritten.");
  // Left-over temporary files of earlier attempts, under the old fixed name and a random one,
  // neither block the save nor are touched by it.
  write_text(dir / "out.cvw-sql-tmp", "left over");
  write_text(dir / "out.Ab12Cd34.cvw-sql-tmp", "left over too");
  auto saved = save(id, "out.csv", {});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read("out.csv"), "x,y\n1,2\n");
  EXPECT_EQ(read("out.cvw-sql-tmp"), "left over");
  EXPECT_EQ(read("out.Ab12Cd34.cvw-sql-tmp"), "left over too");
}

// The copy's open of the source is held while the source's time changes.
TEST_F(CsvSaveTest, ASourceThatChangesDuringTheCopyIsNotSaved) {
  const std::string id = open("a.csv", "x\n1\n");
  // Taken before anything changes, so the check at the start of the save passes and only the one
  // after the copy can fail.
  const std::string fp = *file_fingerprint(dir / "a.csv");
  write_text(dir / "out.csv", "previous");
  testing::HeldOpen held(dir / "a.csv");
  if (!held.held()) GTEST_SKIP() << held.why_not();
  // The save waits on this thread's release, so the change has to come from a second thread.
  std::thread writer([&] {
    if (held.wait_for_open(std::chrono::seconds(10))) {
      // Only the times change and the content stays the same, so the save must fail on the
      // fingerprint alone.
      const struct timespec old[2] = {{946684800, 0}, {946684800, 0}};
      ::utimensat(AT_FDCWD, (dir / "a.csv").c_str(), old, 0);
    }
    // Released even when the wait timed out, so that the save can finish and the test fails
    // instead of hanging.
    held.release();
  });
  auto saved = save_edited_csv(*ws, id, dir / "out.csv", {"auto", true}, fp, {});
  // Joined before the assertions: a fatal one returns at once, and destroying a thread that is
  // still joinable ends the process.
  writer.join();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "The original CSV changed during saving. It was not overwritten.");
  EXPECT_EQ(read("out.csv"), "previous");
  EXPECT_EQ(temps(), std::vector<std::string>{});
}

// A stray quote in a one-column file: the rest of the file would read as one field, which the
// copy would write back closed. The save keeps the import's bound: the record fails once its
// field passes SQLite's length limit, without reading on, and nothing is replaced.
TEST_F(CsvSaveTest, AStrayQuoteFailsItsRecordAtTheImportsBound) {
  const std::string text = "x\n1\n\"" + std::string(40 * 1024 * 1024, 'y') + "\n2\n";
  const std::string id = open("stray.csv", text);
  write_text(dir / "out.csv", "previous");
  struct Case { const char* dest; std::vector<CsvEdit> edits; };
  // Both destinations are tried, with and without an edit. The edit is to the record before the
  // stray quote, so it has been applied by the time the save fails and must still not reach the
  // file.
  for (const auto& c : std::initializer_list<Case>{
           {"out.csv", {}}, {"out.csv", {{0, 0, "9"}}}, {"stray.csv", {}}, {"stray.csv", {{0, 0, "9"}}}}) {
    const auto before = testing::bytes_read_so_far();
    auto saved = save(id, c.dest, c.edits);
    const auto after = testing::bytes_read_so_far();
    ASSERT_FALSE(saved) << c.dest;
    EXPECT_EQ(saved.error(), "CSV error: record 2 (line: 3, byte: 4): field 0 is longer than 16777217 bytes")
        << c.dest << " with " << c.edits.size() << " edits";
    // The check is left out where the byte count is not available.
    if (before && after) {
      // The field fails just past 16 MiB. A bound of 24 MiB leaves room for other reads, yet is
      // well below the 40 MiB that reading on would take.
      EXPECT_LT(*after - *before, 24u * 1024 * 1024) << "the save read on past the bound";
    }
    EXPECT_EQ(read("out.csv"), "previous");
    EXPECT_EQ(std::filesystem::file_size(dir / "stray.csv"), text.size());
    EXPECT_EQ(temps(), std::vector<std::string>{});
  }
  // The content is compared once, after all four attempts; inside the loop only the size is.
  EXPECT_EQ(read("stray.csv"), text);
}

}  // namespace
}  // namespace cvw::engine

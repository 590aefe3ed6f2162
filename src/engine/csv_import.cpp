/*
 * Imports chosen columns of a CSV file into a new table of an open SQLite database, as one
 * transaction. Checks on the source, destination and columns come first; then the table is created
 * and records are streamed through one prepared insert. A failure after the transaction begins
 * returns through a guard that rolls back, so the table and its rows appear together or not at
 * all. The file's fingerprint is compared before and after reading, so the rows belong to the
 * content the user previewed.
 */
#include "engine/csv_import.hpp"

#include <sqlite3.h>

#include "engine/schema.hpp"

namespace cvw::engine {
namespace {

// Resolved once per column before the loop, so the rows do not compare type names again.
enum class ColumnType { text, integer, real };

std::string sqlite_message(sqlite3* db) { return sqlite3_errmsg(db); }

// Rolls the import's transaction back unless it was committed.
class TransactionGuard {
 public:
  explicit TransactionGuard(sqlite3* db) : db_(db) {}
  TransactionGuard(const TransactionGuard&) = delete;
  ~TransactionGuard() {
    // Autocommit is off only while a transaction is open. After a successful COMMIT, or when
    // SQLite has already rolled back by itself after an error, it is on again and there is nothing
    // to undo.
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_;
};

}  // namespace

// Returns the number of rows stored. The columns may pick, reorder or repeat CSV fields, since
// each names its own source index.
Result<std::uint64_t> import_csv(Workspace& workspace, std::string_view csv_id,
                                 std::string_view database_id, const CsvOptions& options,
                                 std::string_view table, const std::vector<ImportColumn>& columns,
                                 std::string_view fingerprint) {
  auto csv = find_source(workspace, csv_id);
  if (!csv) return fail(csv.error());
  if ((*csv)->backend != BackendKind::csv || columns.empty() || trim_unicode_whitespace(table).empty())
    return fail("Choose a CSV, table name, and at least one column.");
  auto dest = find_source(workspace, database_id);
  if (!dest) return fail(dest.error());
  const std::filesystem::path& path = (*csv)->path;
  {
    auto now = file_fingerprint(path);
    if (!now) return fail(now.error());
    if (*now != fingerprint) return fail("CSV changed since preview. Refresh it before importing.");
  }
  LocalSource& target = **dest;
  if (target.backend != BackendKind::sqlite) return fail("Choose a SQLite import destination.");
  if (!target.sqlite->writable.load())
    return fail("Enable writes for the destination database before importing.");
  // The import does not wait for a connection in use: it reports a busy database at once and tells
  // that apart from a poisoned lock.
  auto conn = target.sqlite->connection.try_lock();
  if (!conn) {
    if (conn.error() == util::PoisonableMutex::TryError::poisoned) return fail(kWorkspaceLockSentence);
    return fail("The destination database is busy.");
  }
  sqlite3* db = (*conn)->get();
  if (db == nullptr) return fail(kSourceNotOpenSentence);
  // SQLite does not nest BEGIN, and the guard's rollback would also undo work that someone else
  // had left open.
  if (sqlite3_get_autocommit(db) == 0) return fail("Finish the current transaction before importing CSV.");

  std::vector<ColumnType> types;
  for (const auto& c : columns) {
    // The type is later pasted into the CREATE statement unquoted, so just these exact upper-case
    // words may pass; "text" is refused.
    if (trim_unicode_whitespace(c.name).empty() ||
        (c.data_type != "TEXT" && c.data_type != "INTEGER" && c.data_type != "REAL"))
      return fail("Choose TEXT, INTEGER, or REAL and a non-empty column name.");
    types.push_back(c.data_type == "TEXT"      ? ColumnType::text
                    : c.data_type == "INTEGER" ? ColumnType::integer
                                               : ColumnType::real);
  }
  (*csv)->cancel->exchange(false);
  const std::atomic<bool>& cancel = *(*csv)->cancel;

  // A deferred transaction takes no lock yet; the CREATE TABLE below is the first statement to
  // need the write lock.
  if (sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(sqlite_message(db));
  TransactionGuard guard(db);  // declared before the statement, so it is finalized first

  const std::string quoted_table = quote_identifier(table);
  // Columns a TEXT and b REAL give CREATE TABLE t (a TEXT,b REAL) and INSERT INTO t VALUES (?,?),
  // with the names quoted. The insert needs no column list because both are built in the same
  // order.
  std::string create = "CREATE TABLE " + quoted_table + " (";
  std::string insert = "INSERT INTO " + quoted_table + " VALUES (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) {
      create += ",";
      insert += ",";
    }
    create += quote_identifier(columns[i].name) + " " + columns[i].data_type;
    insert += "?";
  }
  create += ")";
  insert += ")";
  // There is no IF NOT EXISTS, so an existing table makes this fail. SQLite's schema changes are
  // transactional, so a later failure removes the new table too.
  if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("Could not create table. Existing tables are never replaced: " + sqlite_message(db));
  sqlite3_stmt* raw = nullptr;
  // The persistent flag tells SQLite that the statement will be kept and reused many times.
  if (sqlite3_prepare_v3(db, insert.c_str(), static_cast<int>(insert.size()), SQLITE_PREPARE_PERSISTENT,
                         &raw, nullptr) != SQLITE_OK)
    return fail(sqlite_message(db));
  Statement statement = make_statement(raw);

  // A value longer than SQLite's length limit cannot be stored; keeping one byte more tells such
  // a value apart, and the record fails there, so an unclosed quote never pulls the rest of the
  // file into memory.
  const auto length_limit = static_cast<std::uint64_t>(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1));
  auto reader = open_csv_reader(options, path, length_limit + 1, true);
  if (!reader) return fail(reader.error());

  CsvRecord record;
  std::uint64_t count = 0;
  for (;;) {
    auto more = reader->next(record);
    // The end of the file is tested before cancellation, so a request that arrives after the last
    // record no longer stops the import.
    if (more && !*more) break;
    if (cancel.load()) return fail("CSV import cancelled. No rows were committed.");
    // count holds the rows already stored, so the current one is count + 1 and the first is
    // reported as row 1.
    const auto row = [&] { return std::to_string(count + 1); };
    if (!more) return fail("CSV row " + row() + ": " + more.error() + ". Import rolled back.");
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // SQLite numbers its parameters from 1.
      const int slot = static_cast<int>(i + 1);
      // source counts from 0: with source 2, a record of two fields fails as having no column 3. A
      // short record ends the import and is not padded.
      if (columns[i].source >= record.size())
        return fail("Row " + row() + " has no column " + std::to_string(columns[i].source + 1) + ".");
      const std::string_view text = record.field(static_cast<std::size_t>(columns[i].source));
      int rc = SQLITE_OK;
      if (types[i] == ColumnType::text) {
        // The record's bytes stay put until the next read, after the step.
        rc = sqlite3_bind_text64(raw, slot, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (text.empty()) {
        // An empty field in an INTEGER or REAL column means NULL, not a parse error.
        rc = sqlite3_bind_null(raw, slot);
      } else if (types[i] == ColumnType::integer) {
        const auto v = parse_csv_integer(text);
        if (!v) return fail("Row " + row() + ", " + columns[i].name + " is not an integer. Import rolled back.");
        rc = sqlite3_bind_int64(raw, slot, *v);
      } else {
        const auto v = parse_csv_real(text);
        if (!v) return fail("Row " + row() + ", " + columns[i].name + " is not a finite number. Import rolled back.");
        rc = sqlite3_bind_double(raw, slot, *v);
      }
      if (rc != SQLITE_OK) return fail(sqlite_message(db));
    }
    // An INSERT returns no rows, so SQLITE_DONE is the one success result. The message is copied
    // before the reset, while it still describes this failure.
    if (sqlite3_step(raw) != SQLITE_DONE) {
      std::string message = sqlite_message(db);
      sqlite3_reset(raw);
      return fail(message);
    }
    // SQLite refuses new bindings on a stepped statement until it is reset. Old bindings survive
    // the reset, but the loop binds every slot again.
    sqlite3_reset(raw);
    ++count;
  }
  // Lets go of the statement before the commit; raw must not be used from here on.
  statement.reset();

  // Checked before COMMIT, while the guard can still undo the rows if the file changed during
  // reading.
  auto after = file_fingerprint(path);
  if (!after) return fail(after.error());
  if (*after != fingerprint) return fail("CSV changed during import. All imported changes were rolled back.");
  // A COMMIT that fails as busy leaves the transaction open, and the guard then rolls it back.
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite_message(db));
  // Raised only after the commit, so a failed import does not change the revision. A CSV without
  // records still gets here and returns 0, with an empty table created.
  target.revision.fetch_add(1);
  return count;
}

}  // namespace cvw::engine

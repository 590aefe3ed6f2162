/*
 * Streams the rows of one query from an open SQLite source into a CSV or JSON file, one row at a
 * time. Control starts in export_local_query, which validates the request, locks the connection,
 * clears the cancel flag and installs the hooks; write_local_export then prepares, steps and
 * writes. The hooks must be in place before the prepare, because SQLite consults the authorizer
 * while it compiles a statement. Both formats take text and blobs from append_cell_text, and the
 * target changes only in the last step, the rename.
 */
#include "engine/local_export.hpp"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "engine/csv_writer.hpp"
#include "engine/save_destination.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace cvw::engine {
namespace {

// In bytes and inclusive: 1,000,000 pass, 1,000,001 are refused. This also keeps the length within
// the int that sqlite3_prepare_v2 takes.
constexpr std::size_t kQueryLimit = 1000000;

// The pointer is fetched before the length because fetching may convert the value, and the length
// must describe the converted form. The view points into SQLite's memory and dies with the next
// step, so callers copy it at once.
std::string_view column_bytes(sqlite3_stmt* s, int i, bool text) {
  const void* p = text ? static_cast<const void*>(sqlite3_column_text(s, i)) : sqlite3_column_blob(s, i);
  const int n = sqlite3_column_bytes(s, i);
  if (p == nullptr || n <= 0) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::string column_name(sqlite3_stmt* s, int i) {
  const char* name = sqlite3_column_name(s, i);
  // A crafted database can name a column with bytes that are not UTF-8.
  return util::lossy_utf8(name ? name : "");
}

void append_json_value(std::string& out, sqlite3_stmt* s, int i, std::string& scratch) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL:
      out.append("null");
      return;
    case SQLITE_INTEGER:
      out.append(std::to_string(sqlite3_column_int64(s, i)));
      return;
    case SQLITE_FLOAT: {
      const double v = sqlite3_column_double(s, i);
      // JSON has no token for NaN or the infinities, so 9e999 becomes the string "inf" and -9e999
      // becomes "-inf".
      if (std::isnan(v)) out.append("null");
      else if (std::isinf(v)) out.append(v < 0 ? "\"-inf\"" : "\"inf\"");
      else util::append_real(out, v);
      return;
    }
    default:
      // append_cell_text only appends, so without the clear the previous cell's text would leak
      // into this one.
      scratch.clear();
      append_cell_text(scratch, s, i);
      util::append_json_string(out, scratch);
  }
}

// Removes the run's hooks however the export ends.
struct HookGuard {
  sqlite3* db;
  ~HookGuard() {
    remove_authorizer(db);
    remove_progress(db);
  }
};

}  // namespace

void append_cell_text(std::string& out, sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL:
      return;
    case SQLITE_INTEGER:
      out.append(std::to_string(sqlite3_column_int64(s, i)));
      return;
    case SQLITE_FLOAT:
      util::append_real(out, sqlite3_column_double(s, i));
      return;
    case SQLITE_TEXT:
      util::append_lossy_utf8(out, column_bytes(s, i, true));
      return;
    default:
      util::append_base64(out, column_bytes(s, i, false));
  }
}

// Clearing the strings instead of replacing them lets their capacity carry over from row to row.
void sqlite_row_cells(sqlite3_stmt* s, std::vector<std::string>& cells) {
  const int n = sqlite3_column_count(s);
  cells.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    cells[static_cast<std::size_t>(i)].clear();
    append_cell_text(cells[static_cast<std::size_t>(i)], s, i);
  }
}

Result<std::uint64_t> write_local_export(sqlite3* db, std::string_view sql, std::string_view format, const LocalSource& source,
                                         const std::filesystem::path& destination) {
  // Prepares the next statement of the text, skipping empty ones (lone semicolons).
  const char* rest = sql.data();
  const char* const end = sql.data() + sql.size();
  const auto prepare_next = [&](Statement& out) -> Status {
    // Text holding only a comment or a semicolon compiles to a null statement, so the loop moves
    // on. Reaching the end leaves out empty and still reports success; callers test the statement
    // itself.
    while (rest < end) {
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(db, rest, static_cast<int>(end - rest), &raw, &tail) != SQLITE_OK)
        return fail(sqlite3_errmsg(db));
      // SQLite stops at a NUL byte; nothing after it counts.
      const bool stuck = tail == nullptr || tail <= rest;
      // Jumping to the end when the tail has not advanced keeps the loop from spinning on the same
      // byte.
      rest = stuck ? end : tail;
      if (raw) {
        out = make_statement(raw);
        return {};
      }
    }
    return {};
  };

  Statement statement = make_statement(nullptr);
  if (auto s = prepare_next(statement); !s) return fail(s.error());
  if (!statement) return fail("Write a read-only query before exporting.");
  {
    Statement second = make_statement(nullptr);
    // Looking for a second statement also compiles whatever follows the first, so "SELECT 1;
    // SELECT 2" and trailing syntax errors both fail before a row is read.
    if (auto s = prepare_next(second); !s) return fail(s.error());
    if (second || !sqlite3_stmt_readonly(statement.get()))
      return fail("Export requires exactly one read-only query. It never executes a script.");
  }
  sqlite3_stmt* stmt = statement.get();
  const int width = sqlite3_column_count(stmt);
  std::vector<std::string> names;
  for (int i = 0; i < width; ++i) names.push_back(column_name(stmt, i));

  // Created after the statement checks, so a refused query leaves nothing on disk. It lies beside
  // the destination because a rename works only within one file system.
  auto file = util::ReplacementFile::create_beside(destination, kExportTempExtension);
  if (!file) return fail(file.error());
  BufferedFile out(*file);
  const bool json = format == "json";
  CsvWriter writer;
  if (json) {
    out.buffer().push_back('[');
  } else {
    // The header is written before the first step, so a query without rows still yields its column
    // names.
    for (const auto& n : names) writer.field(out.buffer(), n);
    writer.end_record(out.buffer());
  }
  // SQLite would silently read unbound parameters as NULL.
  if (const int n = sqlite3_bind_parameter_count(stmt); n > 0)
    return fail("Wrong number of parameters passed to query. Got 0, needed " + std::to_string(n));

  // Member keys are the same for every row.
  std::vector<std::string> keys;
  // Duplicate column names are kept, so one object can hold the same key twice.
  for (const auto& n : names) {
    std::string k;
    util::append_json_string(k, n);
    k.push_back(':');
    keys.push_back(std::move(k));
  }
  std::vector<std::string> cells;
  std::string scratch;
  std::uint64_t count = 0;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(db));
    // A long step is interrupted by the progress handler and fails above with SQLite's message.
    // This check catches a cancel that lands between rows.
    if (source.cancel->load()) return fail("Export cancelled. Destination was not replaced.");
    std::string& buf = out.buffer();
    if (json) {
      if (count) buf.push_back(',');
      buf.push_back('{');
      for (int i = 0; i < width; ++i) {
        if (i) buf.push_back(',');
        buf.append(keys[static_cast<std::size_t>(i)]);
        append_json_value(buf, stmt, i, scratch);
      }
      buf.push_back('}');
    } else {
      sqlite_row_cells(stmt, cells);
      for (const auto& c : cells) writer.field(buf, c);
      writer.end_record(buf);
    }
    if (auto s = out.drain(); !s) return fail(s.error());
    ++count;
  }
  if (json) out.buffer().push_back(']');
  // The buffer goes to the file first, then the file is flushed, and only then does it take the
  // target's name. Renaming earlier could replace a good file with an incomplete one.
  if (auto s = out.flush(); !s) return fail(s.error());
  if (auto s = file->flush(); !s) return fail(s.error());
  if (auto s = file->rename_over_target(); !s) return fail(s.error());
  return count;
}

Result<std::uint64_t> export_local_query(Workspace& workspace, std::string_view id, std::string_view sql,
                                         const std::filesystem::path& chosen, std::string_view format) {
  if (format != "csv" && format != "json") return fail("Choose CSV or JSON export.");
  // The format doubles as the required extension, so "out.json" is refused for csv.
  auto checked = check_save_destination(workspace, chosen, {std::string(format)}, std::nullopt);
  if (!checked) return fail(checked.error());
  const std::filesystem::path& destination = *checked;
  auto found = find_source(workspace, id);
  if (!found) return fail(found.error());
  LocalSource& source = **found;
  if (source.backend != BackendKind::sqlite) return fail("Choose a SQLite database.");
  if (sql.size() > kQueryLimit) return fail("Query is too long.");
  // Does not wait: a connection in use is reported as busy.
  auto conn = source.sqlite->connection.try_lock();
  if (!conn) {
    if (conn.error() == util::PoisonableMutex::TryError::poisoned) return fail(kWorkspaceLockSentence);
    return fail("The database is busy.");
  }
  sqlite3* db = (*conn)->get();
  if (db == nullptr) return fail(kSourceNotOpenSentence);

  // realpath fails for a file that does not exist yet, so a new destination counts as different
  // here.
  const auto is_source = [&](const std::filesystem::path& p) {
    char resolved[PATH_MAX];
    return ::realpath(p.c_str(), resolved) != nullptr && same_path(source.path, resolved);
  };
  {
    // Resolving the folder and adding the filename also covers a destination that does not exist
    // yet. A bare "out.csv" has no parent and is resolved against the current directory.
    std::filesystem::path parent = destination.parent_path();
    if (parent.empty()) parent = ".";
    char resolved[PATH_MAX];
    const bool same_as_parent = ::realpath(parent.c_str(), resolved) != nullptr &&
                                same_path(source.path, std::filesystem::path(resolved) / destination.filename());
    if (same_as_parent || is_source(destination)) return fail("An export cannot overwrite its source database.");
  }

  // A cancel left from an earlier run would stop this one at its first row. Clearing it under the
  // lock means a call refused as busy cannot erase a cancel meant for the running export.
  source.cancel->exchange(false);
  ProgressState progress{source.cancel, std::nullopt};
  install_authorizer(db, true);
  install_cancel_progress(db, &progress);
  // Declared after the lock and the progress state, so it is destroyed first: the hooks go while
  // the connection is still locked and the state they point to still exists.
  HookGuard hooks{db};
  return write_local_export(db, sql, format, source, destination);
}

}  // namespace cvw::engine

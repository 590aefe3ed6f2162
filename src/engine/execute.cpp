/*
 * Runs SQL text against an open SQLite source and gathers one result set per statement.
 * execute_local first passes admission (gate, grants, connection), then picks the connection: the
 * source's own, or a newly opened one for an AI run. Within a scope that holds the progress and
 * authorizer hooks, a Runner compiles and steps the statements, charging text, columns and cells
 * to one size budget. Afterwards the revision is raised if data may have changed, errors get a
 * note on the transaction, and MCP row access is checked a second time before the rows leave.
 */
#include "engine/execute.hpp"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "engine/sqlite_policy.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace cvw::engine {
namespace {

constexpr const char* kGateBusy = "Another MCP query is running. Cancel it or wait for completion.";
constexpr const char* kRowsNotGranted =
    "Row access is not granted. Ask the user to enable result sharing for this source in Connect AI "
    "Apps.";
constexpr const char* kRowsRevoked = "Row access was revoked. Results were discarded.";
constexpr const char* kNotSqlite = "Import this file into SQLite before running SQL.";
constexpr const char* kBusy = "This database is busy. Cancel or wait for the current operation.";
constexpr const char* kAiTransaction =
    "Finish the open transaction before an AI query can run. AI never commits or rolls it back.";
constexpr const char* kTooLong = "Write a query of at most 1 MB before running it.";
constexpr const char* kNulByte = "Remove NUL characters from the query before running it.";
constexpr const char* kNoStatement = "Write a read-only query.";
constexpr const char* kOneReadOnly =
    "Paging and AI execution require exactly one read-only statement.";
constexpr const char* kTooManyStatements =
    "A script may contain at most 50 statements. Earlier statements may have run; review "
    "transaction state.";
constexpr const char* kReadOnlyOnly = "Only read-only statements are allowed here.";
constexpr const char* kTooManyColumns = "Select at most 200 columns for an interactive preview.";
constexpr const char* kMetadataTooLarge =
    "Result metadata exceeds the preview limit. Select fewer columns or run statements separately.";
constexpr const char* kReplacedOnDisk =
    "The database file was replaced on disk and has been opened again as a new source. Run the query "
    "again.";
constexpr const char* kExecuteReturnedRows = "Execute returned results - did you mean to call query?";

// The run's hooks, removed on every way out (the progress state lives on the caller's stack).
class RunHooks {
 public:
  RunHooks(sqlite3* db, ProgressState* progress, AuthorizerState* authorizer) : db_(db) {
    install_run_progress(db_, progress);
    install_authorizer(db_, authorizer);
  }
  RunHooks(const RunHooks&) = delete;
  RunHooks& operator=(const RunHooks&) = delete;
  ~RunHooks() {
    remove_authorizer(db_);
    remove_progress(db_);
  }

 private:
  sqlite3* db_;
};

std::string valid_text(const char* text) {
  if (!text) return {};
  return util::lossy_utf8(text);
}

// Compiles and runs the statements of one text on one connection. It serves a single run: budget_
// grows over all its statements and is not reset, while the offset is applied anew to each
// statement's rows.
class Runner {
 public:
  Runner(sqlite3* db, AuthorizerState* authorizer, std::uint64_t offset)
      : db_(db), authorizer_(authorizer), read_only_(authorizer->read_only), offset_(offset) {}

  // Exactly one read-only statement, else the sentence of the first fault.
  Status check_single(std::string_view sql) {
    // Nothing is stepped here: the statements are compiled for inspection, and run compiles the
    // text again. A select 1; with a trailing comment passes, since next_statement skips pieces
    // that hold no statement, while select 1; select 2 is refused once the second one compiles.
    const char* pos = sql.data();
    const char* end = pos + sql.size();
    auto first = next_statement(pos, end);
    if (!first) return fail(first.error());
    if (!*first) return fail(kNoStatement);
    if (!sqlite3_stmt_readonly(first->get())) return fail(kOneReadOnly);
    first->reset();
    auto second = next_statement(pos, end);
    if (!second) return fail(second.error());
    if (*second) return fail(kOneReadOnly);
    return {};
  }

  Result<std::vector<ResultSet>> run(std::string_view sql) {
    std::vector<ResultSet> sets;
    const char* pos = sql.data();
    const char* end = pos + sql.size();
    // Each statement is compiled only after the one before has run, so a script can create a table
    // and then use it. An error drops the sets gathered so far, but what earlier statements
    // changed is not undone here.
    while (true) {
      auto stmt = next_statement(pos, end);
      if (!stmt) return fail(stmt.error());
      if (!*stmt) break;
      // Tested after the end of the text is ruled out, so exactly kMaxStatements statements pass,
      // and one more is compiled but not run.
      if (sets.size() >= kMaxStatements) return fail(kTooManyStatements);
      ResultSet set;
      if (auto done = run_statement(stmt->get(), set); !done) return fail(done.error());
      sets.push_back(std::move(set));
    }
    return sets;
  }

 private:
  // The next statement from pos, skipping pieces that hold none; null at the end of the text.
  Result<Statement> next_statement(const char*& pos, const char* end) {
    while (pos < end) {
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      const int rc = sqlite3_prepare_v3(db_, pos, static_cast<int>(end - pos), 0, &raw, &tail);
      Statement stmt = make_statement(raw);
      if (rc != SQLITE_OK) return fail(compile_error_text(db_, rc, std::string_view(pos, end - pos)));
      // A compile that consumes nothing would repeat forever.
      if (!tail || tail <= pos) {
        pos = end;
        break;
      }
      pos = tail;
      // A piece with only blanks or a comment compiles to null; the loop goes on behind it.
      if (stmt) return stmt;
    }
    return make_statement(nullptr);
  }

  std::string step_error() const { return sqlite3_errmsg(db_); }

  // Steps a writing statement to its end, its rows discarded, so its changes are all made.
  Status drain(sqlite3_stmt* stmt) {
    while (true) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return fail(step_error());
    }
  }

  Status run_statement(sqlite3_stmt* stmt, ResultSet& set) {
    const bool stmt_readonly = sqlite3_stmt_readonly(stmt) != 0;
    if (read_only_ && !stmt_readonly) return fail(kReadOnlyOnly);

    if (char* expanded = sqlite3_expanded_sql(stmt)) {
      set.sql = util::lossy_utf8(expanded);
      sqlite3_free(expanded);
    }

    const int ncol = sqlite3_column_count(stmt);
    if (static_cast<std::size_t>(ncol) > kMaxColumns) return fail(kTooManyColumns);
    set.columns.reserve(static_cast<std::size_t>(ncol));
    for (int i = 0; i < ncol; ++i) set.columns.push_back(valid_text(sqlite3_column_name(stmt, i)));

    // Names and SQL are charged before the statement is stepped, so one that exceeds the limit has
    // no effect. As the sum carries over, an earlier set that has used up the budget makes the
    // next statement fail here.
    budget_ += columns_json_length(set.columns) + util::json_string_length(set.sql) + 512;
    if (budget_ > kBudgetRowLimit) return fail(kMetadataTooLarge);

    set.readonly = stmt_readonly;
    const sqlite3_int64 start_changes = sqlite3_total_changes64(db_);

    // No values are bound in a run, and SQLite would take an unbound parameter as NULL, so a ? is
    // refused before the first step.
    if (const int n = sqlite3_bind_parameter_count(stmt); n > 0) {
      return fail("Wrong number of parameters passed to query. Got 0, needed " + std::to_string(n));
    }

    if (ncol == 0 && !read_only_ && is_plain_vacuum(stmt)) {
      // VACUUM copies the database through an attachment of its own, which the run's refusal
      // of every ATTACH and its limit of none attached would stop; they are lifted for this
      // one step only.
      authorizer_->vacuum_attach = true;
      // sqlite3_limit answers the former value. Both the limit and the flag are restored before rc
      // is looked at, so a failed step cannot leave them lifted.
      const int limit = sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 1);
      const int rc = sqlite3_step(stmt);
      sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, limit);
      authorizer_->vacuum_attach = false;
      if (rc == SQLITE_ROW) return fail(kExecuteReturnedRows);
      if (rc != SQLITE_DONE) return fail(step_error());
    } else if (ncol == 0) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) return fail(kExecuteReturnedRows);
      if (rc != SQLITE_DONE) return fail(step_error());
    } else if (auto rows = read_rows(stmt, set, ncol, stmt_readonly); !rows) {
      return fail(rows.error());
    }

    set.affected = static_cast<std::uint64_t>(sqlite3_total_changes64(db_) - start_changes);
    return {};
  }

  Status read_rows(sqlite3_stmt* stmt, ResultSet& set, int ncol, bool stmt_readonly) {
    // Skipped rows are stepped but neither converted nor charged: with an offset of 100, the 101st
    // row is the first one kept.
    std::uint64_t skipped = 0;
    while (true) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return fail(step_error());
      if (skipped < offset_) {
        ++skipped;
        continue;
      }
      // Tested with a further row in hand, so a small result of exactly kMaxRows rows ends at
      // SQLITE_DONE and is not marked truncated.
      if (set.rows.size() >= kMaxRows || budget_ > kBudgetRowLimit) {
        set.truncated = true;
        // Rows beyond the kept ones are not read for a query.
        return stmt_readonly ? Status{} : drain(stmt);
      }
      if (set.rows.empty()) set.rows.reserve(kMaxRows);
      std::vector<Cell> row;
      row.reserve(static_cast<std::size_t>(ncol));
      for (int i = 0; i < ncol; ++i) {
        // Filled in place: a page has thousands of cells, and every move of one copies its value.
        budget_ += read_cell(stmt, i, set.truncated_cells, row.emplace_back()) + 8;
        // The row under construction is dropped here, so each kept row has all of its ncol cells.
        if (budget_ > kBudgetCellLimit) {
          set.truncated = true;
          return stmt_readonly ? Status{} : drain(stmt);
        }
      }
      set.rows.push_back(std::move(row));
    }
  }

  // Reads column i into an empty cell; answers the length of its JSON text (what the budget is
  // charged).
  static std::size_t read_cell(sqlite3_stmt* stmt, int i, bool& truncated_cells, Cell& cell) {
    // The type is asked for first, because reading a column in another form may convert it and
    // leave its type undefined.
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER: {
        // The longest 64-bit value, -9223372036854775808, takes 20 characters. to_chars adds no
        // terminator, so the text is bounded by end.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(stmt, i)).ptr;
        cell.kind = Cell::Kind::integer;
        cell.value.assign(digits, end);
        return cell_json_length(cell);
      }
      case SQLITE_FLOAT:
        cell.kind = Cell::Kind::real;
        cell.value = util::format_real(sqlite3_column_double(stmt, i));
        return cell_json_length(cell);
      case SQLITE_TEXT: {
        // Text first, then the byte count: the count then belongs to the UTF-8 form just fetched.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        std::string_view bytes(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        // The cut may split a character. What remains is then invalid UTF-8 and takes the lossy
        // path below, where a lone lead byte becomes the three-byte U+FFFD and can carry the text
        // 2 bytes past the limit.
        if (bytes.size() > kMaxTextBytes) {
          truncated_cells = true;
          bytes = bytes.substr(0, kMaxTextBytes);
        }
        cell.kind = Cell::Kind::text;
        if (const auto length = util::valid_json_string_length(bytes)) {
          cell.value.assign(bytes);
          // The frame of a text cell: its JSON less the JSON string of its value.
          static const std::size_t frame = cell_json_length(Cell{Cell::Kind::text, {}}) - 2;
          return frame + *length;
        }
        cell.value = util::lossy_utf8(bytes);
        // Replacement characters can make the text longer than the limit again.
        if (cell.value.size() > kMaxTextBytes) {
          cell.value.resize(util::utf8_floor_boundary(cell.value, kMaxTextBytes));
          truncated_cells = true;
        }
        return cell_json_length(cell);
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        if (n > kMaxBlobBytes) truncated_cells = true;
        cell.kind = Cell::Kind::blob;
        // A blob of length zero comes as a null pointer and leaves the value empty.
        if (p) util::append_base64(cell.value, std::string_view(p, n < kMaxBlobBytes ? n : kMaxBlobBytes));
        return cell_json_length(cell);
      }
      default: return cell_json_length(cell);
    }
  }

  sqlite3* db_;
  AuthorizerState* authorizer_;
  bool read_only_;
  std::uint64_t offset_;
  std::uint64_t budget_ = kBudgetStart;
};

}  // namespace

std::string compile_error_text(sqlite3* db, int rc, std::string_view text) {
  std::string message = sqlite3_errmsg(db);
  const int offset = sqlite3_error_offset(db);
  // The low byte of rc is the primary code, whatever extended code it came with. For selct 1 the
  // result is near "selct": syntax error in selct 1 at offset 0; a negative offset means SQLite
  // names no place.
  if ((rc & 0xff) == SQLITE_ERROR && offset >= 0) {
    message.append(" in ");
    message.append(text);
    message.append(" at offset ");
    message.append(std::to_string(offset));
  }
  return message;
}

namespace {
constexpr std::string_view kInterruptNote = " Query cancelled or time limit reached.";
constexpr std::string_view kNoTransaction = " Transaction: none.";
}  // namespace

std::string run_error_message(sqlite3* db, std::string_view error) {
  std::string out(error);
  // SQLite's message for a stopped statement is interrupted; only the text reaches this point, not
  // the result code, so the text is searched.
  if (error.find("interrupt") != std::string_view::npos) out.append(kInterruptNote);
  out.append(sqlite3_get_autocommit(db) ? kNoTransaction : " Transaction: open; review and commit/rollback.");
  return out;
}

std::string cancelled_ai_run_message() {
  // SQLite's own text for an interrupted statement.
  return std::string(sqlite3_errstr(SQLITE_INTERRUPT)).append(kInterruptNote).append(kNoTransaction);
}

Result<ExecuteResult> execute_local(Workspace& workspace, std::string_view id, std::string_view sql,
                                    std::uint64_t offset, bool ai, bool mcp,
                                    const ExecuteConfig& config) {
  // Admission: nothing is changed before the run connection is ready.
  std::optional<util::PoisonableMutex::Guard> gate;
  // The guard moves into the optional outside this block and is held until the return, so a second
  // MCP run is refused and does not wait.
  if (mcp) {
    auto held = workspace.mcp_gate.try_lock();
    if (!held) return fail(kGateBusy);
    gate.emplace(std::move(*held));
  }

  auto found = find_source(workspace, id);
  if (!found) return fail(found.error());
  const std::shared_ptr<LocalSource> source = std::move(*found);

  if (mcp) {
    auto grants = grants_of(*source);
    if (!grants) return fail(grants.error());
    if (!grants->mcp_rows) return fail(kRowsNotGranted);
  }
  if (source->backend != BackendKind::sqlite || !source->sqlite) return fail(kNotSqlite);

  const auto started = std::chrono::steady_clock::now();

  auto connection = source->sqlite->connection.try_lock();
  if (!connection) return fail(kBusy);
  sqlite3* const own = (*connection)->get();
  if (!own) return fail(kBusy);

  // Declared outside the hooks' scope, so it is still open when they are removed and when the
  // error text is made.
  SqliteConnection ai_connection;
  sqlite3* db = own;
  if (ai) {
    // A separate connection would not see the uncommitted changes of an open transaction, so the
    // AI run is refused.
    if (sqlite3_get_autocommit(own) == 0) return fail(kAiTransaction);
    auto opened = reopen_source_connection(*source, false);
    if (!opened) return fail(opened.error());
    if (!opened->connection) {
      // The file was replaced on disk: the stale source makes way, and this run reads nothing.
      auto fresh = replace_stale_source(workspace, *source, false);
      if (!fresh) return fail(fresh.error());
      return fail(kReplacedOnDisk);
    }
    ai_connection = std::move(opened->connection);
    db = ai_connection.get();
  }

  // A page is made by running the query again and skipping rows, so an offset, like an AI run,
  // demands one read-only statement.
  const bool single = ai || offset != 0;
  const bool read_only = single || !source->sqlite->writable.load();
  const CancelFlag cancel = mcp ? workspace.mcp_cancel : source->cancel;

  // Clears a cancel left from an earlier run, which would otherwise still be set when this one
  // starts.
  cancel->store(false);
  ProgressState progress{cancel, ai ? Deadline(std::chrono::steady_clock::now() + config.ai_time_limit)
                                    : Deadline()};
  Result<std::vector<ResultSet>> run = std::vector<ResultSet>{};
  sqlite3_int64 before_total = 0;
  {
    // authorizer is declared before hooks and so outlives them: the hooks are off the connection
    // before the state they use is gone.
    AuthorizerState authorizer{read_only};
    RunHooks hooks(db, &progress, &authorizer);
    before_total = sqlite3_total_changes64(db);
    if (config.on_run_connection) config.on_run_connection(db);

    Runner runner(db, &authorizer, offset);
    if (sql.size() > kMaxSqlBytes || util::is_unicode_whitespace_only(sql)) {
      run = fail(kTooLong);
    } else if (sql.find('\0') != std::string_view::npos) {
      // SQLite stops reading at a NUL, so the text after it would silently not run.
      run = fail(kNulByte);
    } else if (auto checked = single ? runner.check_single(sql) : Status{}; !checked) {
      run = fail(checked.error());
    } else {
      run = runner.run(sql);
    }
  }

  // Must come before the error return: a script that failed at its third statement may have
  // changed data with the first two. A run that was allowed to write raises the revision even when
  // it only read.
  if (!(read_only && sqlite3_total_changes64(db) == before_total)) source->revision.fetch_add(1);

  if (!run) return fail(run_error_message(db, run.error()));

  // The grant may have been withdrawn while the query ran; then the finished rows are dropped.
  if (mcp) {
    auto grants = grants_of(*source);
    if (!grants) return fail(grants.error());
    if (!grants->mcp_rows) return fail(kRowsRevoked);
  }

  ExecuteResult result;
  result.sets = std::move(*run);
  result.autocommit = sqlite3_get_autocommit(own) != 0;
  result.revision = source->revision.load();
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());
  return result;
}

}  // namespace cvw::engine

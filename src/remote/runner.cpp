/*
 * Runs an SQL script on one remote connection and returns bounded previews, or passes the rows to
 * an export writer. execute_remote parses and checks the script, takes the connection's state lock
 * without waiting, and runs run_remote_script under a deadline. Statements other than begin,
 * commit and rollback are described first, then streamed row by row through SetBuilder. The
 * transaction marks and the revision live in the locked ConnectionState. After a failure, a ping
 * decides whether the connection is kept or shut down.
 */
#include "remote/runner.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "remote/sqlparse/remote_policy.hpp"
#include "util/utf8.hpp"

namespace cvw::remote {

namespace {

using sqlparse::Statement;
using sqlparse::StatementKind;

constexpr const char* kClosed = "Connection closed.";

// Builds one statement's result set from the stream, within the preview limits, or hands the
// rows to the export writer.
class SetBuilder final : public RowSink {
 public:
  // The byte count starts from the set's JSON as it stands, so the SQL text and column names must
  // be filled in before this runs.
  SetBuilder(engine::ResultSet& set, std::uint64_t offset, ExportWriter* writer)
      : set_(set), offset_(offset), writer_(writer), bytes_(engine::result_set_json(set).size()) {}

  // Counts a row as well as judging it, so it must run once per row. With offset 100, rows 0 to 99
  // are refused and row 100 is the first one kept.
  bool keep_next_row() override {
    const std::uint64_t before = received_++;
    asked_ = true;
    if (writer_) return true;
    if (before < offset_) return false;
    // Once truncated is set, later rows are refused even if they would fit, so the preview has no
    // gaps. Exactly kPreviewRows rows are not marked as truncated; it takes one more.
    if (set_.rows.size() >= kPreviewRows || set_.truncated) {
      set_.truncated = true;
      return false;
    }
    return true;
  }

  Status row(std::vector<engine::Cell> cells) override {
    // A link that hands every row over without asking first gets the same decision here.
    if (!std::exchange(asked_, false) && !keep_next_row()) {
      // keep_next_row has just set the mark; left on, it would let the next unasked row past the
      // count and the limits.
      asked_ = false;
      return {};
    }
    asked_ = false;
    // The row is already counted, so received_ - 1 is its zero-based number.
    if (writer_) return writer_->write_export_row(set_.columns, cells, received_ - 1);
    // Two brackets and the commas between cells: three cells give 2 + 2 = 4.
    std::size_t length = 2 + (cells.empty() ? 0 : cells.size() - 1);
    for (auto& cell : cells) {
      if (cell.value.size() > kPreviewValueBytes) {
        // The cut moves back to a character boundary, since half a character would make the JSON
        // text invalid.
        cell.value.resize(util::utf8_floor_boundary(cell.value, kPreviewValueBytes));
        set_.truncated_cells = true;
      }
      length += engine::cell_json_length(cell);
    }
    // A first row that does not fit is an error, because the preview would be empty; a later one
    // only ends the preview.
    if (bytes_ + length > kPreviewSetBytes) {
      if (set_.rows.empty()) return fail("A row is too wide for preview. Select fewer columns or export.");
      set_.truncated = true;
      return {};
    }
    bytes_ += length;
    set_.rows.push_back(std::move(cells));
    return {};
  }

  Status affected(std::uint64_t count) override {
    set_.affected += count;
    return {};
  }

  std::uint64_t received() const { return received_; }

 private:
  engine::ResultSet& set_;
  std::uint64_t offset_;
  ExportWriter* writer_;
  std::size_t bytes_;
  std::uint64_t received_ = 0;
  bool asked_ = false;
};

LinkError client_failure(std::string text) { return LinkError{std::move(text)}; }

// Describing first gives the column names even when no row follows, and lets a preview that is too
// wide fail before streaming. An export runs in the order begin, rows, finish, and finish is
// skipped when the stream fails.
LinkStatus run_data_statement(ConnectionState& state, engine::ResultSet& set, std::uint64_t offset,
                              ExportWriter* writer, std::uint64_t& received, const Watch& watch) {
  auto columns = state.link->describe(set.sql, watch);
  if (!columns) return std::unexpected(columns.error());
  if (!writer && columns->size() > kPreviewColumns) {
    return std::unexpected(client_failure("Select at most 200 columns for a preview."));
  }
  // Names go into JSON texts, which must be valid UTF-8 whatever the server sent.
  for (auto& c : *columns) set.columns.push_back(util::lossy_utf8(c.name));
  if (writer) {
    if (auto s = writer->begin_export(set.columns); !s) return std::unexpected(client_failure(s.error()));
  }
  SetBuilder builder(set, offset, writer);
  auto streamed = state.link->stream(set.sql, watch, builder);
  received = builder.received();
  if (!streamed) return streamed;
  if (writer) {
    if (auto s = writer->finish_export(); !s) return std::unexpected(client_failure(s.error()));
  }
  return {};
}

}  // namespace

LinkStatus execute_remote_statement(ConnectionState& state, std::string_view sql, const Watch& watch) {
  if (!state.link) return std::unexpected(client_failure(kClosed));
  return state.link->execute(sql, watch);
}

LinkResult<ScriptOutput> run_remote_script(std::span<const Statement> statements, const Profile& profile,
                                           ConnectionState& state, std::uint64_t offset, bool read_only,
                                           ExportWriter* export_writer, const Watch& watch) {
  const bool mysql = profile.kind == "mysql";
  const bool read_only_mode = read_only || offset != 0 || !state.writable;
  ScriptOutput out;
  std::size_t script_bytes = 0;
  if (!state.link) return std::unexpected(client_failure(kClosed));
  if (auto s = state.link->before_script(watch); !s) return std::unexpected(s.error());
  for (const Statement& statement : statements) {
    const bool read_only_query = is_read_only_statement(statement);
    engine::ResultSet set;
    set.sql = statement.sql;
    if (!state.link) return std::unexpected(client_failure(kClosed));

    // Built anew for each statement, because an earlier begin, commit or rollback in the same
    // script changes the state.
    StatementFlags flags{read_only, offset != 0, state.writable, mysql, state.transaction_open, state.needs_rollback};
    bool simulated = state.transaction_open;
    if (auto s = check_remote_statement(statement, flags, simulated); !s) {
      return std::unexpected(client_failure(s.error()));
    }

    std::uint64_t received = 0;
    switch (statement.kind) {
      case StatementKind::begin: {
        auto s = execute_remote_statement(
            state, read_only_mode ? "START TRANSACTION READ ONLY" : "START TRANSACTION READ WRITE", watch);
        if (!s) return std::unexpected(s.error());
        state.transaction_open = true;
        break;
      }
      case StatementKind::commit:
      case StatementKind::rollback: {
        auto s = execute_remote_statement(state, statement.kind == StatementKind::commit ? "COMMIT" : "ROLLBACK", watch);
        if (!s) return std::unexpected(s.error());
        state.transaction_open = false;
        state.needs_rollback = false;
        break;
      }
      default: {
        set.readonly = read_only_query;
        // An open transaction is not wrapped: in MySQL a second START TRANSACTION would commit it.
        const bool wrapped = read_only_mode && !state.transaction_open;
        if (wrapped) {
          if (auto s = execute_remote_statement(state, "START TRANSACTION READ ONLY", watch); !s) {
            return std::unexpected(s.error());
          }
        }
        auto ran = run_data_statement(state, set, offset, export_writer, received, watch);
        if (!ran && ran.error().interrupted()) return std::unexpected(ran.error());
        if (wrapped) {
          // Sent even when the statement failed, because transaction_open does not record this
          // wrapper and it would otherwise stay open unnoticed. If the ROLLBACK fails too, its
          // error replaces the statement's.
          if (auto s = execute_remote_statement(state, "ROLLBACK", watch); !s) return std::unexpected(s.error());
        }
        if (!ran) return std::unexpected(ran.error());
        if (read_only_query) set.affected = 0;
      }
    }
    // Outside read-only mode reads raise the revision too.
    if (!(read_only_query && read_only_mode)) ++state.revision;
    script_bytes += engine::result_set_json(set).size();
    if (script_bytes > kScriptResultBytes) {
      return std::unexpected(
          client_failure("Script results exceed 2 MiB. Run statements separately or export a narrower query."));
    }
    out.rows_read += received;
    out.sets.push_back(std::move(set));
  }
  if (!state.link) return std::unexpected(client_failure(kClosed));
  if (auto s = state.link->after_script(watch); !s) return std::unexpected(s.error());
  return out;
}

Result<RemoteRun> execute_remote(RemoteConnections& remote, std::string_view id, std::string_view sql,
                                 std::uint64_t offset, bool read_only, std::unique_ptr<ExportWriter> export_writer,
                                 const RemoteConfig& config) {
  auto connection = find_remote_connection(remote, id);
  if (!connection) return fail(connection.error());
  RemoteConnection& c = **connection;
  const sqlparse::Dialect dialect = sqlparse::dialect_for_profile_kind(c.profile.kind);

  auto statements = parse_remote_script(sql, dialect);
  if (!statements) return fail(statements.error());
  if (auto s = check_single_read_only(*statements, read_only, offset != 0); !s) return fail(s.error());

  auto state = c.state.try_lock();
  if (!state) return fail("This database is busy. Finish or cancel its query.");
  ConnectionState& st = **state;
  const StatementFlags flags{read_only, offset != 0, st.writable, dialect == sqlparse::Dialect::mysql,
                             st.transaction_open, st.needs_rollback};
  // The whole script is checked before anything is sent, so a refused third statement keeps the
  // first from running.
  if (auto s = check_remote_statements(*statements, flags); !s) return fail(s.error());

  // Cleared only once the lock is held; done earlier, it could erase a cancel meant for the query
  // still running.
  c.cancel_requested.exchange(false);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = remote_query_with_deadline<ScriptOutput>(
      [&](const Watch& watch) {
        return run_remote_script(*statements, c.profile, st, offset, read_only, export_writer.get(), watch);
      },
      c.cancel_requested, config.limits);

  if (outcome.result) {
    RemoteRun run;
    run.result.sets = std::move(outcome.result->sets);
    run.result.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    run.result.autocommit = !st.transaction_open;
    run.result.revision = st.revision;
    run.rows_read = outcome.result->rows_read;
    return run;
  }
  const std::string& error = outcome.result.error();
  if (!outcome.interrupted && remote_ping_with_timeout(st.link.get(), config.limits)) {
    // The connection survived, but an open transaction now needs a rollback. The revision rises
    // because earlier statements may have taken effect.
    st.needs_rollback = st.transaction_open;
    ++st.revision;
    return fail(error + " Transaction: " +
                (st.transaction_open ? "open; Rollback required after this error" : "none") +
                ". No SQL was replayed.");
  }
  // Reached after an interruption or a failed ping, when the session can no longer be relied on
  // for another statement.
  const std::string notes = shutdown_remote_connection(st, outcome.interrupted, config);
  return fail(closed_connection_sentence(error, notes));
}

}  // namespace cvw::remote

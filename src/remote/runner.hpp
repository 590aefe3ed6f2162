#pragma once
// Runs SQL on an open remote connection. The whole script is checked before anything is sent;
// the statements then run one by one under the application's own transactions, the read-only
// guard and the query limit, and their results are kept within the preview limits.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/result_model.hpp"
#include "remote/export_writer.hpp"
#include "remote/registry.hpp"
#include "remote/remote_limits.hpp"
#include "remote/sqlparse/statement.hpp"
#include "util/result.hpp"

namespace cvw::remote {

inline constexpr std::size_t kPreviewRows = 200;
inline constexpr std::size_t kPreviewColumns = 200;
inline constexpr std::size_t kPreviewValueBytes = 32'768;
inline constexpr std::size_t kPreviewSetBytes = 2'097'152;
inline constexpr std::size_t kScriptResultBytes = 2'097'152;

struct RemoteRun {
  engine::ExecuteResult result;
  std::uint64_t rows_read = 0;  // every row received, kept or not; an export's row count
};

struct ScriptOutput {
  std::vector<engine::ResultSet> sets;
  std::uint64_t rows_read = 0;
};

// The body of `sql_execute` and `sql_readonly` for remote ids, and the run of a remote export.
// The writer, when given, receives the rows instead of the preview; it is released on every path.
Result<RemoteRun> execute_remote(RemoteConnections& remote, std::string_view id, std::string_view sql,
                                 std::uint64_t offset, bool read_only,
                                 std::unique_ptr<ExportWriter> export_writer = nullptr,
                                 const RemoteConfig& config = {});

// The run itself, under a watch; the caller holds the state lock and has checked the script.
LinkResult<ScriptOutput> run_remote_script(std::span<const sqlparse::Statement> statements, const Profile& profile,
                                           ConnectionState& state, std::uint64_t offset, bool read_only,
                                           ExportWriter* export_writer, const Watch& watch);

// Sends one fixed text (the transaction commands) on the live link.
LinkStatus execute_remote_statement(ConnectionState& state, std::string_view sql, const Watch& watch);

}  // namespace cvw::remote

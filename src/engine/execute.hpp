#pragma once
// Runs SQL on an open SQLite source within the preview limits, with paging, cancellation and the
// extra fences of runs for AI callers (own read-only connection, deadline, gate, grants).
#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/result_model.hpp"
#include "engine/workspace.hpp"
#include "util/result.hpp"

namespace cvw::engine {

inline constexpr std::size_t kMaxSqlBytes = 1'000'000;
inline constexpr std::size_t kMaxStatements = 50;
inline constexpr std::size_t kMaxColumns = 200;
inline constexpr std::size_t kMaxRows = 200;
inline constexpr std::size_t kMaxTextBytes = 32'768;
inline constexpr std::size_t kMaxBlobBytes = 24'576;
inline constexpr std::uint64_t kBudgetStart = 1024;
inline constexpr std::uint64_t kBudgetRowLimit = 2'097'151;   // no statement or row past this
inline constexpr std::uint64_t kBudgetCellLimit = 2'097'152;  // no cell past this
inline constexpr std::chrono::milliseconds kAiTimeLimit{10'000};

struct ExecuteConfig {
  // How long a statement of an AI run may run.
  std::chrono::milliseconds ai_time_limit = kAiTimeLimit;
  // Called with the run connection once its hooks are installed (tests register functions).
  std::function<void(sqlite3*)> on_run_connection;
};

// Runs `sql` on source `id`. `offset` > 0 asks for a later page of one read-only statement;
// `ai` runs on a separate read-only connection under a deadline; `mcp` additionally takes the
// workspace's gate, watches its cancel flag and checks the row grant before and after.
Result<ExecuteResult> execute_local(Workspace& workspace, std::string_view id, std::string_view sql,
                                    std::uint64_t offset, bool ai, bool mcp,
                                    const ExecuteConfig& config = {});

// "{error}{note} Transaction: {state}." for a failed run on connection `db`.
std::string run_error_message(sqlite3* db, std::string_view error);
// What an AI run that a cancel stopped answers (AI runs never hold a transaction).
std::string cancelled_ai_run_message();

// SQLite's message for a failed compile: with " in {rest} at offset {n}" when SQLite reports
// where in `text` (the text handed to the compile) the error lies.
std::string compile_error_text(sqlite3* db, int rc, std::string_view text);

}  // namespace cvw::engine

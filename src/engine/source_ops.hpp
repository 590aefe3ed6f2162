#pragma once
// Operations on open local sources besides running SQL: closing, AI grants, cancelling, write
// access, the quit check, reopening recent files, the analysis database and new databases.
// None of them waits for a running query: a busy connection is refused at once.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/workspace.hpp"
#include "util/result.hpp"

namespace cvw::engine {

inline constexpr const char* kQuitBusySentence = "Cancel or finish the running database operation before quitting.";

inline constexpr const char* kAnalysisFileName = "Analysis.sqlite";

Status close_source(Workspace& workspace, std::string_view id);

// Rows are never exposed without the schema.
Result<SourceRecord> grant_ai_access(Workspace& workspace, std::string_view id, bool schema, bool rows);

// Raises the source's cancel flag and interrupts its connection's running statement.
Status cancel_source(Workspace& workspace, std::string_view id);

// The user's Stop of AI applications' work: the running AI query is cancelled, and so are the
// calls that remain in its batch.
void stop_mcp_queries(Workspace& workspace);

// Reopens the connection in the requested mode (even the current one) and raises the revision.
Result<SourceRecord> set_local_writable(Workspace& workspace, std::string_view id, bool enabled);

// Refuses while a SQLite source is busy or inside a transaction.
Status check_local_quit(Workspace& workspace);

// The ids, sorted, of the SQLite sources inside a transaction, for a page that comes back after
// its own end. A busy source is left out: its running operation answers for it.
Result<std::vector<std::string>> list_open_transactions(Workspace& workspace);

Result<SourceRecord> open_recent_source(Workspace& workspace, std::string_view id);

// Opens (creating on first use) "Analysis.sqlite" in the data folder, always writable.
Result<SourceRecord> open_analysis_database(Workspace& workspace);

// Creates a new database file (user version 1) and opens it writable.
Result<SourceRecord> create_database(Workspace& workspace, const std::filesystem::path& path);

// A file: URI naming exactly `path` (made absolute), every byte outside the unreserved set and
// "/" percent-encoded, so "?", "#" and "%" stay part of the name.
std::string sqlite_file_uri(const std::filesystem::path& path);

}  // namespace cvw::engine

#pragma once
// Exports every row of one read-only query on a SQLite source to a CSV or JSON file. The query
// runs again without the preview limits under the read-only authorizer, and its rows stream into
// a temporary file that replaces the destination only when every row was written.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/workspace.hpp"
#include "util/result.hpp"

namespace cvw::engine {

// The number of rows written.
Result<std::uint64_t> export_local_query(Workspace& workspace, std::string_view id, std::string_view sql,
                                         const std::filesystem::path& destination, std::string_view format);

// Runs the query on the locked connection and writes the file through a temporary file beside the
// destination. The caller has installed the hooks; the temporary file is gone again when it fails.
Result<std::uint64_t> write_local_export(sqlite3* db, std::string_view sql, std::string_view format,
                                         const LocalSource& source,
                                         const std::filesystem::path& destination);

// The text of a value: NULL empty, numbers in decimal (reals positional, shortest), text with
// invalid UTF-8 replaced, blobs in padded base64.
void append_cell_text(std::string& out, sqlite3_stmt* statement, int column);
// The text of every column of the current row, in order (strings are reused).
void sqlite_row_cells(sqlite3_stmt* statement, std::vector<std::string>& cells);

}  // namespace cvw::engine

#pragma once
// Turns a previewed CSV source into a new table of a writable SQLite source, in one transaction:
// every row arrives or none does, and an existing table is never touched.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/csv_preview.hpp"
#include "engine/workspace.hpp"
#include "util/result.hpp"

namespace cvw::engine {

// One column of the new table, fed by the CSV field at position `source`.
struct ImportColumn {
  std::uint64_t source = 0;
  std::string name;
  std::string data_type;  // "TEXT", "INTEGER" or "REAL"
};

// The number of rows inserted. `fingerprint` is the one the preview returned; a file that
// changed since then, or during the import, is refused or rolled back.
Result<std::uint64_t> import_csv(Workspace& workspace, std::string_view csv_id,
                                 std::string_view database_id, const CsvOptions& options,
                                 std::string_view table, const std::vector<ImportColumn>& columns,
                                 std::string_view fingerprint);

}  // namespace cvw::engine

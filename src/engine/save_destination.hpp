#pragma once
// The check every save and export runs before it writes a file, and the temporary file beside the
// destination through which a save replaces it whole or not at all.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/workspace.hpp"
#include "util/result.hpp"

namespace cvw::engine {

// Extensions of the temporary files of each kind of save.
inline constexpr const char* kSqlSaveTempExtension = "cvw-sql-query";
inline constexpr const char* kCsvSaveTempExtension = "cvw-sql-tmp";
inline constexpr const char* kExportTempExtension = "cvw-sql-export";

// The text after the last "." of the file name; none when there is no "." or the only one
// begins the name.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// The path to replace when the destination may be written: its extension (ASCII case ignored)
// is one of `allowed`, and an existing destination is a regular file (a link's target too), not
// a SQLite database and not open as a data source (a SQL-file source, and the source `own_id`,
// may be overwritten). For a symbolic link that is the file it resolves to, so the save replaces
// the link's target and keeps the link.
Result<std::filesystem::path> check_save_destination(Workspace& workspace,
                                                     const std::filesystem::path& destination,
                                                     const std::vector<std::string>& allowed,
                                                     std::optional<std::string_view> own_id);

}  // namespace cvw::engine

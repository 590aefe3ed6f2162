#pragma once
// SQL files: the text of a SQL-file source, and saving query text to a file that then opens as
// a source.
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/workspace.hpp"
#include "util/result.hpp"

namespace cvw::engine {

inline constexpr std::size_t kSqlFileLimit = 1000000;
inline constexpr const char* kSqlFileTooLarge = "SQL files must be no larger than 1 MB.";

// The whole text, read afresh; a byte-order mark stays part of it.
Result<std::string> read_sql_file(Workspace& workspace, std::string_view id);

// Writes the text as it is and opens the file as a source (or gives the open one unchanged).
Result<SourceRecord> save_sql_file(Workspace& workspace, const std::filesystem::path& destination,
                                   std::string_view text);

}  // namespace cvw::engine

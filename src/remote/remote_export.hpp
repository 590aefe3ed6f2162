#pragma once
// Exports every row of one read-only query on a remote source to a CSV or JSON file. The rows
// stream through the script runner into a temporary file beside the destination, which replaces
// the destination only once all rows were written and synced.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "engine/csv_writer.hpp"
#include "remote/export_writer.hpp"
#include "remote/registry.hpp"
#include "remote/remote_limits.hpp"
#include "util/result.hpp"

namespace cvw::remote {

// JSON: an array of objects whose values are all strings or null. CSV: a header, then one record
// per row with an empty field for null.
std::unique_ptr<ExportWriter> json_export_writer(engine::BufferedFile& out);
std::unique_ptr<ExportWriter> csv_export_writer(engine::BufferedFile& out);

// The number of rows written. The caller has checked the destination already.
Result<std::uint64_t> export_remote_query(RemoteConnections& remote, std::string_view id, std::string_view sql,
                                          const std::filesystem::path& destination, std::string_view format,
                                          const RemoteConfig& config = {});

std::string export_replace_error(std::string_view error);

}  // namespace cvw::remote

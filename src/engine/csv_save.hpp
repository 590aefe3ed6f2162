#pragma once
// Saves an edited copy of a CSV source: the file streamed record by record with the edited cells
// replaced, written beside the destination and moved over it only when every edit found its cell
// and the source did not change meanwhile.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/csv_preview.hpp"
#include "engine/workspace.hpp"
#include "util/files.hpp"
#include "util/result.hpp"

namespace cvw::engine {

// One edited cell: `row` counts data records from 0 (the header is not one).
struct CsvEdit {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  std::string value;
};

struct CellKeyHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const noexcept {
    return std::hash<std::uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
  }
};
using CsvEditMap = std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::string, CellKeyHash>;

Status save_edited_csv(Workspace& workspace, std::string_view id,
                       const std::filesystem::path& destination, const CsvOptions& options,
                       std::string_view fingerprint, const std::vector<CsvEdit>& edits);

// Streams the copy into `file` and moves it over its target. Edits are taken out of the map as
// their cells are written.
Status write_edited_csv(const CsvOptions& options, const LocalSource& source, CsvEditMap& edits,
                        std::string_view fingerprint, util::ReplacementFile file);

}  // namespace cvw::engine

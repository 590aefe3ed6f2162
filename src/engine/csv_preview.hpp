#pragma once
// CSV and TSV sources: the reading options, the fingerprint that tells one state of a file from
// the next, and the preview of one page with column names and inferred types.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/csv_reader.hpp"
#include "engine/workspace.hpp"
#include "util/result.hpp"

namespace cvw::engine {

inline constexpr const char* kCsvDelimiterSentence = "Choose a supported CSV delimiter.";

// The options the page sends with every preview, import and save.
struct CsvOptions {
  std::string delimiter;  // "auto", ",", ";", "|" or a tab
  bool header = true;
};

struct CsvPreview {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> inferred_types;
  bool has_more = false;
  std::string delimiter;  // one character
  std::string fingerprint;
  // Set when the file passes the preview's limits: the page then has no rows, but still the
  // header's column names and the fingerprint, which are all an import needs.
  std::optional<std::string> refusal;
};

// Limits of one page.
inline constexpr std::size_t kPreviewRows = 200;
inline constexpr std::size_t kPreviewFields = 200;
inline constexpr std::uint64_t kPreviewFieldBytes = 32768;
inline constexpr std::uint64_t kPreviewBudget = 2 * 1024 * 1024;

// "auto" gives a tab for a file whose extension is exactly "tsv", else ",".
Result<char> resolve_csv_delimiter(std::string_view delimiter, const std::filesystem::path& path);

Result<CsvReader> open_csv_reader(
    const CsvOptions& options, const std::filesystem::path& path,
    std::uint64_t keep_limit = std::numeric_limits<std::uint64_t>::max(), bool fail_past_keep_limit = false);

// "{length}:{modification time in ns since 1970}".
Result<std::string> file_fingerprint(const std::filesystem::path& path);

Result<CsvPreview> preview_csv(Workspace& workspace, std::string_view id, const CsvOptions& options,
                               std::uint64_t offset);

// Compact JSON with the keys columns, rows, inferredTypes, hasMore, delimiter, fingerprint, and
// refusal after them when set.
std::string csv_preview_json(const CsvPreview& preview);

// Each header text is first cut at a character boundary at or below `cut` bytes.
std::vector<std::string> csv_column_names(const CsvRecord& first, const CsvOptions& options,
                                          std::size_t cut = std::numeric_limits<std::size_t>::max());
// "INTEGER", "REAL" or "TEXT" for the sample texts of one column.
std::string infer_csv_column_type(const std::vector<std::string_view>& samples);

// Number forms shared by type inference and import: an optional sign and ASCII digits within
// 64 bits; a finite decimal floating-point number (no hexadecimal, no words, no white space).
std::optional<std::int64_t> parse_csv_integer(std::string_view text);
std::optional<double> parse_csv_real(std::string_view text);

// Trims Unicode white space at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace cvw::engine

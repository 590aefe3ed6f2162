/*
 * Streams one remote query into a temporary file and renames that file over the destination once
 * the run has succeeded. export_remote_query claims a free temporary name, wraps the file in a
 * buffer, picks a writer by format and hands it to execute_remote. The writers append to that
 * shared buffer and drain it after every row; begin_export has to come first and finish_export
 * last, since it completes the output and flushes it. An error before the rename returns early,
 * with the destination untouched.
 */
#include "remote/remote_export.hpp"

#include <algorithm>
#include <optional>

#include "remote/runner.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace cvw::remote {

namespace {

constexpr int kTempNameAttempts = 65'536;
// 17 is EEXIST on Linux. create reports a taken name only through its error text, so this has to
// match that wording.
constexpr const char* kNameTaken = "(os error 17)";

// Each random byte picks one of 62 characters: byte 65 gives 65 % 62 = 3, hence 'D'. sizeof also
// counts the terminating NUL, therefore the minus one.
std::string random_temp_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".tmp";
  for (const char byte : util::random_bytes(6)) name += kAlphabet[static_cast<unsigned char>(byte) % (sizeof kAlphabet - 1)];
  return name;
}

void append_text(std::string& out, const std::string& text) {
  if (util::is_valid_utf8(text)) {
    util::append_json_string(out, text);
  } else {
    util::append_json_string(out, util::lossy_utf8(text));
  }
}

class JsonExport final : public ExportWriter {
 public:
  explicit JsonExport(engine::BufferedFile& out) : out_(out) {}
  Status begin_export(const std::vector<std::string>&) override {
    out_.buffer() += '[';
    return out_.drain();
  }
  Status write_export_row(const std::vector<std::string>& columns, const std::vector<engine::Cell>& cells,
                          std::uint64_t rows_before) override {
    std::string& b = out_.buffer();
    if (rows_before > 0) b += ',';
    b += '{';
    // Guards both lookups below when a row and the header differ in length; the surplus is left
    // out.
    const std::size_t n = std::min(columns.size(), cells.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (i) b += ',';
      append_text(b, columns[i]);
      b += ':';
      if (cells[i].kind == engine::Cell::Kind::null) {
        b += "null";
      } else {
        append_text(b, cells[i].value);
      }
    }
    b += '}';
    return out_.drain();
  }
  Status finish_export() override {
    out_.buffer() += ']';
    return out_.flush();
  }

 private:
  engine::BufferedFile& out_;
};

class CsvExport final : public ExportWriter {
 public:
  explicit CsvExport(engine::BufferedFile& out) : out_(out) {}
  Status begin_export(const std::vector<std::string>& columns) override {
    for (const auto& c : columns) csv_.field(out_.buffer(), c);
    csv_.end_record(out_.buffer());
    return out_.drain();
  }
  Status write_export_row(const std::vector<std::string>&, const std::vector<engine::Cell>& cells, std::uint64_t) override {
    for (const auto& cell : cells) csv_.field(out_.buffer(), cell.kind == engine::Cell::Kind::null ? "" : cell.value);
    csv_.end_record(out_.buffer());
    return out_.drain();
  }
  Status finish_export() override { return out_.flush(); }

 private:
  engine::BufferedFile& out_;
  engine::CsvWriter csv_{','};
};

}  // namespace

std::unique_ptr<ExportWriter> json_export_writer(engine::BufferedFile& out) { return std::make_unique<JsonExport>(out); }
std::unique_ptr<ExportWriter> csv_export_writer(engine::BufferedFile& out) { return std::make_unique<CsvExport>(out); }

std::string export_replace_error(std::string_view error) {
  return "Export could not replace the destination: failed to persist temporary file: " + std::string(error);
}

Result<std::uint64_t> export_remote_query(RemoteConnections& remote, std::string_view id, std::string_view sql,
                                          const std::filesystem::path& destination, std::string_view format,
                                          const RemoteConfig& config) {
  const std::filesystem::path dir = destination.parent_path();
  // A bare name such as "r.csv" has no parent path and is refused here.
  if (dir.empty()) return fail("Choose an export directory.");

  std::optional<util::ReplacementFile> temp;
  for (int attempt = 0; attempt < kTempNameAttempts && !temp; ++attempt) {
    // Same directory as the destination, so that the final rename stays within one file system.
    const std::filesystem::path path = dir / random_temp_name();
    auto created = util::ReplacementFile::create(path, destination);
    if (created) {
      // Ends the loop. Only a taken name is tried again, and the last attempt returns its error,
      // so temp holds a file whenever the loop is left.
      temp.emplace(std::move(*created));
    } else if (created.error().find(kNameTaken) == std::string::npos || attempt + 1 == kTempNameAttempts) {
      return fail(created.error() + " at path " + util::quoted_path(path));
    }
  }

  engine::BufferedFile out(*temp);
  std::unique_ptr<ExportWriter> writer;
  if (format == "json") {
    writer = json_export_writer(out);
  } else if (format == "csv") {
    writer = csv_export_writer(out);
  } else {
    return fail("Choose CSV or JSON export.");
  }
  auto run = execute_remote(remote, id, sql, 0, true, std::move(writer), config);
  if (!run) return fail(run.error());
  // Has to precede the rename: a failure here still leaves the old destination in place.
  if (auto s = temp->flush(); !s) return fail(s.error());
  if (auto s = temp->rename_over_target(); !s) return fail(export_replace_error(s.error()));
  return run->rows_read;
}

}  // namespace cvw::remote

/*
 * Copies a CSV source record by record with edited cells swapped in, and replaces the destination
 * only as the last step. `save_edited_csv` checks the source, destination, fingerprint and edits
 * before creating a temporary file, then hands that file to `write_edited_csv`. The fingerprint is
 * compared before and after the copy, so the rename happens only if both match.
 */
#include "engine/csv_save.hpp"

#include "engine/csv_writer.hpp"
#include "engine/save_destination.hpp"
#include "engine/sqlite_policy.hpp"

namespace cvw::engine {

Status save_edited_csv(Workspace& workspace, std::string_view id,
                       const std::filesystem::path& destination, const CsvOptions& options,
                       std::string_view fingerprint, const std::vector<CsvEdit>& edits) {
  auto source = find_source(workspace, id);
  if (!source) return fail(source.error());
  if ((*source)->backend != BackendKind::csv) return fail("Choose a CSV file.");
  auto target = check_save_destination(workspace, destination, {"csv", "tsv"}, id);
  if (!target) return fail(target.error());
  auto now = file_fingerprint((*source)->path);
  if (!now) return fail(now.error());
  // Edits address cells by number, so they fit only the version of the file that the caller's
  // fingerprint describes.
  if (*now != fingerprint)
    return fail("The CSV changed on disk. Reopen it before saving; your original was not overwritten.");

  CsvEditMap map;
  for (const auto& e : edits) {
    // `emplace` leaves an existing entry alone, so without this test the later of two edits to one
    // cell would be dropped silently.
    if (!map.emplace(std::make_pair(e.row, e.column), e.value).second)
      return fail("Duplicate cell edits were submitted.");
  }
  auto file = util::ReplacementFile::create_beside(*target, kCsvSaveTempExtension);
  if (!file) return fail("Could not start CSV save: " + file.error());
  // The temporary file is removed by its owner whenever the write does not end in the move.
  if (auto s = write_edited_csv(options, **source, map, fingerprint, std::move(*file)); !s) return s;
  return {};
}

Status write_edited_csv(const CsvOptions& options, const LocalSource& source, CsvEditMap& edits,
                        std::string_view fingerprint, util::ReplacementFile file) {
  auto delimiter = resolve_csv_delimiter(options.delimiter, source.path);
  if (!delimiter) return fail(delimiter.error());
  BufferedFile out(file);
  CsvWriter writer(*delimiter);
  // The import's bound: a field past SQLite's length limit fails its record at once, so a stray
  // quote never pulls the rest of a large file into memory (or closes it in the copy).
  auto reader = open_csv_reader(options, source.path, static_cast<std::uint64_t>(kSqliteLengthLimit) + 1, true);
  if (!reader) return fail(reader.error());

  if (options.header) {
    auto header = reader->first_record();
    if (!header) return fail(header.error());
    for (std::size_t i = 0; i < (*header)->size(); ++i) writer.field(out.buffer(), (*header)->field(i));
    writer.end_record(out.buffer());
  }
  CsvRecord record;
  // `next` passes over the header, so `r` counts data records from 0, as `CsvEdit::row` does.
  for (std::uint64_t r = 0;; ++r) {
    auto more = reader->next(record);
    if (!more) return fail(more.error());
    if (!*more) break;
    for (std::size_t c = 0; c < record.size(); ++c) {
      if (!edits.empty()) {
        if (auto it = edits.find({r, c}); it != edits.end()) {
          writer.field(out.buffer(), it->second);
          // What is left in the map after the loop matched no cell, such as an edit of row 1 in a
          // file with one data record.
          edits.erase(it);
          continue;
        }
      }
      writer.field(out.buffer(), record.field(c));
    }
    writer.end_record(out.buffer());
    if (auto s = out.drain(); !s) return s;
  }
  if (!edits.empty()) return fail("Some edited cells no longer exist. The CSV was not replaced.");
  // The order matters: buffered bytes go to the file first, then the file is flushed, and the
  // source is compared after its last read, just before the rename.
  if (auto s = out.flush(); !s) return s;
  if (auto s = file.flush(); !s) return s;
  auto after = file_fingerprint(source.path);
  if (!after) return fail(after.error());
  if (*after != fingerprint) return fail("The original CSV changed during saving. It was not overwritten.");
  return file.rename_over_target();
}

}  // namespace cvw::engine

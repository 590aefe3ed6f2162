/*
 * Reads the text of an open SQL source and saves query text to a .sql file, under one size limit
 * for both. Saving checks the destination, writes a replacement file beside it and commits that.
 * Only then is the target opened as a source.
 */
#include "engine/sql_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/save_destination.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace cvw::engine {

Result<std::string> read_sql_file(Workspace& workspace, std::string_view id) {
  auto source = find_source(workspace, id);
  if (!source) return fail(source.error());
  if ((*source)->backend != BackendKind::sql) return fail("Choose a SQL file.");
  // The file may have been replaced by a pipe since it was opened, whose read would never end.
  auto opened = open_regular_file((*source)->path);
  if (!opened) return fail(opened.error());
  util::UniqueFd fd = std::move(*opened);
  struct stat st {};
  // Measured on the open descriptor, so the size belongs to the very file that is read below, even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(util::os_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kSqlFileLimit) return fail(kSqlFileTooLarge);
  // Read one byte past the limit at most, in case the file grew since the check.
  std::string text(kSqlFileLimit + 1, '\0');
  std::size_t have = 0;
  // A read may return less than asked, so it repeats until end of file or a full buffer.
  while (have < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(util::os_error_text(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Exactly 1000000 bytes pass; the extra byte being filled proves the file is larger.
  if (have > kSqlFileLimit) return fail(kSqlFileTooLarge);
  text.resize(have);
  if (!util::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Result<SourceRecord> save_sql_file(Workspace& workspace, const std::filesystem::path& destination,
                                   std::string_view text) {
  if (text.size() > kSqlFileLimit) return fail(kSqlFileTooLarge);
  auto target = check_save_destination(workspace, destination, {"sql"}, std::nullopt);
  if (!target) return fail(target.error());
  auto file = util::ReplacementFile::create_beside(*target, kSqlSaveTempExtension);
  if (!file) return fail(file.error());
  if (auto s = file->write(text); !s) return fail(s.error());
  if (auto s = file->commit(); !s) return fail(s.error());
  return open_source(workspace, *target, false);
}

}  // namespace cvw::engine

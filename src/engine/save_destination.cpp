#include "engine/save_destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/files.hpp"
#include "util/utf8.hpp"

namespace cvw::engine {

std::optional<std::string> file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

Result<std::filesystem::path> check_save_destination(Workspace& workspace,
                                                     const std::filesystem::path& destination,
                                                     const std::vector<std::string>& allowed,
                                                     std::optional<std::string_view> own_id) {
  const auto extension = file_extension(destination);
  bool allowed_extension = false;
  if (extension) {
    const std::string lower = util::ascii_lower(*extension);
    for (const auto& a : allowed) allowed_extension = allowed_extension || lower == a;
  }
  if (!allowed_extension) {
    std::string list;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (i) list += " or ";
      list += allowed[i];
    }
    return fail("Choose a filename ending in " + list + ".");
  }

  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0) {
    const int error = errno;
    // A link whose target is missing would be replaced by a file of its own.
    struct stat link {};
    if (::lstat(destination.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return fail("Could not save to " + path_text(destination) + ": " + util::os_error_text(error));
    }
    return destination;
  }
  // The rename would put a file in place of a pipe or a device (through a link, of the system's
  // own), and a folder cannot be replaced at all.
  if (!S_ISREG(st.st_mode)) {
    return fail("Could not save to " + path_text(destination) + ": it is " + non_regular_kind(st.st_mode) +
                ", not a regular file.");
  }
  char resolved[PATH_MAX];
  if (::realpath(destination.c_str(), resolved) == nullptr) return fail(util::os_error_text(errno) + " at path " + util::quoted_path(destination));
  const std::filesystem::path canonical(resolved);
  const FileIdentity identity{st.st_dev, st.st_ino};
  // Renaming over a link replaces the link; the file it names is what the user chose.
  struct stat link {};
  const bool is_link = ::lstat(destination.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  const std::filesystem::path target = is_link ? canonical : destination;

  {
    auto sources = workspace.sources.lock();
    if (!sources) return fail(kWorkspaceLockSentence);
    for (const auto& [id, source] : **sources) {
      // A hard link names an open database under another path; reading its header below would
      // close a descriptor of that file and drop SQLite's locks on it.
      const bool same_file = same_path(source->path, canonical) ||
                             (source->backend == BackendKind::sqlite && source->file.inode != 0 &&
                              source->file == identity);
      if (!same_file) continue;
      if (own_id && id == *own_id) continue;
      if (source->backend == BackendKind::sql) continue;
      return fail("Choose another destination. This file is open as a data source.");
    }
  }

  // O_NONBLOCK: a pipe put in place since the check above must not hang the save.
  util::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(util::os_error_text(errno) + " at path " + util::quoted_path(target));
  char header[16];
  ssize_t n;
  do {
    n = ::read(fd.get(), header, sizeof header);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(util::os_error_text(errno) + " at path " + util::quoted_path(target));
  if (n == 16 && std::memcmp(header, "SQLite format 3\0", 16) == 0)
    return fail("A save or export cannot overwrite a SQLite database.");
  return target;
}

}  // namespace cvw::engine

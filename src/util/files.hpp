#pragma once
// File-system helpers whose failures read as the system's message and " (os error N)".
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace cvw::util {

// strerror(err) followed by " (os error N)", e.g. "File exists (os error 17)".
std::string os_error_text(int err);

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

Result<std::string> read_file(const std::filesystem::path& path);

// Writes all of data to fd, retrying short writes and interruptions.
Status write_all(int fd, std::string_view data);

// Raises the soft limit on open descriptors to the hard limit, so that many open sockets do not
// leave the program unable to open its own files.
Status raise_descriptor_limit();
// The path between double quotation marks, with backslashes and quotation marks escaped.
std::string quoted_path(const std::filesystem::path& path);

// From now on every ReplacementFile refuses to write, so a save or export that is still running
// when the process ends fails and removes its temporary file. Never undone.
void stop_replacement_writes();

// The temporary file that stands in for a target until it is moved over it. Removed again unless
// committed, so a failed save never leaves a half-written target.
class ReplacementFile {
 public:
  struct Options {
    bool exclusive = true;          // create only if absent (a left-over file blocks the save)
    bool sync = true;               // fsync the file before the rename and the folder after it
    bool remove_on_failure = true;  // delete the temporary file when not committed
  };

  // Creates temp with the target's permission bits (a new target gets 0666 less umask).
  static Result<ReplacementFile> create(std::filesystem::path temp, std::filesystem::path target,
                                        Options options);
  static Result<ReplacementFile> create(std::filesystem::path temp, std::filesystem::path target) {
    return create(std::move(temp), std::move(target), Options{});
  }
  // A temporary file of a name no other attempt uses, beside the target: the target's stem, a
  // random part and the extension ("q.sql" -> "q.Xa12bc34.cvw-sql-query"), created only if absent,
  // so a file left by an earlier attempt never blocks this one. Failures name the path.
  static Result<ReplacementFile> create_beside(const std::filesystem::path& target, std::string_view extension);

  ReplacementFile(ReplacementFile&&) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ~ReplacementFile();

  // Failures of write, flush and the rename name the file at fault.
  Status write(std::string_view data);
  // Flushes (when asked), renames over the target and syncs the folder.
  Status commit();
  // Removes the temporary file now.
  void discard();
  // Separate steps, for callers whose texts tell flush failures and rename failures apart.
  Status flush();
  Status rename_over_target();
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  ReplacementFile(UniqueFd fd, std::filesystem::path temp, std::filesystem::path target,
                  Options options);
  UniqueFd fd_;
  std::filesystem::path temp_, target_;
  Options options_;
  bool done_ = false;
};

}  // namespace cvw::util

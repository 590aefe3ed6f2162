/*
 * Reads and writes files through owned descriptors and replaces a target by way of a temporary
 * file. A ReplacementFile is created, written, flushed and then renamed over its target; commit
 * does the last two steps. Until the rename succeeds the target is untouched, and the destructor
 * discards what was not committed. One process-wide flag makes further writes fail once
 * stop_replacement_writes has been called.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/crypto.hpp"

namespace cvw::util {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and lose it.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}
UniqueFd::~UniqueFd() { reset(); }
// Ownership passes to the caller: the object holds -1 afterwards and closes nothing.
int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  std::string out;
  char buf[65536];
  // Reads until end of file without asking for the size first, so files that report no useful size
  // work too. An error drops what was read so far.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // A short write leaves the rest in data for the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

std::atomic<bool> writes_stopped{false};

constexpr int kTempNameAttempts = 64;

std::string random_name_part() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string part;
  // sizeof counts the closing zero, hence the - 1: 62 characters, so byte 65 picks index 3, 'D'.
  // Eight bytes give eight characters.
  for (const char byte : random_bytes(8)) part += kAlphabet[static_cast<unsigned char>(byte) % (sizeof kAlphabet - 1)];
  return part;
}

std::string at_path(std::string error, const std::filesystem::path& path) {
  return std::move(error) + " at path " + quoted_path(path);
}

}  // namespace

std::string quoted_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A write_all already under way is not interrupted; the next ReplacementFile::write is refused.
void stop_replacement_writes() { writes_stopped.store(true); }

ReplacementFile::ReplacementFile(UniqueFd fd, std::filesystem::path temp,
                                 std::filesystem::path target, Options options)
    : fd_(std::move(fd)), temp_(std::move(temp)), target_(std::move(target)), options_(options) {}

// The source is marked done, so its destructor does not unlink the file that now belongs to the
// new object.
ReplacementFile::ReplacementFile(ReplacementFile&& o) noexcept
    : fd_(std::move(o.fd_)),
      temp_(std::move(o.temp_)),
      target_(std::move(o.target_)),
      options_(o.options_),
      done_(std::exchange(o.done_, true)) {}

ReplacementFile::~ReplacementFile() {
  if (!done_) discard();
}

Result<ReplacementFile> ReplacementFile::create(std::filesystem::path temp,
                                                std::filesystem::path target, Options options) {
  mode_t mode = 0666;  // open(2) takes the umask off
  struct stat st {};
  bool keep_mode = false;
  // An existing target passes on its permission bits, so replacing a 0600 file does not open it to
  // others.
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.exclusive ? O_EXCL : O_TRUNC);
  UniqueFd fd(::open(temp.c_str(), flags, mode));
  if (!fd) return fail(os_error_text(errno));
  // The umask must not widen or narrow an existing target's bits.
  if (keep_mode) (void)::fchmod(fd.get(), mode);
  return ReplacementFile(std::move(fd), std::move(temp), std::move(target), options);
}

Result<ReplacementFile> ReplacementFile::create_beside(const std::filesystem::path& target,
                                                       std::string_view extension) {
  const std::string name = target.filename().native();
  const auto dot = name.rfind('.');
  // Only the last extension goes: "a.tar.gz" gives "a.tar". A name whose only dot comes first,
  // such as ".profile", is kept whole.
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  for (int attempt = 0;; ++attempt) {
    auto temp = target.parent_path() / (stem + "." + random_name_part() + "." + std::string(extension));
    auto created = create(temp, target, Options{});
    if (created) return created;
    // Only a name already taken is retried, up to kTempNameAttempts times. The test relies on
    // create returning the bare system text, so the path is added here and not there.
    if (!created.error().ends_with(os_error_text(EEXIST)) || attempt + 1 == kTempNameAttempts) return fail(at_path(created.error(), temp));
  }
}

Status ReplacementFile::write(std::string_view data) {
  if (writes_stopped.load()) return fail("The application is closing; the file was not written at path " + quoted_path(temp_));
  if (auto s = write_all(fd_.get(), data); !s) return fail(at_path(s.error(), temp_));
  return {};
}

Status raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(os_error_text(errno));
  // Nothing to raise. Going up to the hard limit needs no privilege.
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(os_error_text(errno));
  return {};
}

Status ReplacementFile::flush() {
  // Must come before the rename: otherwise a crash could leave the target's name on contents that
  // never reached the disk. Without the sync option it does nothing and succeeds.
  if (options_.sync && ::fsync(fd_.get()) != 0) return fail(at_path(os_error_text(errno), temp_));
  return {};
}

Status ReplacementFile::rename_over_target() {
  // On failure done_ stays false, so the temporary file is still removed by discard or the
  // destructor.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(at_path(os_error_text(errno), target_));
  done_ = true;
  fd_.reset();
  if (options_.sync) {
    auto dir = target_.parent_path();
    // A bare "out.txt" has an empty parent path, which open would reject.
    if (dir.empty()) dir = ".";
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Makes the rename itself durable. The result is ignored because the target has already been
    // replaced.
    if (dfd) (void)::fsync(dfd.get());
  }
  return {};
}

Status ReplacementFile::commit() {
  if (auto s = flush(); !s) return s;
  return rename_over_target();
}

void ReplacementFile::discard() {
  // Repeated calls do no harm, and after a successful rename done_ keeps the unlink from running.
  fd_.reset();
  if (!done_ && options_.remove_on_failure) ::unlink(temp_.c_str());
  done_ = true;
}

}  // namespace cvw::util

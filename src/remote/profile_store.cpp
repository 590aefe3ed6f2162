// "connections.json": loaded once at start-up, replaced whole by every successful connect.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "remote/registry.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"

namespace cvw::remote {
namespace {

constexpr const char* kProfilesFile = "connections.json";
constexpr int kTempNameAttempts = 1 << 16;

std::string random_temp_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".tmp";
  for (const char byte : util::random_bytes(6)) {
    // The alphabet has 62 characters, and sizeof also counts the final zero, hence the minus 1.
    // Byte 200 gives 200 % 62 = 14, the letter O.
    name += kAlphabet[static_cast<unsigned char>(byte) % (sizeof kAlphabet - 1)];
  }
  return name;
}

// A freshly created file beside the target; removed again unless it was moved over the target.
class TempFile {
 public:
  static Result<TempFile> create_in(const std::filesystem::path& dir) {
    // O_EXCL makes open fail on a name already in use, and only that failure is retried with a new
    // name. Other errors, or the last permitted attempt, end the loop.
    for (int attempt = 0;; ++attempt) {
      auto path = dir / random_temp_name();
      // 0600: the profiles name hosts and users, and the file keeps the temporary file's mode.
      util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd) return TempFile(std::move(fd), std::move(path));
      if (errno != EEXIST || attempt + 1 == kTempNameAttempts) return fail(util::os_error_text(errno));
    }
  }
  // The source is marked as kept, so its destructor does not delete the file the new object now
  // owns.
  TempFile(TempFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::move(o.path_)), kept_(std::exchange(o.kept_, true)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!kept_) ::unlink(path_.c_str());
  }

  Status write(std::string_view data) { return util::write_all(fd_.get(), data); }
  // Runs before the rename. Otherwise a crash could leave the target's name on a file whose
  // contents had not reached the disk.
  Status sync() {
    if (::fsync(fd_.get()) != 0) return fail(util::os_error_text(errno));
    return {};
  }
  Status rename_over(const std::filesystem::path& target) {
    // rename swaps the file in one step, so a reader sees the old list or the new one whole. It
    // works only within one file system, which is why the temporary file is created in the
    // target's directory.
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(util::os_error_text(errno));
    kept_ = true;
    fd_.reset();
    return {};
  }

 private:
  TempFile(util::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  util::UniqueFd fd_;
  std::filesystem::path path_;
  bool kept_ = false;
};

Status replace_profiles_file(const std::filesystem::path& target, const std::vector<Profile>& profiles) {
  auto dir = target.parent_path();
  // A bare file name has an empty parent path, which stands for the current directory.
  if (dir.empty()) dir = ".";
  auto temp = TempFile::create_in(dir);
  if (!temp) return fail(temp.error());
  if (auto s = temp->write(profiles_json(profiles)); !s) return s;
  if (auto s = temp->sync(); !s) return s;
  if (auto s = temp->rename_over(target); !s) return fail("Connection profile could not be saved: " + s.error());
  return {};
}

}  // namespace

Result<std::shared_ptr<RemoteConnections>> load_connection_profiles(const std::filesystem::path& data_dir) {
  auto path = data_dir / kProfilesFile;
  std::vector<Profile> saved;
  struct stat st {};
  // With no file yet, as on a first start, the list begins empty. A file that is there but cannot
  // be read or decoded fails the load, so the next connect does not replace it with a nearly empty
  // list.
  if (::stat(path.c_str(), &st) == 0) {
    const std::string fault = "Could not read connection profiles from " + path.string() + ": ";
    auto bytes = util::read_file(path);
    if (!bytes) return fail(fault + bytes.error());
    auto decoded = decode_profiles(*bytes);
    if (!decoded) return fail(fault + decoded.error().text());
    saved = std::move(*decoded);
  }
  return std::make_shared<RemoteConnections>(std::move(path), std::move(saved));
}

Result<std::vector<Profile>> list_connection_profiles(RemoteConnections& remote) {
  auto profiles = remote.profiles.lock();
  if (!profiles) return fail(kStateUnavailableSentence);
  // Returns a copy made under the lock, so callers can use it after the lock is released.
  return **profiles;
}

Status remember_profile(RemoteConnections& remote, const Profile& profile,
                        const std::function<Status()>& register_step) {
  // Held to the end of the function, through the file write and register_step, so two connects
  // cannot each build a list from the same old one and lose an entry.
  auto profiles = remote.profiles.lock();
  if (!profiles) return fail(kStateUnavailableSentence);
  const auto id = profile_id(profile);
  std::vector<Profile> next;
  next.reserve(std::min((*profiles)->size() + 1, kMaxSavedProfiles));
  // The newest profile goes first and an older entry with the same id is dropped: saving B into A,
  // B, C gives B, A, C. With room for three, saving D gives D, A, B and the oldest falls off.
  next.push_back(profile);
  for (const auto& saved : **profiles) {
    if (next.size() == kMaxSavedProfiles) break;
    if (profile_id(saved) != id) next.push_back(saved);
  }
  // The file comes first: if it cannot be written, the list in memory stays as it was and
  // register_step does not run. A failing register_step is returned to the caller, but the profile
  // stays saved.
  if (auto s = replace_profiles_file(remote.profiles_path, next); !s) return s;
  **profiles = std::move(next);
  return register_step ? register_step() : Status{};
}

}  // namespace cvw::remote

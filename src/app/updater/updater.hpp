#pragma once
// Our updater: a signed release description fetched over HTTPS, a semantic-version check, the
// package downloaded with progress, its minisign signature checked against the configured key,
// and the running executable replaced atomically.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/poisonable_mutex.hpp"
#include "util/result.hpp"

namespace cvw::update {

inline constexpr const char* kNoUpdateReady = "No update is ready to install.";
inline constexpr const char* kNoUpdateSource =
    "This build of Corvelle Works SQL has no update source, so it cannot check for updates.";

// The uname(2) machine name of a build's target processor as CMake names it ("AMD64",
// "arm64", ...); a name the table does not know is taken as it is, in lower case.
std::string uname_machine(std::string_view target_processor);
// The machine name of the processor this executable was built for.
std::string build_arch();

inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;

struct UpdaterSettings {
  std::string endpoint;    // "https://.../sql/linux-{{arch}}-latest.json"; empty: no update source
  std::string public_key;  // base64 text of a minisign public-key file
  std::string current_version;
  std::filesystem::path executable;  // the file an installation replaces
  std::string arch = build_arch();
  std::string platform_key = "linux-" + build_arch();
  std::string ca_file;  // tests only: trust this CA instead of the system store
  // A transfer is bounded by its connect and by a stall (no byte for stall_seconds), not by
  // its length: a large package on a slow line still arrives. Tests shorten them.
  long connect_timeout_seconds = 15;
  long stall_seconds = 30;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
};

// The build's settings: endpoint and key from the build, the running executable.
UpdaterSettings default_updater_settings(std::string current_version);

struct AvailableUpdate {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 text of a minisign signature file
};

// <0, 0, >0 as a is older, equal or newer than b (semantic versions; a leading "v" is allowed).
// std::nullopt when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Checks a minisign signature (legacy Ed25519 or prehashed BLAKE2b-512) and its trusted comment.
// Both key and signature are given as the text of their files.
Status verify_minisign(std::string_view public_key_file, std::string_view signature_file,
                       std::string_view data);
// The same over the bytes of a file, read in pieces (a legacy signature maps the file).
Status verify_minisign_file(std::string_view public_key_file, std::string_view signature_file,
                            const std::filesystem::path& file);

// Fetches the release description; std::nullopt when it is not newer than the running version.
Result<std::optional<AvailableUpdate>> check_release(const UpdaterSettings& settings);

// chunk length, declared total (std::nullopt when the server declared none)
using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

// Downloads the package into a temporary file beside the executable as it arrives, checks the
// signature over that file, then renames it over the running executable.
Status download_and_install(const UpdaterSettings& settings, const AvailableUpdate& update,
                            const ChunkCallback& on_chunk);

// --- the two commands' bodies ---

using PendingUpdate = util::Guarded<std::optional<AvailableUpdate>>;

// {"version":..,"current_version":..,"notes":..|null}
std::string update_info_json(const AvailableUpdate& update);
// {"downloaded":n,"total":n|null}
std::string update_progress_json(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// The UpdateInfo text, or std::nullopt when no newer release exists.
Result<std::optional<std::string>> check_for_update(const UpdaterSettings& settings, PendingUpdate& pending);

// Takes the pending update, installs it reporting progress, then asks for a restart.
Status install_update(const UpdaterSettings& settings, PendingUpdate& pending,
                      const std::function<void(const std::string& progress_json)>& emit_progress,
                      const std::function<void()>& restart);

}  // namespace cvw::update

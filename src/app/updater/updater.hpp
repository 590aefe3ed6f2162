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

struct UpdaterSettings {
  std::string endpoint;    // "https://.../sql/linux-{{arch}}-latest.json"; empty: no update source
  std::string public_key;  // base64 text of a minisign public-key file
  std::string current_version;
  std::filesystem::path executable;  // the file an installation replaces
  std::string arch = "x86_64";
  std::string platform_key = "linux-x86_64";
  std::string ca_file;  // tests only: trust this CA instead of the system store
  long timeout_seconds = 120;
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

// Fetches the release description; std::nullopt when it is not newer than the running version.
Result<std::optional<AvailableUpdate>> check_release(const UpdaterSettings& settings);

// chunk length, declared total (std::nullopt when the server declared none)
using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

// Downloads, verifies and puts the new executable in place of the running one.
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

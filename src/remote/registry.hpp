#pragma once
// The shared object of the remote side: the saved profiles and the open connections by source
// id. Lock order: profiles, then connections, then one connection's state. State locks are only
// ever tried here, so the main thread never waits for a running remote statement.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/workspace.hpp"
#include "remote/link.hpp"
#include "remote/profile.hpp"
#include "remote/tunnel.hpp"
#include "util/poisonable_mutex.hpp"
#include "util/result.hpp"

namespace cvw::remote {

inline constexpr const char* kStateUnavailableSentence = "Connection state is unavailable. Restart the app.";
inline constexpr const char* kReconnectSentence = "Reconnect this database using Connect database.";
inline constexpr std::size_t kMaxSavedProfiles = 40;

// Everything a running operation changes; guarded by the connection's state lock.
struct ConnectionState {
  std::unique_ptr<RemoteLink> link;  // null once shut down
  std::optional<OwnedTunnel> tunnel;
  std::optional<ServerCanceller> canceller;
  std::uint64_t revision = 0;
  bool writable = false;
  bool transaction_open = false;
  bool needs_rollback = false;
};

// One open remote source, shared by the map and every operation that looked it up. The link,
// the canceller and its password copy go when the last holder lets go.
struct RemoteConnection {
  RemoteConnection(Profile profile, std::string session, ConnectionState state)
      : profile(std::move(profile)), session(std::move(session)), state(std::move(state)) {}

  const Profile profile;
  const std::string session;
  util::Guarded<ConnectionState> state;
  // Outside the state lock, so a cancel never waits for the run it is meant to stop.
  std::atomic<bool> cancel_requested{false};
};

using ConnectionMap = std::unordered_map<std::string, std::shared_ptr<RemoteConnection>>;

struct RemoteConnections {
  explicit RemoteConnections(std::filesystem::path profiles_path, std::vector<Profile> saved = {})
      : profiles_path(std::move(profiles_path)), profiles(std::move(saved)) {}

  const std::filesystem::path profiles_path;
  util::Guarded<ConnectionMap> connections;
  util::Guarded<std::vector<Profile>> profiles;  // newest first
  // Raised once when the application ends; a connect still waiting gives up at its next look.
  std::atomic<bool> ending{false};
};

// --- saved profiles ---

// Reads "connections.json" in data_dir; an absent file is an empty list and creates nothing.
Result<std::shared_ptr<RemoteConnections>> load_connection_profiles(const std::filesystem::path& data_dir);
Result<std::vector<Profile>> list_connection_profiles(RemoteConnections& remote);
// Puts profile first (dropping entries with its id, keeping 40), replaces the file, and runs
// register_step while the profiles lock is still held. A failed save changes nothing.
Status remember_profile(RemoteConnections& remote, const Profile& profile,
                        const std::function<Status()>& register_step);

// --- open connections ---

Result<std::shared_ptr<RemoteConnection>> find_remote_connection(RemoteConnections& remote, std::string_view id);
// Removes the entry; the link itself closes when the last holder releases the connection.
Status disconnect_remote(RemoteConnections& remote, std::string_view id);
Result<engine::SourceRecord> set_remote_writable(RemoteConnections& remote, std::string_view id, bool writable);
// Records of every connection whose link is open, in map order.
Result<std::vector<engine::SourceRecord>> list_remote_sources(RemoteConnections& remote);
Status check_remote_quit(RemoteConnections& remote);
// The ids, sorted, of the open connections inside a transaction; a busy one is left out.
Result<std::vector<std::string>> list_remote_transactions(RemoteConnections& remote);
// The caller holds the state lock.
engine::SourceRecord remote_source_record(const RemoteConnection& connection, const ConnectionState& state);

// "{kind}://{host}:{port}/{database}", and " (SSH)" for a tunnelled profile.
std::string connection_label(const Profile& profile);

}  // namespace cvw::remote

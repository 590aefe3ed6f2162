/*
 * Looks up, changes, lists and removes the open remote connections kept in the shared map.
 * Operations on one id go through find_remote_connection, which gives back a shared pointer and
 * lets the map lock go before the connection's state is tried. The functions that walk the map
 * keep its lock for the whole walk and try the states one by one. A failure comes back as a
 * sentence for the user, and a state lock that cannot be had at once is answered the same way
 * instead of being waited for.
 */
#include "remote/registry.hpp"

#include <algorithm>
#include <utility>

namespace cvw::remote {

std::string connection_label(const Profile& p) {
  std::string label = p.kind + "://" + p.host + ":" + std::to_string(p.port) + "/" + p.database;
  if (p.ssh) label += " (SSH)";
  return label;
}

// Profile and session are const and need no lock; writable and revision are read from the state,
// so they belong together only under its lock.
engine::SourceRecord remote_source_record(const RemoteConnection& connection, const ConnectionState& state) {
  engine::SourceRecord record;
  record.id = profile_id(connection.profile);
  record.name = connection.profile.name;
  record.path = connection_label(connection.profile);
  record.kind = connection.profile.kind;
  record.writable = state.writable;
  record.mcp_schema = false;  // remote sources are never offered to AI applications
  record.mcp_rows = false;
  record.revision = state.revision;
  record.session = connection.session;
  return record;
}

Result<std::shared_ptr<RemoteConnection>> find_remote_connection(RemoteConnections& remote, std::string_view id) {
  auto map = remote.connections.lock();
  if (!map) return fail(kStateUnavailableSentence);
  const auto it = (*map)->find(std::string(id));
  // An unknown id and one already disconnected look the same here: both ask the user to reconnect.
  if (it == (*map)->end()) return fail(kReconnectSentence);
  return it->second;
}

Status disconnect_remote(RemoteConnections& remote, std::string_view id) {
  auto connection = find_remote_connection(remote, id);
  if (!connection) return fail(connection.error());
  {
    // This lock ends with its block, before the map is locked below. Holding both here would take
    // them in the reverse of the documented order and could deadlock against a walk of the map.
    auto state = (*connection)->state.try_lock();
    if (!state) return fail("Finish or cancel the remote query before disconnecting.");
    if ((*state)->transaction_open) return fail("Commit or roll back before disconnecting.");
  }
  {
    auto map = remote.connections.lock();
    if (!map) return fail(kStateUnavailableSentence);
    (*map)->erase(std::string(id));
  }
  // When this was the last holder the link closes here, outside every lock.
  return {};
}

Result<engine::SourceRecord> set_remote_writable(RemoteConnections& remote, std::string_view id, bool writable) {
  auto connection = find_remote_connection(remote, id);
  if (!connection) return fail(connection.error());
  auto state = (*connection)->state.try_lock();
  if (!state) return fail("The connection is busy.");
  if ((*state)->transaction_open) return fail("Finish the transaction before changing write access.");
  if (!(*state)->link) return fail("Connection closed. Reconnect before changing write access.");
  (*state)->writable = writable;
  // Raised even when the value stays the same: setting true, true, false from revision 0 ends at
  // 3.
  ++(*state)->revision;
  return remote_source_record(**connection, **state);
}

Result<std::vector<engine::SourceRecord>> list_remote_sources(RemoteConnections& remote) {
  auto map = remote.connections.lock();
  if (!map) return fail(kStateUnavailableSentence);
  std::vector<engine::SourceRecord> records;
  for (const auto& [id, connection] : **map) {
    auto state = connection->state.try_lock();
    // One busy connection refuses the whole list, so a caller never mistakes a partial list for a
    // full one.
    if (!state) return fail("A connection is busy.");
    // A connection that was shut down stays in the map until it is disconnected, so it has to be
    // skipped here.
    if (!(*state)->link) continue;
    records.push_back(remote_source_record(*connection, **state));
  }
  return records;
}

Status check_remote_quit(RemoteConnections& remote) {
  auto map = remote.connections.lock();
  if (!map) return fail(kStateUnavailableSentence);
  for (const auto& [id, connection] : **map) {
    auto state = connection->state.try_lock();
    if (!state) return fail("Finish or cancel remote database work before quitting.");
    if ((*state)->transaction_open) return fail("Commit or roll back remote transactions before quitting.");
  }
  return {};
}

Result<std::vector<std::string>> list_remote_transactions(RemoteConnections& remote) {
  auto map = remote.connections.lock();
  if (!map) return fail(kStateUnavailableSentence);
  std::vector<std::string> ids;
  for (const auto& [id, connection] : **map) {
    auto state = connection->state.try_lock();
    // A transaction flag left on a connection without a link does not count.
    if (state && (*state)->link && (*state)->transaction_open) ids.push_back(id);
  }
  // The map has no defined order; sorting makes the answer repeatable.
  std::ranges::sort(ids);
  return ids;
}

}  // namespace cvw::remote

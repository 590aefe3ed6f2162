/*
 * Ends the application in one pass and keeps the count of running work that the pass waits on.
 * Cancelling comes before waiting: flags and interrupts are raised first, then wait_idle sleeps
 * until the last Scope is gone or the limit passes, and then connections are closed. The wait and
 * the closes share a single deadline, so time spent waiting is taken from the time left for busy
 * locks. Trouble along the way goes to standard error and the sequence carries on.
 */
#include "app/shutdown.hpp"

#include <iostream>
#include <thread>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "engine/source_ops.hpp"
#include "remote/remote_limits.hpp"
#include "util/files.hpp"

namespace cvw::app {
namespace {

using Clock = std::chrono::steady_clock;

void stop_mcp_server(App& app) {
  if (!app.server) return;
  if (auto stopped = app.server->set_enabled(false); !stopped) {
    std::cerr << "Could not stop the AI-app connection: " << stopped.error() << "\n";
  }
}

// Copies the shared pointers so the registry lock is released before a source is touched. If that
// lock cannot be had the list is empty and the caller's loop does nothing.
std::vector<std::shared_ptr<engine::LocalSource>> local_sources(engine::Workspace& workspace) {
  std::vector<std::shared_ptr<engine::LocalSource>> out;
  auto sources = workspace.sources.lock();
  if (!sources) return out;
  for (const auto& [id, source] : **sources) out.push_back(source);
  return out;
}

std::vector<std::shared_ptr<remote::RemoteConnection>> remote_connections(remote::RemoteConnections& remote) {
  std::vector<std::shared_ptr<remote::RemoteConnection>> out;
  auto map = remote.connections.lock();
  if (!map) return out;
  for (const auto& [id, connection] : **map) out.push_back(connection);
  return out;
}

void cancel_running_work(App& app) {
  // Saves and exports fail at their next write and remove their temporary file.
  util::stop_replacement_writes();
  if (app.workspace) {
    app.workspace->mcp_cancel->store(true);
    for (const auto& source : local_sources(*app.workspace)) {
      source->cancel->store(true);
      if (source->sqlite) {
        // The interrupt handle has a lock apart from the connection's, so a statement can be
        // interrupted while its worker still holds the connection.
        if (auto handle = source->sqlite->interrupt.lock(); handle && **handle) (**handle)->interrupt();
      }
    }
  }
  if (app.remote) {
    app.remote->ending.store(true);
    for (const auto& connection : remote_connections(*app.remote)) connection->cancel_requested.store(true);
  }
}

// A state or connection lock that a late worker still holds is tried again until the deadline.
template <class Guarded, class Use>
bool use_when_free(Guarded& guarded, Clock::time_point deadline, Use use) {
  for (;;) {
    if (auto held = guarded.try_lock()) {
      use(**held);
      return true;
    }
    // Checked after the attempt, so a free lock is taken even when the deadline has already
    // passed.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void release_remote_connections(remote::RemoteConnections& remote, Clock::time_point deadline) {
  for (const auto& connection : remote_connections(remote)) {
    const bool released = use_when_free(connection->state, deadline, [](remote::ConnectionState& state) {
      const std::string notes = remote::shutdown_remote_connection(state, false);
      if (!notes.empty()) std::cerr << "A remote connection did not close cleanly:" << notes << "\n";
    });
    if (!released) std::cerr << "A remote connection was still busy when the application ended.\n";
  }
  // Drops the registry's references, including those of connections that stayed busy; another
  // holder of the shared pointer keeps its connection alive.
  if (auto map = remote.connections.lock()) (*map)->clear();
}

// The interrupt raised by the cancel above stays raised on an idle connection and would stop the
// checkpoint of the last close; a statement that starts with nothing active clears it.
void close_connection(engine::SqliteConnection& connection) {
  if (connection) (void)sqlite3_exec(connection.get(), "SELECT 1", nullptr, nullptr, nullptr);
  connection.close();
}

void close_sqlite_connections(engine::Workspace& workspace, Clock::time_point deadline) {
  for (const auto& source : local_sources(workspace)) {
    if (!source->sqlite) continue;
    if (!use_when_free(source->sqlite->connection, deadline, close_connection)) {
      std::cerr << "A database was still busy when the application ended: " << source->path.string() << "\n";
    }
  }
  if (auto sources = workspace.sources.lock()) (*sources)->clear();
}

}  // namespace

RunningWork::Scope::Scope(RunningWork& work) : work_(work) {
  std::lock_guard lock(work_.mutex_);
  ++work_.count_;
}

RunningWork::Scope::~Scope() {
  std::lock_guard lock(work_.mutex_);
  if (--work_.count_ == 0) work_.idle_.notify_all();
}

std::size_t RunningWork::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool RunningWork::wait_idle(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so with nothing running this returns true at once.
  return idle_.wait_for(lock, bound, [this] { return count_ == 0; });
}

bool shut_down(App& app, const ShutdownLimits& limits) {
  bool idle = true;
  // A caller that arrives during the first run blocks here until that run is over; its own idle
  // stays true.
  std::call_once(app.ended, [&] {
    stop_mcp_server(app);
    cancel_running_work(app);
    // Taken before the wait: with 5000 ms, work that ends after 2000 ms leaves 3000 ms for busy
    // connections, and work that uses up the limit leaves each one a single attempt.
    const auto deadline = Clock::now() + limits.workers;
    idle = app.work->wait_idle(limits.workers);
    if (app.remote) release_remote_connections(*app.remote, deadline);
    if (app.workspace) close_sqlite_connections(*app.workspace, deadline);
  });
  return idle;
}

}  // namespace cvw::app

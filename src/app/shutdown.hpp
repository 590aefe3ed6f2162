#pragma once
// The one orderly end of the desktop application, whichever way it ends (an approved quit, the
// File menu's Quit, a signal, an update handed over), and the running work it waits for.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace cvw::app {

class App;

// The long commands that are running (saves, exports, imports, previews, runs): sql_quit refuses
// while any is, and the end of the application waits for them.
class RunningWork {
 public:
  class Scope {
   public:
    explicit Scope(RunningWork& work);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    RunningWork& work_;
  };

  // Counts the caller as running until the scope ends.
  [[nodiscard]] Scope enter() { return Scope(*this); }
  std::size_t count() const;
  // True once nothing runs; false when the bound passed first.
  bool wait_idle(std::chrono::milliseconds bound) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::size_t count_ = 0;
};

struct ShutdownLimits {
  // How long running work may take to end once it was asked to cancel.
  std::chrono::milliseconds workers{5000};
};

// In this order: stops the MCP server, asks running work to cancel (imports roll back, saves and
// exports remove their temporary file), waits for it within the limit, shuts every remote
// connection down within its close limit (tunnels stopped and their folders removed), and closes
// every SQLite connection (the last close of a WAL database checkpoints it). True when no work
// was still running at the end. Runs once; later calls do nothing and answer true.
bool shut_down(App& app, const ShutdownLimits& limits = {});

}  // namespace cvw::app

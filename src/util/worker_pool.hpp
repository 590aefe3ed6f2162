#pragma once
// A pool of threads for blocking work (dialogs that wait for the user, file and database work).
// It grows when every worker is busy, so a long job never holds back a short one, and idle
// workers leave after a while. Jobs are never queued behind each other beyond the worker limit.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/result.hpp"

namespace cvw::util {

class WorkerPool {
 public:
  struct Options {
    std::size_t max_workers = 256;
    std::chrono::milliseconds keep_alive{10000};
  };

  // How a job ended: finished, or stopped by an escaping exception (its description).
  struct Completion {
    bool finished = true;
    std::string cause;
  };

  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options options);
  // Stops taking work, lets the queued and running jobs finish, and joins every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on a worker. done, when given, runs on that worker afterwards with the outcome, so a
  // caller can answer even when the job failed. Fails only while the pool shuts down or when no
  // thread can be started and none is free.
  Status spawn(std::function<void()> job, std::function<void(Completion)> done = {});

  std::size_t worker_count() const;

 private:
  struct Job {
    std::function<void()> work;
    std::function<void(Completion)> done;
  };
  void worker_loop();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // workers that left; joined by the next spawn
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace cvw::util

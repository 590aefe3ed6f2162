#include "util/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

namespace cvw::util {

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  {
    // Workers drain the queue before they leave; joining outside the lock lets them finish.
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

Status WorkerPool::spawn(std::function<void()> job, std::function<void(Completion)> done) {
  std::vector<std::thread> leftovers;
  std::unique_lock lock(mutex_);
  if (stopping_) return fail("The worker pool is shutting down.");
  // Join the workers that left since the last call, so their handles do not pile up.
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      leftovers.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  finished_.clear();
  queue_.push_back(Job{std::move(job), std::move(done)});
  // Every queued job needs a worker of its own: only idle workers beyond the queue may serve it.
  if (idle_ < queue_.size() && workers_ < options_.max_workers) {
    try {
      threads_.emplace_back([this] { worker_loop(); });
      ++workers_;
    } catch (const std::system_error& e) {
      if (workers_ == 0) {
        queue_.pop_back();
        return fail(std::string("Could not start a worker thread: ") + e.what());
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
  for (auto& t : leftovers) t.join();
  return {};
}

void WorkerPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = wake_.wait_for(lock, options_.keep_alive, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke) break;  // idle for too long
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Completion completion;
    try {
      job.work();
    } catch (const std::exception& e) {
      completion = {false, e.what()};
    } catch (...) {
      completion = {false, "the work stopped on an unknown fault"};
    }
    if (job.done) {
      try {
        job.done(std::move(completion));
      } catch (...) {
        // A failing completion must not take the worker down with it.
      }
    }
    job = {};
    lock.lock();
  }
  --workers_;
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

}  // namespace cvw::util

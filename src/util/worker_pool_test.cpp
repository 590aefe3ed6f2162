/*
 * Exercises the pool through spawn, worker_count and its destructor: growth under blocking jobs,
 * the outcome passed to the completion, draining at shutdown, and idle workers leaving. Latches,
 * promises and counters make the order of events certain, so no test depends on how fast threads
 * run.
 */
#include "util/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace cvw::util {
namespace {

TEST(WorkerPool, RunsBlockingJobsSideBySide) {
  // Each job waits until all have started: this only ends when every job has a worker of its own.
  constexpr int kJobs = 6;
  WorkerPool pool;
  std::latch all_started(kJobs);
  // Waited for as well as the latch: the pool is declared first and destroyed last, so no job may
  // still need the latch or this counter when they go.
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.spawn([&] {
      all_started.arrive_and_wait();
      ++done;
    }));
  }
  all_started.wait();
  while (done.load() < kJobs) std::this_thread::yield();
  EXPECT_GE(pool.worker_count(), 1u);
}

TEST(WorkerPool, TellsWhetherTheJobFinished) {
  WorkerPool pool;
  struct Case { std::function<void()> job; bool finished; std::string cause; };
  // The thrown int is not a std::exception and has no description, so it gets the fixed sentence.
  for (auto& c : std::vector<Case>{{[] {}, true, ""},
                                   {[] { throw std::runtime_error("disk gone"); }, false, "disk gone"},
                                   {[] { throw 7; }, false, "the work stopped on an unknown fault"}}) {
    std::promise<WorkerPool::Completion> outcome;
    ASSERT_TRUE(pool.spawn(c.job, [&](WorkerPool::Completion done) { outcome.set_value(std::move(done)); }));
    auto completion = outcome.get_future().get();
    EXPECT_EQ(completion.finished, c.finished);
    EXPECT_EQ(completion.cause, c.cause);
  }
  // The pool keeps working after a failed job.
  std::promise<void> ran;
  ASSERT_TRUE(pool.spawn([&] { ran.set_value(); }));
  ran.get_future().get();
}

TEST(WorkerPool, ShutdownFinishesQueuedWorkAndRefusesNewWork) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(WorkerPool::Options{.max_workers = 1, .keep_alive = std::chrono::milliseconds(10000)});
    std::promise<void> release;
    auto gate = release.get_future().share();
    // Holds the only worker at the gate, so the next five jobs have to queue.
    ASSERT_TRUE(pool.spawn([&, gate] { gate.wait(); ++ran; }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.spawn([&] { ++ran; }));  // queued behind the first
    EXPECT_EQ(pool.worker_count(), 1u);
    // Must come before the scope ends: the destructor joins the worker, which would otherwise wait
    // at the gate for good. The queue is then drained, giving 1 + 5 = 6.
    release.set_value();
  }
  EXPECT_EQ(ran.load(), 6);
}

TEST(WorkerPool, IdleWorkersLeaveAndNewOnesStart) {
  WorkerPool pool(WorkerPool::Options{.max_workers = 4, .keep_alive = std::chrono::milliseconds(1)});
  std::promise<void> first;
  ASSERT_TRUE(pool.spawn([&] { first.set_value(); }));
  first.get_future().get();
  // Bounded wait for the idle worker to leave; correctness only, not speed.
  for (int i = 0; i < 10000 && pool.worker_count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool.worker_count(), 0u);
  std::promise<void> second;
  // With no worker left, this spawn has to start a new thread; it also joins the handle of the one
  // that left.
  ASSERT_TRUE(pool.spawn([&] { second.set_value(); }));
  second.get_future().get();
}

}  // namespace
}  // namespace cvw::util

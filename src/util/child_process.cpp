/*
 * Runs programs as child processes from a single forking thread. spawn_tied_child queues a task on
 * the Spawner and blocks on its future while that thread finds the program, forks and waits for
 * news of the exec. The child sets its death signal, signal mask, process group and descriptors,
 * then execs, and a close-on-exec pipe carries an errno back if the exec fails. A child whose pid
 * is returned is not waited for here, so reaping it falls to the caller.
 */
#include "util/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "util/files.hpp"

extern char** environ;

namespace cvw::util {
namespace {

// The first executable match in PATH order, or an empty string when there is none. It runs before
// the fork because getenv and string building are not async-signal-safe.
std::string find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current directory: ":/bin" tries "./name" first.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// Only async-signal-safe calls between fork and exec: the parent may have other threads.
[[noreturn]] void run_child(const ChildSpec& spec, const char* path, char* const* argv, pid_t parent, int report) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent went before the request took effect
  // The signal mask survives exec, so without this the program would inherit whatever the forking
  // thread had blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (spec.own_process_group) ::setpgid(0, 0);
  const int fds[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] < 0) continue;
    // dup2 onto the same number changes nothing and would leave close-on-exec set, so the flag is
    // cleared by hand.
    if (fds[target] == target) ::fcntl(target, F_SETFD, 0);
    else if (::dup2(fds[target], target) < 0) break;
  }
  ::execve(path, argv, environ);
  const int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

Result<pid_t> fork_and_exec(const ChildSpec& spec) {
  const std::string path = find_program(spec.program);
  if (path.empty()) return fail(os_error_text(ENOENT));
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  // These pointers lead into args, which must stay unchanged until the child has called execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd report_read(report[0]), report_write(report[1]);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return fail(os_error_text(errno));
  if (child == 0) run_child(spec, path.c_str(), argv.data(), parent, report_write.get());
  // While the parent held its own write end, the read below would never see end of file after a
  // successful exec.
  report_write.reset();
  // Nothing to read once exec closed the pipe; an errno when exec failed.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    // The failed child is already exiting, and reaping it here leaves no zombie.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(err));
  }
  return child;
}

// The one forking thread; never destroyed, so it outlives every static object that might spawn.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  Result<pid_t> spawn(const ChildSpec& spec) {
    // Capturing spec by reference works because outcome.get() keeps the caller, and so the spec,
    // in place until the task has run.
    std::packaged_task<Result<pid_t>()> task([&spec] { return fork_and_exec(spec); });
    auto outcome = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return outcome.get();
  }

 private:
  Spawner() { std::thread([this] { loop(); }).detach(); }
  [[noreturn]] void loop() {
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty(); });
      auto task = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked before the task runs, so other callers can queue while a fork is under way.
      lock.unlock();
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result<pid_t>()>> queue_;
};

}  // namespace

Result<pid_t> spawn_tied_child(const ChildSpec& spec) { return Spawner::instance().spawn(spec); }

}  // namespace cvw::util

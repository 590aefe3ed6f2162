#pragma once
// Child processes that end with this process, even when it is killed: each child asks the kernel
// for SIGKILL when its parent goes (PR_SET_PDEATHSIG) before it runs the program. The kernel
// sends that signal when the thread that forked ends, so every fork happens on one thread that
// lives as long as the process.
#include <sys/types.h>

#include <string>
#include <vector>

#include "util/result.hpp"

namespace cvw::util {

struct ChildSpec {
  std::string program;             // searched in PATH when it holds no '/'
  std::vector<std::string> argv;   // argv[0] included
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // the child's 0, 1 and 2; -1 keeps ours
  bool own_process_group = false;  // so a terminal's Ctrl+C does not reach the child
};

// The child's pid once it runs the program; the failure of the fork or of exec as the
// system's text ("No such file or directory (os error 2)").
Result<pid_t> spawn_tied_child(const ChildSpec& spec);

}  // namespace cvw::util

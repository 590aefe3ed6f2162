// Test stand-in for the executable. With arguments it runs the stdio bridge:
//   cvw_mcp_bridge_probe PORT DEADLINE_MS RETRY_MS [END_WAIT_MS]
// Without arguments it is "the desktop application" the bridge starts: it appends one line
// describing how it was started to the file named by CVW_PROBE_LAUNCH_LOG and ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "mcp/bridge.hpp"
#include "util/files.hpp"

namespace {

bool on_dev_null(int fd) {
  struct stat handle {}, null {};
  return fstat(fd, &handle) == 0 && stat("/dev/null", &null) == 0 && handle.st_rdev == null.st_rdev &&
         S_ISCHR(handle.st_mode);
}

int record_launch() {
  const char* log = std::getenv("CVW_PROBE_LAUNCH_LOG");
  if (!log) return 0;
  std::string line = "launched";
  line += on_dev_null(0) && on_dev_null(1) && on_dev_null(2) ? " handles=devnull" : " handles=inherited";
  line += getsid(0) == getpid() ? " session=new" : " session=inherited";
  line += "\n";
  cvw::util::UniqueFd fd(open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd) (void)cvw::util::write_all(fd.get(), line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return record_launch();
  if (argc != 4 && argc != 5) return 2;
  cvw::mcp::BridgeConfig config;
  config.port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  config.deadline = std::chrono::milliseconds(std::stoi(argv[2]));
  config.retry_pause = std::chrono::milliseconds(std::stoi(argv[3]));
  if (argc == 5) config.end_wait = std::chrono::milliseconds(std::stoi(argv[4]));
  signal(SIGPIPE, SIG_IGN);
  cvw::mcp::run_mcp_bridge(0, 1, config);
  return 0;
}

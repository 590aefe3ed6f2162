#include "remote/link.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "remote/fake_link.hpp"
#include "remote/registry.hpp"
#include "remote/test_support.hpp"

extern char** environ;

namespace cvw::remote {
namespace {

TEST(Watch, LooksAtTheCancelFlagFirst) {
  std::atomic<bool> cancel{false};
  const auto past = Watch::Clock::now() - std::chrono::seconds(1);
  EXPECT_EQ((Watch{}.stop()), Stop::none);
  EXPECT_EQ((Watch{past, &cancel}.stop()), Stop::timed_out);
  EXPECT_EQ((Watch{past, &cancel}.poll_timeout_ms()), 0);
  EXPECT_EQ((Watch{}.poll_timeout_ms()), 50);
  cancel = true;
  EXPECT_EQ((Watch{past, &cancel}.stop()), Stop::cancelled);

  // A call that is still waiting gives up with the reason, not with a client error.
  auto server = std::make_shared<FakeServer>();
  server->reply("SELECT pg_sleep(200)", FakeReply{.hang = true});
  FakeLink link(RemoteKind::postgres, server);
  auto run = link.execute("SELECT pg_sleep(200)", Watch{Watch::Clock::time_point::max(), &cancel});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().stop, Stop::cancelled);
  EXPECT_EQ(server->log(), (std::vector<std::string>{"execute SELECT pg_sleep(200)"}));
}

TEST(OwnedTunnel, ReleasingStopsAndReapsTheChildAndRemovesItsFolder) {
  testing::TempDir dir;
  const auto socket_dir = dir.path() / "tunnel";
  std::filesystem::create_directory(socket_dir);
  std::ofstream(socket_dir / "socket") << "x";

  pid_t pid = -1;
  const char* argv[] = {"sleep", "600", nullptr};
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<util::UniqueFd> pipes;
  pipes.emplace_back(fds[0]);
  pipes.emplace_back(fds[1]);

  ConnectionState state;
  state.tunnel.emplace(pid, std::move(pipes), socket_dir, socket_dir / "socket");
  OwnedTunnel moved = std::move(*state.tunnel);
  state.tunnel.reset();  // the moved-from shell owns nothing
  EXPECT_TRUE(std::filesystem::exists(socket_dir));
  EXPECT_EQ(moved.socket_path(), socket_dir / "socket");
  { OwnedTunnel released = std::move(moved); }

  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(std::filesystem::exists(socket_dir));
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

}  // namespace
}  // namespace cvw::remote

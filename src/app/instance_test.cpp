// One instance per data folder, on real folders: the lock, the request to raise the window, and
// the sentences of a folder that cannot be used.
#include "app/instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/files.hpp"

#include "engine/test_support.hpp"

namespace cvw::app {
namespace {

using engine::testing::said_by_unprivileged_child;
using engine::testing::TempDir;
using engine::testing::write_text;

// flock ties a lock to the open file description, so a second open of the lock file is refused
// even inside one process. That lets this single test play both the running instance and the later
// starts.
TEST(DataFolderInstance, ALaterStartOnTheSameFolderRaisesTheFirstAndOpensNothing) {
  TempDir dir;
  const auto folder = dir / "data";
  auto first = claim_data_folder(folder);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error());
  std::atomic<int> raised{0};
  ASSERT_TRUE((*first)->listen([&] { ++raised; }));

  // The second round shows that the serving thread goes back to polling after a request instead of
  // answering just one.
  for (int start = 1; start <= 2; ++start) {
    auto later = claim_data_folder(folder);
    ASSERT_TRUE(later) << later.error();
    // Success with a null pointer means the holder was asked; a failure would mean it could not be
    // reached.
    EXPECT_EQ(*later, nullptr) << "a second instance on one folder";
    // The claim returns as soon as its request is sent, while the callback runs on the first
    // instance's own thread. The count may therefore lag, and the loop gives it 5000 waits of 1 ms
    // before the check below decides.
    for (int i = 0; i < 5000 && raised < start; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(raised, start);
  }

  // Another folder is another instance.
  auto other = claim_data_folder(dir / "other");
  ASSERT_TRUE(other && *other);

  // Once the first has ended, the folder is free again, its socket left behind or not.
  first->reset();
  // The destructor joins the serving thread and unlinks the socket before reset returns, so no
  // wait is needed here.
  EXPECT_FALSE(std::filesystem::exists(folder / kInstanceSocketFile));
  auto next = claim_data_folder(folder);
  ASSERT_TRUE(next && *next);
  EXPECT_TRUE((*next)->listen([] {}));
}

// Holds the folder's lock the way another process would, without the listening instance.
util::UniqueFd hold_lock(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  util::UniqueFd lock(::open((folder / kInstanceLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // The lock lasts as long as the returned descriptor is open, so the caller must keep it. An
  // empty one reports that the file could not be opened or locked.
  if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return util::UniqueFd();
  return lock;
}

// A hung instance: it listens but never accepts, and its backlog is already full.
std::vector<util::UniqueFd> hung_listener(const std::filesystem::path& path) {
  std::vector<util::UniqueFd> fds;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the last byte is never written, so the copied path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  fds.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(fds[0].get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fds[0].get(), 0) != 0) {
    return {};
  }
  for (;;) {
    // Non-blocking, so the connect that finds the queue full fails at once and ends the loop
    // instead of waiting for an accept.
    util::UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) break;
    // The connected peers are handed to the caller too.
    fds.push_back(std::move(peer));
  }
  return fds;
}

TEST(DataFolderInstance, AHolderThatCannotBeReachedIsNamedAndNothingWaitsForIt) {
  struct Case {
    const char* name;
    std::string folder_name;
    bool hung;
  };
  // The 120-character name exceeds the socket limit whatever the temporary folder is called, so
  // that case fails without a connection attempt. The other two are retried every 50 ms until the
  // five-second limit, which makes this test take about ten seconds.
  const std::vector<Case> cases = {
      {"no socket (another machine on a shared home folder)", "data", false},
      {"a socket path over the 107 bytes of a Unix socket", std::string(120, 'x'), false},
      {"a hung instance whose backlog is full", "data", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto folder = dir / c.folder_name;
    auto lock = hold_lock(folder);
    ASSERT_TRUE(lock);
    // Declared outside the if so that the listener stays open while the claim below is made.
    std::vector<util::UniqueFd> hung;
    if (c.hung) {
      hung = hung_listener(folder / kInstanceSocketFile);
      ASSERT_FALSE(hung.empty());
    }
    // Also the hung one: a blocking connect would never return.
    auto later = claim_data_folder(folder);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "Another instance of Corvelle Works SQL holds the data folder " + folder.string() +
                                 ", and it cannot be reached.");
  }
}

TEST(DataFolderInstance, AFolderThatCannotBeMadeIsNamed) {
  TempDir dir;
  // A regular file in the folder's place makes create_directories fail, before any lock file is
  // opened.
  write_text(dir / "data", "a file where the folder should be");
  auto claimed = claim_data_folder(dir / "data");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(),
            "The data folder " + (dir / "data").string() + " could not be created: Not a directory (os error 20)");
}

TEST(DataFolderInstance, AFolderThatCannotBeWrittenIsNamed) {
  TempDir dir;
  const auto folder = dir / "data";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  // claim_data_folder itself sets the folder's mode to 0700, which would undo the 0555 above for
  // the folder's owner, and root ignores the mode anyway. The claim is therefore made through the
  // child, which hands back its outcome as text.
  const std::string said = said_by_unprivileged_child([&] {
    auto claimed = claim_data_folder(folder);
    return claimed ? std::string("claimed") : claimed.error();
  });
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(said, "The data folder " + folder.string() + " cannot be written: Permission denied (os error 13) at path \"" +
                      (folder / kInstanceLockFile).string() + "\"");
}

}  // namespace
}  // namespace cvw::app

// One instance per data folder, on real folders: the lock, the request to raise the window, and
// the sentences of a folder that cannot be used.
#include "app/instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/test_support.hpp"

namespace cvw::app {
namespace {

using engine::testing::said_by_unprivileged_child;
using engine::testing::TempDir;
using engine::testing::write_text;

TEST(DataFolderInstance, ALaterStartOnTheSameFolderRaisesTheFirstAndOpensNothing) {
  TempDir dir;
  const auto folder = dir / "data";
  auto first = claim_data_folder(folder);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error());
  std::atomic<int> raised{0};
  ASSERT_TRUE((*first)->listen([&] { ++raised; }));

  for (int start = 1; start <= 2; ++start) {
    auto later = claim_data_folder(folder);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*later, nullptr) << "a second instance on one folder";
    for (int i = 0; i < 5000 && raised < start; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(raised, start);
  }

  // Another folder is another instance.
  auto other = claim_data_folder(dir / "other");
  ASSERT_TRUE(other && *other);

  // Once the first has ended, the folder is free again, its socket left behind or not.
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(folder / kInstanceSocketFile));
  auto next = claim_data_folder(folder);
  ASSERT_TRUE(next && *next);
  EXPECT_TRUE((*next)->listen([] {}));
}

TEST(DataFolderInstance, AFolderThatCannotBeMadeIsNamed) {
  TempDir dir;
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

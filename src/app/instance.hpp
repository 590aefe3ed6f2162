#pragma once
// One running instance per data folder: the instance holds a lock on a file in the folder, and
// a later start on the same folder asks it, over a Unix socket beside the lock, to bring its
// window to the front instead of opening a second workspace on the same files.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "util/files.hpp"
#include "util/result.hpp"

namespace cvw::app {

inline constexpr const char* kInstanceLockFile = "instance.lock";
inline constexpr const char* kInstanceSocketFile = "instance.sock";

class DataFolderInstance {
 public:
  DataFolderInstance(const DataFolderInstance&) = delete;
  DataFolderInstance& operator=(const DataFolderInstance&) = delete;
  // Stops listening, removes the socket and releases the lock.
  ~DataFolderInstance();

  // From now on raise runs, on a thread of its own, each time a later start asks.
  Status listen(std::function<void()> raise);

 private:
  friend Result<std::unique_ptr<DataFolderInstance>> claim_data_folder(const std::filesystem::path& dir);
  DataFolderInstance(std::filesystem::path dir, util::UniqueFd lock);
  void serve();

  std::filesystem::path dir_;
  util::UniqueFd lock_;
  util::UniqueFd listener_;
  util::UniqueFd wake_read_, wake_write_;
  std::function<void()> raise_;
  std::thread thread_;
};

// Creates the data folder when needed and takes its lock. Null when another instance holds it
// and was asked to raise its window; unreachable_instance_sentence when it holds it but cannot
// be asked (no socket, a path too long for one, a hung or distant holder). The other failures
// name the folder or file at fault.
Result<std::unique_ptr<DataFolderInstance>> claim_data_folder(const std::filesystem::path& dir);

std::string unreachable_instance_sentence(const std::filesystem::path& dir);

}  // namespace cvw::app

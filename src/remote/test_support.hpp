#pragma once
// Small helpers shared by this folder's unit tests.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "remote/profile.hpp"
#include "util/crypto.hpp"

namespace cvw::remote::testing {

// A fresh folder under the build's test-tmp (or the system's), removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    const char* root = std::getenv("CVW_TEST_TMP");
    path_ = std::filesystem::path(root ? root : std::filesystem::temp_directory_path().c_str()) /
            ("cvw-remote-" + util::random_uuid());
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Profile sample_profile(std::string name = "Local") {
  Profile p;
  p.name = std::move(name);
  p.kind = "postgres";
  p.host = "db.internal";
  p.port = 5432;
  p.username = "app";
  p.database = "sales";
  p.tls = "verify";
  return p;
}

}  // namespace cvw::remote::testing

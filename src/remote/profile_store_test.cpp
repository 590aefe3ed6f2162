/*
 * Checks how saved connection profiles are read from and written back to connections.json, using
 * real temporary folders and exact comparisons of file bytes and error texts. Loading yields a
 * shared RemoteConnections object, and remember_profile then changes both its in-memory list and
 * the file, so the tests compare the two after a save. The failure tests provoke real
 * operating-system errors and then confirm that the old list, the old file and the folder contents
 * are unchanged. A flag or a nullptr callback stands in for the registration step that normally
 * follows a save.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

#include "remote/registry.hpp"
#include "remote/test_support.hpp"
#include "util/files.hpp"

namespace cvw::remote {
namespace {

using testing::sample_profile;
using testing::TempDir;

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a test goes on to load it.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const std::filesystem::path& path) {
  auto bytes = util::read_file(path);
  // A failed read comes back as its error text in angle brackets, so a comparison of contents
  // fails with the reason in view.
  return bytes ? *bytes : "<" + bytes.error() + ">";
}

// Names in the folder other than connections.json: a failed or finished save leaves none.
std::vector<std::string> strays(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename() != "connections.json") names.push_back(entry.path().filename());
  }
  return names;
}

// Builds n profiles named prefix0 upwards. The name is part of the id, so the entries have
// distinct ids and none displaces another when saved; numbered(45) runs from p0 to p44.
std::vector<Profile> numbered(int n, const std::string& prefix = "p") {
  std::vector<Profile> out;
  for (int i = 0; i < n; ++i) out.push_back(sample_profile(prefix + std::to_string(i)));
  return out;
}

std::vector<std::string> names(const std::vector<Profile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) out.push_back(p.name);
  return out;
}

TEST(LoadProfiles, ReadsTheFileStrictly) {
  const std::string one = profiles_json({sample_profile()});
  struct Case { std::string bytes; std::string result; };
  // A result is the expected number of profiles or, after "fault: ", the reader's error text.
  // Column 78 in the missing-field case is the closing brace of the object, the first point at
  // which the absence of tls is certain.
  const std::vector<Case> cases = {
      {"[]", "0"},
      {" \n[ ]\n ", "0"},
      {one, "1"},
      {"", "fault: EOF while parsing a value at line 1 column 0"},
      {"\xef\xbb\xbf[]", "fault: expected value at line 1 column 1"},
      {"[]\n]", "fault: trailing characters at line 2 column 1"},
      {"[{\"name\":\"a\",\"kind\":\"mysql\",\"host\":\"h\",\"port\":1,\"username\":\"u\",\"database\":\"d\"}]",
       "fault: missing field `tls` at line 1 column 78"},
      {"{}", "fault: invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& [bytes, result] : cases) {
    TempDir dir;
    write_bytes(dir.path() / "connections.json", bytes);
    auto remote = load_connection_profiles(dir.path());
    // The guard returned by lock() is a temporary that lasts until the end of the full expression,
    // so the size is read under the lock.
    std::string got = remote ? std::to_string((*remote)->profiles.lock().value()->size()) : remote.error();
    // A failure names the file, then gives the reader's description.
    const std::string want = result.starts_with("fault: ")
                                 ? "Could not read connection profiles from " + (dir.path() / "connections.json").string() +
                                       ": " + result.substr(7)
                                 : result;
    EXPECT_EQ(got, want) << bytes;
  }
}

TEST(LoadProfiles, AbsentFileIsAnEmptyListAndCreatesNothing) {
  TempDir dir;
  auto remote = load_connection_profiles(dir.path());
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ((*remote)->profiles_path, dir.path() / "connections.json");
  EXPECT_TRUE(list_connection_profiles(**remote)->empty());
  EXPECT_TRUE((*remote)->connections.lock().value()->empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "connections.json"));

  // A folder at the same path exists but cannot be read as a file. It has to give an error,
  // because treating it like an absent file would pass an unreadable list off as an empty one.
  std::filesystem::create_directory(dir.path() / "connections.json");
  EXPECT_EQ(load_connection_profiles(dir.path()).error(), "Could not read connection profiles from " +
                                                             (dir.path() / "connections.json").string() + ": " +
                                                             util::os_error_text(EISDIR));
}

TEST(LoadProfiles, KeepsALongHandWrittenListWhole) {
  TempDir dir;
  auto many = numbered(45);
  // That makes 46 entries, above the limit of 40 and with one id twice. Loading applies neither
  // the limit nor the removal of duplicates; a save does both.
  many.push_back(many.front());  // a repeated id stays too
  write_bytes(dir.path() / "connections.json", profiles_json(many));
  auto remote = load_connection_profiles(dir.path());
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(*list_connection_profiles(**remote), many);
}

class RememberProfile : public ::testing::Test {
 protected:
  std::shared_ptr<RemoteConnections> load() {
    auto remote = load_connection_profiles(dir.path());
    EXPECT_TRUE(remote) << remote.error();
    return *remote;
  }
  std::filesystem::path file() const { return dir.path() / "connections.json"; }
  TempDir dir;
};

TEST_F(RememberProfile, PutsTheProfileFirstOnceAndKeepsForty) {
  auto remote = load();
  const Profile a = sample_profile("a"), b = sample_profile("b");
  // The list goes from a, to b then a, to a then b: the second save of a removes its earlier entry
  // before putting it in front. The nullptr means there is no registration step to run.
  for (const auto& p : {a, b, a}) ASSERT_TRUE(remember_profile(*remote, p, nullptr));
  EXPECT_EQ(names(*list_connection_profiles(*remote)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_bytes(file()), profiles_json({a, b}));
  EXPECT_TRUE(strays(dir.path()).empty());

  // A hand-written list of 45 is cut to 40 by the next save, the newest first.
  auto many = numbered(45);
  write_bytes(file(), profiles_json(many));
  // The object from the first load still holds the old two-entry list in memory, so the rewritten
  // file has to be loaded afresh.
  remote = load();
  ASSERT_TRUE(remember_profile(*remote, a, nullptr));
  std::vector<Profile> expected{a};
  // The new profile takes one of the 40 places, leaving 39 for p0 to p38; p39 to p44 fall off the
  // end.
  expected.insert(expected.end(), many.begin(), many.begin() + 39);
  EXPECT_EQ(*list_connection_profiles(*remote), expected);
  EXPECT_EQ(read_bytes(file()), profiles_json(expected));

  // Saving one already in the full list moves it up without dropping another.
  ASSERT_TRUE(remember_profile(*remote, many[10], nullptr));
  // The order is now p10, a, p0 to p9, p11 to p38. The old p10 entry has to be removed before the
  // list is cut to 40; cutting first would lose p38 needlessly.
  auto listed = *list_connection_profiles(*remote);
  EXPECT_EQ(listed.size(), 40u);
  EXPECT_EQ(listed[0], many[10]);
  EXPECT_EQ(listed[1], a);
  EXPECT_EQ(listed.back(), many[38]);
}

TEST_F(RememberProfile, DropsUnknownKeysAndNeverWritesAPassword) {
  // The password key in this file is an unknown member of a profile, so loading accepts the entry
  // and drops the key.
  write_bytes(file(), R"([{"name":"old","kind":"mysql","host":"h","port":3306,"username":"u","database":"d",)"
                      R"("tls":"disabled","password":"hunter2"}])");
  auto remote = load();
  // Here the password appears twice, once as the request's own member and once inside the profile,
  // where it is ignored like other unknown keys.
  auto request = connect_request_from_value(util::Json::parse(
      R"({"password":"hunter2","profile":{"name":"new","kind":"postgres","host":"h","port":5432,)"
      R"("username":"u","database":"d","tls":"verify","password":"hunter2"}})"));
  ASSERT_TRUE(request) << request.error();
  ASSERT_TRUE(remember_profile(*remote, request->profile, nullptr));
  // A save rewrites the whole list from the decoded profiles, so the old entry loses its password
  // key as well, although only the new profile was being saved.
  const std::string bytes = read_bytes(file());
  EXPECT_EQ(bytes.find("hunter2"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("password"), std::string::npos) << bytes;
  // The old entry comes back in the fixed key order, with the members that were absent now written
  // as null.
  EXPECT_NE(bytes.find(R"("name":"old","kind":"mysql","host":"h","port":3306,"username":"u","database":"d",)"
                       R"("tls":"disabled","caFile":null,"ssh":null})"),
            std::string::npos)
      << bytes;
}

TEST_F(RememberProfile, RegistersWhileHoldingTheProfilesLock) {
  auto remote = load();
  bool profiles_busy = false;
  std::vector<std::string> listed_inside;
  // The callback runs on the thread that holds the lock. Trying a standard mutex again from its
  // owning thread is undefined, hence the second thread; the join makes its result visible before
  // it is read.
  auto status = remember_profile(*remote, sample_profile("a"), [&]() -> Status {
    // Another thread must find the profiles lock taken; the file is already replaced.
    std::thread([&] { profiles_busy = !remote->profiles.try_lock(); }).join();
    listed_inside.push_back(read_bytes(file()));
    return fail("registration refused");
  });
  // The callback's error is passed on unchanged, and it does not undo the save.
  EXPECT_EQ(status.error(), "registration refused");
  EXPECT_TRUE(profiles_busy);
  EXPECT_EQ(listed_inside, (std::vector<std::string>{profiles_json({sample_profile("a")})}));
  // The save had happened: the profile stays saved.
  EXPECT_EQ(names(*list_connection_profiles(*remote)), (std::vector<std::string>{"a"}));
}

TEST_F(RememberProfile, AFailedSaveChangesNothing) {
  auto remote = load();
  ASSERT_TRUE(remember_profile(*remote, sample_profile("a"), nullptr));
  const std::string before = read_bytes(file());
  bool registered = false;
  auto register_step = [&]() -> Status {
    registered = true;
    return {};
  };

  {  // The write fails part-way: the file-size limit stops it after a few bytes.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
    // limit fails with EFBIG instead.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Lowering just the soft limit lets an unprivileged process raise it again afterwards. Sixteen
    // bytes are fewer than a single written profile needs.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto status = remember_profile(*remote, sample_profile("b"), register_step);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(status.error(), util::os_error_text(EFBIG));
  }
  // The new list goes to a temporary file first, so a write that stops half-way leaves the real
  // file as it was, and the partial file is removed.
  EXPECT_EQ(read_bytes(file()), before);
  EXPECT_TRUE(strays(dir.path()).empty());

  {  // The rename fails: the target is a folder now.
    TempDir other;
    std::filesystem::create_directory(other.path() / "connections.json");
    // Built directly, because load_connection_profiles would already refuse a folder at this path
    // and the rename would not be reached.
    RemoteConnections blocked(other.path() / "connections.json");
    auto status = remember_profile(blocked, sample_profile("b"), register_step);
    // A failed rename adds a leading sentence to the system's text, whereas failures to create or
    // write the temporary file return that text alone.
    EXPECT_EQ(status.error(), "Connection profile could not be saved: " + util::os_error_text(EISDIR));
    EXPECT_TRUE(list_connection_profiles(blocked)->empty());
    EXPECT_TRUE(strays(other.path()).empty());
  }

  {  // The temporary file cannot be created: the folder is gone.
    RemoteConnections gone(dir.path() / "missing" / "connections.json");
    EXPECT_EQ(remember_profile(gone, sample_profile("b"), register_step).error(), util::os_error_text(ENOENT));
  }

  // The three failures share this flag, so it shows that registration is not reached unless the
  // file has been replaced.
  EXPECT_FALSE(registered);
  EXPECT_EQ(names(*list_connection_profiles(*remote)), (std::vector<std::string>{"a"}));
}

TEST_F(RememberProfile, APoisonedListRefuses) {
  auto remote = load();
  // After poisoning, lock() reports failure instead of handing out the list, so both calls below
  // have to answer with an error.
  remote->profiles.lock()->poison();
  EXPECT_EQ(list_connection_profiles(*remote).error(), kStateUnavailableSentence);
  EXPECT_EQ(remember_profile(*remote, sample_profile(), nullptr).error(), kStateUnavailableSentence);
  // The refusal comes before anything is written, so no file appears.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace cvw::remote

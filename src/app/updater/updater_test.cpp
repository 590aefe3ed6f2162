/*
 * Exercises the updater end to end against a loopback HTTPS server, using keys and signatures made
 * by the openssl and minisign command-line tools. The suite setup creates a temporary directory,
 * the certificate, two signing keys and the server, which the fixture's tests share. A typical
 * test signs a package, publishes it with a description as server routes, runs check_for_update to
 * fill a PendingUpdate and then install_update to consume it. The outcome is judged by the file
 * "app" in that directory, the messages returned and any temporary files left behind.
 */
#include "app/updater/updater.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace cvw::update {
namespace {

namespace fs = std::filesystem;

// Returns standard output and standard error together and drops the exit status, so a failing tool
// shows up in later assertions rather than here.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// used by the next one.
void write_file(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
std::string read(const fs::path& p) { return *util::read_file(p); }

// The tests fill this by position, as in Route{next, true, 20000}, so the order of the fields
// matters and new ones belong at the end.
struct Route {
  std::string body;
  bool declare_length = true;
  // Content-Length still gives the full size, which is how a smaller value here looks like a
  // broken connection to the client.
  std::size_t send = std::string::npos;  // bytes actually sent (a truncated download)
  int status = 200;
  std::string file;                      // serve this file's bytes instead of body
  std::size_t rate = 0;                  // bytes a second, 0: as fast as it goes
  bool hang = false;                     // after sending, keep the connection open and silent
  // Replaces only the number in the header; send and the body still decide how many bytes go out.
  std::optional<std::size_t> declared;   // a Content-Length other than the true one
};

// A small HTTPS server on loopback serving fixed routes, one connection at a time.
class HttpsServer {
 public:
  HttpsServer(const fs::path& cert, const fs::path& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at 0, so the system picks a free one; getsockname then tells which, and
    // url() builds on it. This lets several test runs share a machine.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // Started last, when the socket already listens and the members that serve() uses are set up.
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set first, so a response in progress ends early. Shutting down the socket wakes a
  // blocked accept, and the join comes before the TLS context is freed because serve() still uses
  // it.
  ~HttpsServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
  // Replaces an existing route, so a test can change what the same path returns between two
  // checks. The lock is needed as serve() reads the map from its own thread.
  void set(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A failed handshake just drops this connection, and the loop goes on to the next one.
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        // Headers may come in several reads; the blank line marks their end. The client sends no
        // body, so nothing after it matters.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        // Skips "GET " and takes the text up to the next space: in "GET /pkg HTTP/1.1" that space
        // is at 8, so 4 characters from offset 4 give "/pkg".
        const auto path = request.substr(4, request.find(' ', 4) - 4);
        // An unknown path keeps this default and is answered with an empty 404.
        Route r{"", true, std::string::npos, 404};
        {
          std::lock_guard lock(mutex_);
          // Works on a copy, so the lock is not held during a slow or hanging response and set()
          // does not have to wait for it.
          if (routes_.count(path)) r = routes_[path];
        }
        std::ifstream file;
        std::size_t size = r.body.size();
        if (!r.file.empty()) {
          // Read piece by piece while sending, so that a large package is not held in memory by
          // the server.
          file.open(r.file, std::ios::binary);
          size = static_cast<std::size_t>(fs::file_size(r.file));
        }
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
        // Without the header the client takes the end of the connection as the end of the body and
        // has no total to report.
        if (r.declare_length) head += "Content-Length: " + std::to_string(r.declared.value_or(size)) + "\r\n";
        head += "\r\n";
        SSL_write(ssl, head.data(), static_cast<int>(head.size()));
        const std::size_t end = std::min(r.send, size);
        std::string part;
        for (std::size_t off = 0; off < end && !stop_; off += part.size()) {
          // 16 KiB is the largest payload of one TLS record.
          const std::size_t n = std::min<std::size_t>(16384, end - off);
          if (file.is_open()) {
            part.resize(n);
            file.read(part.data(), static_cast<std::streamsize>(n));
          } else {
            part = r.body.substr(off, n);
          }
          if (SSL_write(ssl, part.data(), static_cast<int>(part.size())) <= 0) break;
          // Sleeps as long as the piece should take at the given rate: 16384 bytes at 240000 bytes
          // a second are about 68 ms.
          if (r.rate) std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / r.rate));
        }
        // A stalled server: nothing more until the client gives up.
        for (pollfd p{c, POLLIN, 0}; r.hang && !stop_ && ::poll(&p, 1, 100) == 0;) {
        }
        // Sends the TLS close notice, which tells the client that a body without a declared length
        // ended on purpose.
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  // Atomic because the destructor sets it on the test's thread while serve() polls it on another.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::thread thread_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // Runs once for the suite, since generating keys and starting the server for each test would be
  // slow. The server comes last because it loads the certificate files.
  static void SetUpTestSuite() {
    dir = new fs::path(fs::temp_directory_path() / ("cvw-update-" + util::random_uuid()));
    fs::create_directories(*dir);
    const auto d = dir->string();
    // The certificate names localhost because url() uses that host and libcurl compares the two.
    // It signs itself, so settings() passes it as ca_file.
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
        "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + d + "/key.pem -out " + d + "/cert.pem");
    // -W creates the secret key without a password, so that signing later does not wait for input.
    run("minisign -G -W -p " + d + "/release.pub -s " + d + "/release.key");
    // A second valid key that the settings never name, for signatures that are well formed but
    // come from the wrong signer.
    run("minisign -G -W -p " + d + "/other.pub -s " + d + "/other.key");
    server = new HttpsServer(*dir / "cert.pem", *dir / "key.pem");
  }
  // The server goes first, which ends its thread before the directory it may serve files from is
  // removed.
  static void TearDownTestSuite() {
    delete server;
    fs::remove_all(*dir);
    delete dir;
  }

  // The base64 text of a minisign signature of data, made with the given key.
  static std::string sign(const std::string& data, const std::string& key = "release", const std::string& flags = "") {
    const auto d = dir->string();
    write_file(*dir / "payload", data);
    // Removing the previous signature means that a failed signing run cannot pass off an old one
    // as new.
    fs::remove(*dir / "payload.minisig");
    // The flags go straight to minisign; "-l" asks for a legacy signature over the data instead of
    // its hash.
    run("minisign -S " + flags + " -s " + d + "/" + key + ".key -m " + d + "/payload -t 'corvelle test'");
    return util::base64_encode(read(*dir / "payload.minisig"));
  }

  // Leaves arch and platform_key at their defaults, which match the names that publish() uses for
  // the route and the platform entry.
  UpdaterSettings settings(const std::string& current = "1.0.0") {
    UpdaterSettings s;
    s.endpoint = server->url("/sql/linux-{{arch}}-latest.json");
    s.public_key = util::base64_encode(read(*dir / "release.pub"));
    s.current_version = current;
    s.executable = *dir / "app";
    s.ca_file = (*dir / "cert.pem").string();
    return s;
  }

  // The release description for this build's platform, its package served by the route.
  static void publish(const std::string& version, const std::string& signature, Route package,
                      const char* notes = nullptr) {
    util::Json desc = {{"version", version},
                       {"platforms", {{"linux-" + build_arch(), {{"url", server->url("/pkg")}, {"signature", signature}}}}}};
    if (notes) desc["notes"] = notes;
    // Filled by position as well: the single value is the body, and the rest keeps its defaults.
    server->set("/sql/linux-" + build_arch() + "-latest.json", {desc.dump()});
    server->set("/pkg", std::move(package));
  }
  // Mind the argument order: here the package comes before the signature, while the overload above
  // takes the signature before the route. With two strings a swap would still compile.
  static void publish(const std::string& version, const std::string& package, const std::string& signature,
                      const char* notes = nullptr, bool declare_length = true, std::size_t send = std::string::npos) {
    publish(version, signature, Route{package, declare_length, send}, notes);
  }

  // A package of size bytes written to a file in pieces, and its signature.
  static std::pair<fs::path, std::string> big_package(const std::string& name, std::size_t size) {
    // Writes one 1 MiB piece over and over, so even a 96 MiB package needs little memory in the
    // test process, and the last write is cut to what is left.
    const fs::path path = *dir / name;
    std::ofstream out(path, std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    for (std::size_t left = size; left > 0;) {
      const std::size_t n = std::min(left, piece.size());
      out.write(piece.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    // Closing writes out the buffered rest; minisign reads the file by name and would otherwise
    // sign a shorter one.
    out.close();
    fs::remove(path.string() + ".minisig");
    run("minisign -S -s " + dir->string() + "/release.key -m " + path.string() + " -t 'corvelle test'");
    return {path, util::base64_encode(read(path.string() + ".minisig"))};
  }

  // Sets up the program to be replaced. It is a script that prints "one", so running it later
  // shows whether the replacement took place.
  static void install_app(const std::string& text = "#!/bin/sh\necho one\n") {
    write_file(*dir / "app", text);
    fs::permissions(*dir / "app", fs::perms(0755));
  }

  // Counts by the name prefix that download_and_install gives its temporary files for an
  // executable called "app". Adding the bool counts 1 for each match.
  static int leftovers() {
    int n = 0;
    for (auto& e : fs::directory_iterator(*dir)) n += e.path().filename().string().starts_with(".app.update-");
    return n;
  }

  static fs::path* dir;
  static HttpsServer* server;
};
fs::path* UpdaterTest::dir = nullptr;
HttpsServer* UpdaterTest::server = nullptr;

// The pairs pick out rules that plain text comparison gets wrong: 1.10.0 is newer than 1.9.9, and
// alpha.2 is older than alpha.10.
TEST(CompareVersions, FollowsSemanticVersioning) {
  struct Case { const char* a; const char* b; int want; };
  for (auto [a, b, want] : std::initializer_list<Case>{
           {"1.0.1", "1.0.0", 1}, {"1.0.0", "1.0.0", 0}, {"v2.0.0", "10.0.0", -1}, {"1.10.0", "1.9.9", 1},
           {"1.0.0-alpha", "1.0.0", -1}, {"1.0.0-alpha.2", "1.0.0-alpha.10", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1},
           {"1.0.0-1", "1.0.0-alpha", -1}, {"1.0.0+build.5", "1.0.0", 0}}) {
    EXPECT_EQ(compare_versions(a, b), want) << a << " vs " << b;
  }
  // In turn a missing part, a part too many, no number at all, a leading zero and an empty
  // pre-release.
  for (const char* bad : {"1.0", "1.0.0.0", "x", "01.0.0", "1.0.0-"}) EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
}

// Works on signature texts directly, without the server, and covers both the hashed and the legacy
// form.
TEST_F(UpdaterTest, SignaturesMustComeFromTheConfiguredKey) {
  const auto key = read(*dir / "release.pub");
  auto text = [](const std::string& b64) { return *util::base64_decode(b64); };
  EXPECT_TRUE(verify_minisign(key, text(sign("package")), "package"));
  EXPECT_TRUE(verify_minisign(key, text(sign("package", "release", "-l")), "package")) << "legacy signatures";
  EXPECT_EQ(verify_minisign(key, text(sign("package")), "packagf").error(),
            "The update's signature does not match the download, so it was not installed.");
  EXPECT_EQ(verify_minisign(key, text(sign("package", "other")), "package").error(),
            "The update was signed with a key this build does not trust.");
  auto forged = text(sign("package"));
  // Swaps 8 characters for 8 others in the trusted comment alone. The package signature still
  // holds, so the refusal has to come from the global signature.
  forged.replace(forged.find("corvelle test"), 8, "mallory ");
  EXPECT_EQ(verify_minisign(key, forged, "package").error(),
            "The update's trusted comment is not signed by the release key.");
}

// The steps build on one PendingUpdate: found, found with notes, a failed check, then checks that
// find nothing newer.
TEST_F(UpdaterTest, ChecksKeepTheLastOutcome) {
  PendingUpdate pending;
  publish("1.2.0", "new", sign("new"));
  auto found = check_for_update(settings(), pending);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(**found, R"({"version":"1.2.0","current_version":"1.0.0","notes":null})");

  publish("1.2.0", "new", sign("new"), "Faster exports");
  EXPECT_EQ(**check_for_update(settings(), pending), R"({"version":"1.2.0","current_version":"1.0.0","notes":"Faster exports"})");

  server->set("/sql/linux-" + build_arch() + "-latest.json", {"not json"});
  auto failed = check_for_update(settings(), pending);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The release description is not valid: it is not a JSON object.");
  EXPECT_TRUE(**pending.lock()) << "a failed check keeps the earlier update";

  // The same version and an older one are both successful checks without a result. They also empty
  // the slot that the failed check had kept.
  for (const char* version : {"1.0.0", "0.9.0"}) {
    publish(version, "old", sign("old"));
    auto none = check_for_update(settings(), pending);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << version;
  }
  // Confirms through the public call that the slot is empty. Both callbacks are null, which
  // install_update has to accept.
  EXPECT_EQ(install_update(settings(), pending, nullptr, nullptr).error(), kNoUpdateReady);

  auto s = settings();
  s.endpoint.clear();
  EXPECT_EQ(check_for_update(s, pending).error(), kNoUpdateSource);
}

TEST_F(UpdaterTest, InstallsAndRestartsTheNewExecutable) {
  write_file(*dir / "app", "#!/bin/sh\necho one\n");
  fs::permissions(*dir / "app", fs::perms(0755));
  // The padding makes the package larger than one 16 KiB piece, so progress is reported in several
  // steps.
  const std::string next = "#!/bin/sh\necho two\n" + std::string(100000, '#') + "\n";
  PendingUpdate pending;
  // The second round leaves out Content-Length, so the total becomes null. Each round needs its
  // own check because an install uses up the pending update.
  for (bool declare_length : {true, false}) {
    publish("2.0.0", next, sign(next), nullptr, declare_length);
    ASSERT_TRUE(check_for_update(settings(), pending));
    std::vector<std::string> progress;
    bool restarted = false;
    auto done = install_update(settings(), pending, [&](const std::string& p) { progress.push_back(p); },
                               [&] { restarted = true; });
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(restarted);
    ASSERT_FALSE(progress.empty());
    const std::string total = declare_length ? std::to_string(next.size()) : "null";
    EXPECT_EQ(progress.back(), "{\"downloaded\":" + std::to_string(next.size()) + ",\"total\":" + total + "}");
    EXPECT_EQ(run((*dir / "app").string()), "two\n");
    // The download must take over the mode of the file it replaces, or the program could not be
    // started again.
    EXPECT_EQ(static_cast<int>(fs::status(*dir / "app").permissions() & fs::perms::all), 0755);
  }
  EXPECT_EQ(leftovers(), 0);
}

// Each case breaks one thing about the download and expects its own message, with the old program
// still in place afterwards.
TEST_F(UpdaterTest, RefusedDownloadsReplaceNothing) {
  install_app();
  // 1,572,864 bytes, chosen to lie between the two bounds in use: below the default of 2 MiB,
  // above the 1 MiB of the two size cases.
  const std::string next = std::string(1536 << 10, 'n');  // 1.5 MiB
  struct Case { const char* what; std::string signature; Route route; const char* error; std::uint64_t max = 2 << 20; };
  // The first size case declares 600 MiB but sends 1000 bytes, so only the declared length can
  // trigger the refusal. The second declares nothing, so only the count of received bytes can.
  for (const auto& c : std::vector<Case>{
           {"cut short", sign(next), Route{next, true, 20000}, "Could not reach the update server: "},
           {"another key", sign(next, "other"), Route{next}, "The update was signed with a key this build does not trust."},
           {"another package", sign("something else"), Route{next}, "The update's signature does not match the download"},
           {"declared over the bound", sign(next), Route{next, true, 1000, 200, "", 0, false, std::size_t{600} << 20},
            "The update package is larger than 1 MiB, so it was not installed.", 1 << 20},
           {"over the bound, undeclared", sign(next), Route{next, false},
            "The update package is larger than 1 MiB, so it was not installed.", 1 << 20},
           // The server's bytes after the declared length are never taken for the package.
           {"longer than declared", sign(next + "tail"), Route{next + "tail", true, std::string::npos, 200, "", 0, false, next.size()},
            "The update's signature does not match the download"}}) {
    PendingUpdate pending;
    publish("2.0.0", c.signature, c.route);
    ASSERT_TRUE(check_for_update(settings(), pending));
    auto s = settings();
    s.max_package_bytes = c.max;
    auto done = install_update(s, pending, nullptr, [] { FAIL() << "no restart after a failure"; });
    ASSERT_FALSE(done) << c.what;
    // Compares only the beginning, because the end of the first message is libcurl's own wording.
    EXPECT_TRUE(done.error().starts_with(c.error)) << c.what << ": " << done.error();
    EXPECT_EQ(install_update(settings(), pending, nullptr, nullptr).error(), kNoUpdateReady)
        << "a failed installation is not retried without a new check";
    EXPECT_EQ(run((*dir / "app").string()), "one\n") << c.what;
    EXPECT_EQ(leftovers(), 0) << c.what << ": the temporary file is removed";
  }
}

// Covers spellings from different platforms, upper case, and "mips64", which is not in the table
// and so has to come back unchanged.
TEST(UpdaterArch, MachineNamesFollowTheBuildTarget) {
  struct Case { const char* processor; const char* machine; };
  for (auto [processor, machine] : std::initializer_list<Case>{
           {"x86_64", "x86_64"}, {"AMD64", "x86_64"}, {"amd64", "x86_64"}, {"aarch64", "aarch64"},
           {"arm64", "aarch64"}, {"ARM64", "aarch64"}, {"armv7l", "armv7l"}, {"armv7-a", "armv7l"},
           {"i386", "i686"}, {"i686", "i686"}, {"riscv64", "riscv64"}, {"ppc64le", "ppc64le"},
           {"s390x", "s390x"}, {"mips64", "mips64"}}) {
    EXPECT_EQ(uname_machine(processor), machine) << processor;
  }
  // A native build runs where it was built: the names match the running system's.
  utsname system{};
  ASSERT_EQ(::uname(&system), 0);
  EXPECT_EQ(build_arch(), system.machine);
  const UpdaterSettings settings;
  EXPECT_EQ(settings.arch, system.machine);
  EXPECT_EQ(settings.platform_key, std::string("linux-") + system.machine);
}

// 30 MB at 240 KB/s: about two minutes, longer than any whole-transfer time limit we had, with
// a stall limit so short that any pause in the stream would end it.
TEST_F(UpdaterTest, SlowDownloadsThatNeverStallArrive) {
  // 30,000,000 bytes at 240,000 a second take 125 seconds, just above the 120 that the test
  // demands as proof of throttling.
  install_app();
  auto [path, signature] = big_package("slow.pkg", 30'000'000);
  publish("4.0.0", signature, Route{"", true, std::string::npos, 200, path.string(), 240'000});
  PendingUpdate pending;
  ASSERT_TRUE(check_for_update(settings(), pending));
  auto s = settings();
  // The server pauses about 68 ms between pieces, far below this limit, so only a limit on the
  // whole transfer could end the download.
  s.stall_seconds = 3;
  std::size_t events = 0;
  std::string last;
  const auto began = std::chrono::steady_clock::now();
  auto done = install_update(s, pending, [&](const std::string& p) { ++events, last = p; }, nullptr);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(done) << done.error();
  EXPECT_GT(took, std::chrono::seconds(120)) << "the server was not throttled";
  EXPECT_EQ(last, "{\"downloaded\":30000000,\"total\":30000000}");
  // libcurl passes on at most 16 KiB at a time by default, which makes well over a thousand
  // reports for this size.
  EXPECT_GT(events, 100u);
  EXPECT_EQ(fs::file_size(*dir / "app"), 30'000'000u);
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(UpdaterTest, AStalledDownloadEndsWithinTheStallLimit) {
  install_app();
  const std::string next = std::string(200000, 's');
  // Sends 50,000 of 200,000 bytes and then keeps the connection open. Closing it would be reported
  // as a broken transfer instead of a stall.
  publish("4.1.0", sign(next), Route{next, true, 50000, 200, "", 0, true});
  PendingUpdate pending;
  ASSERT_TRUE(check_for_update(settings(), pending));
  auto s = settings();
  s.stall_seconds = 2;
  const auto began = std::chrono::steady_clock::now();
  auto done = install_update(s, pending, nullptr, nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "The update server sent nothing for 2 seconds, so the download stopped.");
  // 15 seconds leave room for a slow machine but stay below the default stall limit of 30, so
  // passing shows that the shortened setting was used.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15)) << "the stall was not noticed";
  EXPECT_EQ(run((*dir / "app").string()), "one\n");
  EXPECT_EQ(leftovers(), 0);
}

// How much an installation adds to the peak resident memory of a process of its own.
long install_peak_growth_kib(const UpdaterSettings& settings, PendingUpdate& pending) {
  // The install runs in a forked child, so that memory peaks of earlier tests do not hide its own.
  // The fork copies only the calling thread; the server keeps running in the parent and serves the
  // child from there. The result comes back through the pipe, with -1 for any failure.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    auto kib = [](const char* field) {
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);) {
        // atol skips the blanks after the field name and stops at the unit, so "VmRSS:   5120 kB"
        // gives 5120.
        if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
      }
      return -1L;
    };
    const long before = kib("VmRSS:");
    const bool ok = install_update(settings, pending, nullptr, nullptr).has_value();
    // The highest resident size reached so far minus the size just before the install. The child
    // then leaves through _exit, which skips cleanup for a server thread it does not have.
    const long growth = ok ? kib("VmHWM:") - before : -1;
    (void)!::write(pipe_fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long growth = -1;
  // The parent has closed its own writing end, so if the child dies early this read returns 0
  // instead of waiting forever, and the result becomes -1.
  if (::read(pipe_fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return growth;
}

// Compares two sizes rather than testing one, since fixed costs such as the TLS library appear in
// both measurements and cancel out.
TEST_F(UpdaterTest, PeakMemoryOfAnInstallStaysFlatInThePackageSize) {
  std::vector<long> growth;
  for (std::size_t size : {std::size_t{8} << 20, std::size_t{96} << 20}) {
    install_app();
    auto [path, signature] = big_package("flat.pkg", size);
    publish("5.0.0", signature, Route{"", true, std::string::npos, 200, path.string()});
    PendingUpdate pending;
    ASSERT_TRUE(check_for_update(settings(), pending));
    growth.push_back(install_peak_growth_kib(settings(), pending));
    ASSERT_GE(growth.back(), 0) << "the install failed";
    RecordProperty("peak_growth_kib_" + std::to_string(size >> 20) + "_mib", std::to_string(growth.back()));
    // The child replaced the file on the shared disk, so the parent can check it, although its own
    // copy of pending still holds the update.
    EXPECT_EQ(fs::file_size(*dir / "app"), size);
    fs::remove(path);
  }
  // Held in memory, the larger package alone would add 88 MiB.
  EXPECT_LT(growth[1] - growth[0], 16 * 1024) << growth[0] << " KiB, then " << growth[1] << " KiB";
  EXPECT_LT(growth[1], 32 * 1024) << growth[1] << " KiB for a 96 MiB package";
}

// Both threads share one pending update. Whichever locks it first installs, and the other must
// find the slot empty, whatever the timing.
TEST_F(UpdaterTest, TwoInstallsAtOnceTakeTheUpdateOnce) {
  write_file(*dir / "app", "#!/bin/sh\necho one\n");
  fs::permissions(*dir / "app", fs::perms(0755));
  const std::string next = "#!/bin/sh\necho three\n";
  publish("3.0.0", next, sign(next));
  PendingUpdate pending;
  ASSERT_TRUE(check_for_update(settings(), pending));
  Status a, b;
  std::thread ta([&] { a = install_update(settings(), pending, nullptr, nullptr); });
  std::thread tb([&] { b = install_update(settings(), pending, nullptr, nullptr); });
  ta.join();
  tb.join();
  // Exactly one of the two may succeed; the next line then picks the one that failed and checks
  // its reason.
  EXPECT_NE(a.has_value(), b.has_value());
  EXPECT_EQ((a ? b : a).error(), kNoUpdateReady);
  EXPECT_EQ(run((*dir / "app").string()), "three\n");
}

}  // namespace
}  // namespace cvw::update

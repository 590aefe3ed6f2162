#include "app/updater/updater.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

void write_file(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
std::string read(const fs::path& p) { return *util::read_file(p); }

struct Route {
  std::string body;
  bool declare_length = true;
  std::size_t send = std::string::npos;  // bytes actually sent (a truncated download)
  int status = 200;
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
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpsServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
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
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        const auto path = request.substr(4, request.find(' ', 4) - 4);
        Route r{"", true, std::string::npos, 404};
        {
          std::lock_guard lock(mutex_);
          if (routes_.count(path)) r = routes_[path];
        }
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
        if (r.declare_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        head += "\r\n";
        SSL_write(ssl, head.data(), static_cast<int>(head.size()));
        const auto body = r.body.substr(0, std::min(r.send, r.body.size()));
        for (std::size_t off = 0; off < body.size(); off += 16384) {
          const auto part = body.substr(off, 16384);
          SSL_write(ssl, part.data(), static_cast<int>(part.size()));
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::thread thread_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new fs::path(fs::temp_directory_path() / ("cvw-update-" + util::random_uuid()));
    fs::create_directories(*dir);
    const auto d = dir->string();
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
        "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + d + "/key.pem -out " + d + "/cert.pem");
    run("minisign -G -W -p " + d + "/release.pub -s " + d + "/release.key");
    run("minisign -G -W -p " + d + "/other.pub -s " + d + "/other.key");
    server = new HttpsServer(*dir / "cert.pem", *dir / "key.pem");
  }
  static void TearDownTestSuite() {
    delete server;
    fs::remove_all(*dir);
    delete dir;
  }

  // The base64 text of a minisign signature of data, made with the given key.
  static std::string sign(const std::string& data, const std::string& key = "release", const std::string& flags = "") {
    const auto d = dir->string();
    write_file(*dir / "payload", data);
    fs::remove(*dir / "payload.minisig");
    run("minisign -S " + flags + " -s " + d + "/" + key + ".key -m " + d + "/payload -t 'corvelle test'");
    return util::base64_encode(read(*dir / "payload.minisig"));
  }

  UpdaterSettings settings(const std::string& current = "1.0.0") {
    UpdaterSettings s;
    s.endpoint = server->url("/sql/linux-{{arch}}-latest.json");
    s.public_key = util::base64_encode(read(*dir / "release.pub"));
    s.current_version = current;
    s.executable = *dir / "app";
    s.ca_file = (*dir / "cert.pem").string();
    return s;
  }

  void publish(const std::string& version, const std::string& package, const std::string& signature,
               const char* notes = nullptr, bool declare_length = true, std::size_t send = std::string::npos) {
    util::Json desc = {{"version", version},
                       {"platforms", {{"linux-x86_64", {{"url", server->url("/pkg")}, {"signature", signature}}}}}};
    if (notes) desc["notes"] = notes;
    server->set("/sql/linux-x86_64-latest.json", {desc.dump()});
    server->set("/pkg", {package, declare_length, send});
  }

  static fs::path* dir;
  static HttpsServer* server;
};
fs::path* UpdaterTest::dir = nullptr;
HttpsServer* UpdaterTest::server = nullptr;

TEST(CompareVersions, FollowsSemanticVersioning) {
  struct Case { const char* a; const char* b; int want; };
  for (auto [a, b, want] : std::initializer_list<Case>{
           {"1.0.1", "1.0.0", 1}, {"1.0.0", "1.0.0", 0}, {"v2.0.0", "10.0.0", -1}, {"1.10.0", "1.9.9", 1},
           {"1.0.0-alpha", "1.0.0", -1}, {"1.0.0-alpha.2", "1.0.0-alpha.10", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1},
           {"1.0.0-1", "1.0.0-alpha", -1}, {"1.0.0+build.5", "1.0.0", 0}}) {
    EXPECT_EQ(compare_versions(a, b), want) << a << " vs " << b;
  }
  for (const char* bad : {"1.0", "1.0.0.0", "x", "01.0.0", "1.0.0-"}) EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
}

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
  forged.replace(forged.find("corvelle test"), 8, "mallory ");
  EXPECT_EQ(verify_minisign(key, forged, "package").error(),
            "The update's trusted comment is not signed by the release key.");
}

TEST_F(UpdaterTest, ChecksKeepTheLastOutcome) {
  PendingUpdate pending;
  publish("1.2.0", "new", sign("new"));
  auto found = check_for_update(settings(), pending);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(**found, R"({"version":"1.2.0","current_version":"1.0.0","notes":null})");

  publish("1.2.0", "new", sign("new"), "Faster exports");
  EXPECT_EQ(**check_for_update(settings(), pending), R"({"version":"1.2.0","current_version":"1.0.0","notes":"Faster exports"})");

  server->set("/sql/linux-x86_64-latest.json", {"not json"});
  auto failed = check_for_update(settings(), pending);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The release description is not valid: it is not a JSON object.");
  EXPECT_TRUE(**pending.lock()) << "a failed check keeps the earlier update";

  for (const char* version : {"1.0.0", "0.9.0"}) {
    publish(version, "old", sign("old"));
    auto none = check_for_update(settings(), pending);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << version;
  }
  EXPECT_EQ(install_update(settings(), pending, nullptr, nullptr).error(), kNoUpdateReady);

  auto s = settings();
  s.endpoint.clear();
  EXPECT_EQ(check_for_update(s, pending).error(), kNoUpdateSource);
}

TEST_F(UpdaterTest, InstallsAndRestartsTheNewExecutable) {
  write_file(*dir / "app", "#!/bin/sh\necho one\n");
  fs::permissions(*dir / "app", fs::perms(0755));
  const std::string next = "#!/bin/sh\necho two\n" + std::string(100000, '#') + "\n";
  PendingUpdate pending;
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
    EXPECT_EQ(static_cast<int>(fs::status(*dir / "app").permissions() & fs::perms::all), 0755);
  }
  int leftovers = 0;
  for (auto& e : fs::directory_iterator(*dir)) leftovers += e.path().filename().string().starts_with(".app.update-");
  EXPECT_EQ(leftovers, 0);
}

TEST_F(UpdaterTest, RefusedDownloadsReplaceNothing) {
  write_file(*dir / "app", "#!/bin/sh\necho one\n");
  fs::permissions(*dir / "app", fs::perms(0755));
  const std::string next = std::string(50000, 'n');
  struct Case { std::string signature; std::size_t send; const char* error; };
  for (const auto& c : std::vector<Case>{
           {sign(next), 20000, "Could not reach the update server: "},
           {sign(next, "other"), std::string::npos, "The update was signed with a key this build does not trust."},
           {sign("something else"), std::string::npos, "The update's signature does not match the download"}}) {
    PendingUpdate pending;
    publish("2.0.0", next, c.signature, nullptr, true, c.send);
    ASSERT_TRUE(check_for_update(settings(), pending));
    auto done = install_update(settings(), pending, nullptr, [] { FAIL() << "no restart after a failure"; });
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
    EXPECT_EQ(install_update(settings(), pending, nullptr, nullptr).error(), kNoUpdateReady)
        << "a failed installation is not retried without a new check";
    EXPECT_EQ(run((*dir / "app").string()), "one\n");
  }
}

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
  EXPECT_NE(a.has_value(), b.has_value());
  EXPECT_EQ((a ? b : a).error(), kNoUpdateReady);
  EXPECT_EQ(run((*dir / "app").string()), "three\n");
}

}  // namespace
}  // namespace cvw::update

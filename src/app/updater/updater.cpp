/*
 * Looks for a newer release at a configured endpoint and, as a second step, replaces the running
 * executable with a package whose signature has been verified. check_for_update gets the release
 * description through check_release and leaves a newer release in the shared PendingUpdate;
 * install_update takes it out again and hands it to download_and_install, so a check has to come
 * before an install. Both fetches go through https_get, whose write callback fills a Transfer with
 * either text in memory or a package on disk. The package is flushed, verified and only then
 * renamed into place, and failures travel up as messages in Status or Result.
 */
#include "app/updater/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace cvw::update {
namespace {

// The views point into text, so the caller keeps that alive. Blank lines stay in the result, which
// keeps line positions meaningful to parse_minisign, while a final newline adds no extra entry:
// "a\r\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Eighteen digits at most keep the value below 2^64, so stoull cannot throw for range. "0" is
// accepted, but "01" is not, as semantic versions forbid leading zeros.
std::optional<unsigned long long> number(std::string_view s) {
  if (!all_digits(s) || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return std::stoull(std::string(s));
}

// Cuts the text from the outside in: prefix "v", build metadata, pre-release, then the three
// numbers. "v1.2.3-rc.1+b5" becomes 1, 2, 3 with pre holding "rc" and "1".
std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // Build metadata goes first because it may itself contain a dash: in "1.0.0+a-b" the dash must
  // not start a pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    std::string_view pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    while (true) {
      auto dot = pre.find('.');
      auto id = pre.substr(0, dot);
      // An empty identifier makes the whole version invalid, which covers "1.0.0-a..b" and the
      // trailing dot of "1.0.0-a.".
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  unsigned long long* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (dot != std::string_view::npos) core.remove_prefix(dot + 1);
  }
  return v;
}

std::once_flag curl_once;

// The shift rounds down, so 1.5 MiB is shown as "1 MiB".
std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Carries the state of one request between https_get and on_write. The pointers are borrowed, so
// what they point to has to outlive the transfer; a set file decides that the bytes go to disk
// rather than into body.
struct Transfer {
  const UpdaterSettings* settings = nullptr;
  CURL* curl = nullptr;
  std::string body;                        // the release description
  util::ReplacementFile* file = nullptr;   // the package, written as it arrives
  const ChunkCallback* on_chunk = nullptr;
  std::uint64_t received = 0;
  std::optional<std::string> refusal;      // why the transfer was stopped from here
};

// libcurl calls this for each piece of the body. Returning a count other than len makes it abort
// the transfer, so the refusals return 0 after leaving their reason in t->refusal for https_get to
// report.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Stays negative when the server declared no length, which turns total into nullopt.
  curl_off_t declared = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  const auto total = declared >= 0 ? std::optional<std::uint64_t>(declared) : std::nullopt;
  if (t->file) {
    const std::uint64_t max = t->settings->max_package_bytes;
    // The declared length can refuse a package at its first piece, before anything is written; the
    // running sum covers a server that declares nothing. The bound applies to the package file,
    // not to the release description.
    if ((total && *total > max) || t->received + len > max) {
      t->refusal = "The update package is larger than " + mib(max) + ", so it was not installed.";
      return 0;
    }
    if (total && t->received + len > *total) {
      t->refusal = "The update package is longer than the server declared, so it was not installed.";
      return 0;
    }
    if (auto written = t->file->write(std::string_view(data, len)); !written) {
      t->refusal = "Could not install the update: " + written.error();
      return 0;
    }
  } else {
    t->body.append(data, len);
  }
  // Counted after the piece was accepted, which is why the checks above add len themselves.
  t->received += len;
  // Both the pointer and the function it points to may be empty: the description is fetched
  // without a callback, and calling an empty std::function would throw.
  if (t->on_chunk && *t->on_chunk) (*t->on_chunk)(len, total);
  return len;
}

// Fetches url into t.body, or into t.file when it is set.
Status https_get(const UpdaterSettings& settings, const std::string& url, Transfer& t) {
  // Global initialisation has to happen once per process, and two threads may get here at the same
  // time.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("Could not reach the update server: the HTTP client could not start.");
  t.settings = &settings;
  t.curl = curl.get();
  // libcurl writes its detailed message here during the transfer. It starts empty so that the code
  // below can tell when there is none and fall back on the generic text for the result code.
  char error[CURL_ERROR_SIZE] = {0};
  const std::string agent = "Corvelle Works SQL/" + settings.current_version;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only HTTPS, also after redirects: the description and the package are never fetched in clear.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_seconds);
  // Less than one byte a second for stall_seconds ends the transfer; its length is not bounded.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, settings.stall_seconds);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (!settings.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
  const CURLcode rc = curl_easy_perform(c);
  // Comes before the test of rc, because a stop from on_write also makes rc an error, but one
  // whose text would only speak of a failed write.
  if (t.refusal) return fail(*t.refusal);
  if (rc != CURLE_OK) {
    curl_off_t secured = 0;
    curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &secured);
    // The handshake time is above zero once TLS is up. A timeout after that point is a stall,
    // while an earlier one means no connection was made and gets the general message below.
    if (rc == CURLE_OPERATION_TIMEDOUT && secured > 0) {
      return fail("The update server sent nothing for " + std::to_string(settings.stall_seconds) +
                  " seconds, so the download stopped.");
    }
    return fail(std::string("Could not reach the update server: ") + (error[0] ? error : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // libcurl counts an error page as a successful transfer, so the status needs its own test. By
  // now the page may have been written to t.file; the failure makes the caller give that file up.
  if (status < 200 || status >= 300) {
    return fail("The update server answered with HTTP status " + std::to_string(status) + ".");
  }
  return {};
}

// Line breaks and spaces are dropped before decoding, so wrapped text is accepted too. what only
// names the input in the error message.
Result<std::string> decode_base64_text(std::string_view text, const char* what) {
  std::string compact;
  for (char ch : text)
    if (ch != '\n' && ch != '\r' && ch != ' ') compact.push_back(ch);
  auto decoded = util::base64_decode(compact);
  if (!decoded) return fail(std::string("The ") + what + " is not valid base64.");
  return *decoded;
}

}  // namespace

std::string uname_machine(std::string_view target_processor) {
  // CMake's names for a processor differ by platform and tool chain; uname -m has one each.
  static constexpr std::pair<std::string_view, std::string_view> kMachines[] = {
      {"x86_64", "x86_64"},   {"amd64", "x86_64"},   {"x64", "x86_64"},         {"aarch64", "aarch64"},
      {"arm64", "aarch64"},   {"armv8", "aarch64"},  {"armv7l", "armv7l"},      {"armv7", "armv7l"},
      {"armv7-a", "armv7l"},  {"arm", "armv7l"},     {"i386", "i686"},          {"i486", "i686"},
      {"i586", "i686"},       {"i686", "i686"},      {"x86", "i686"},           {"riscv64", "riscv64"},
      {"ppc64le", "ppc64le"}, {"powerpc64le", "ppc64le"}, {"s390x", "s390x"}, {"loongarch64", "loongarch64"},
  };
  // The table holds lower-case names, so "AMD64" has to become "amd64" before it can match.
  const std::string lower = util::ascii_lower(target_processor);
  for (const auto& [processor, machine] : kMachines) {
    if (lower == processor) return std::string(machine);
  }
  return lower;
}

std::string build_arch() { return uname_machine(CVW_TARGET_PROCESSOR); }

UpdaterSettings default_updater_settings(std::string current_version) {
  UpdaterSettings s;
  s.endpoint = CVW_UPDATE_ENDPOINT;
  s.public_key = CVW_UPDATE_PUBKEY;
  s.current_version = std::move(current_version);
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. If the
  // link cannot be read, executable stays empty and download_and_install refuses to start.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) s.executable = std::string(buf, static_cast<std::size_t>(n));
  return s;
}

// Compares the three numbers in order of weight and turns to the pre-release identifiers when they
// are equal. Build metadata is gone by then, so "1.0.0+build.5" equals "1.0.0".
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  auto cmp = [](unsigned long long x, unsigned long long y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  // With equal numbers, the version without a pre-release is the newer one: 1.0.0 comes after
  // 1.0.0-alpha.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    const auto &x = va->pre[i], &y = vb->pre[i];
    const bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      // Digits are compared by length and then as text, which needs no conversion and so sets no
      // upper limit: "2" is older than "10" because it is shorter.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (nx != ny) {
      // A numeric identifier ranks below one with letters, so 1.0.0-1 is older than 1.0.0-alpha.
      return nx ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // One list is the start of the other here, and the longer one is newer: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return cmp(va->pre.size(), vb->pre.size());
}

namespace {

// Holds decoded bytes, not base64. key and sig both begin with 2 algorithm bytes and 8 key id
// bytes, so the actual key or signature starts at offset 10.
struct Minisign {
  std::string key;   // algorithm, key id, Ed25519 public key
  std::string sig;   // algorithm, key id, signature
  // A second signature, made over the 64 signature bytes followed by the trusted comment.
  std::string global;
  std::string trusted_comment;
  bool prehashed = false;
};

// Does the checks that need no signed data, so a wrong key or a malformed file is reported before
// the package is read. The sizes it enforces are what check_minisign relies on for its fixed
// offsets.
Result<Minisign> parse_minisign(std::string_view public_key_file, std::string_view signature_file) {
  // Calling this again after a first success is harmless; it returns 1 then, and a negative value
  // only on failure.
  if (sodium_init() < 0) return fail("The signature check could not start.");
  Minisign m;
  for (auto line : lines_of(public_key_file)) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    auto decoded = decode_base64_text(line, "update public key");
    if (!decoded) return fail(decoded.error());
    m.key = *decoded;
    break;
  }
  // 2 algorithm bytes, 8 id bytes and 32 key bytes make 42. A file without a key line ends here as
  // well, with m.key still empty.
  if (m.key.size() != 42 || m.key.compare(0, 2, "Ed") != 0) return fail("The update public key of this build is not a minisign key.");

  const auto lines = lines_of(signature_file);
  // The four lines are an untrusted comment, the signature, the trusted comment and the global
  // signature. Testing the count first keeps the accesses to lines[1] to lines[3] in range.
  if (lines.size() < 4 || !lines[2].starts_with("trusted comment: ")) {
    return fail("The update's signature is not a minisign signature.");
  }
  auto sig = decode_base64_text(lines[1], "update signature");
  if (!sig) return fail(sig.error());
  auto global = decode_base64_text(lines[3], "update signature");
  if (!global) return fail(global.error());
  // 2 + 8 + 64 bytes make 74 for the signature; the global one has no header and is a bare 64
  // bytes.
  if (sig->size() != 74 || global->size() != crypto_sign_BYTES) {
    return fail("The update's signature is not a minisign signature.");
  }
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return fail("The update's signature uses an unknown algorithm.");
  // Compares the 8 id bytes at offset 2. This gives a clearer message for a foreign key but proves
  // nothing by itself; the proof is the verification in check_minisign.
  if (sig->compare(2, 8, m.key, 2, 8) != 0) return fail("The update was signed with a key this build does not trust.");
  m.sig = std::move(*sig);
  m.global = std::move(*global);
  // 17 is the length of "trusted comment: ". The prefix is not part of what was signed.
  m.trusted_comment = std::string(lines[2].substr(17));
  // The two algorithms differ only in the case of the second letter: "ED" signs a hash, "Ed" the
  // data itself.
  m.prehashed = alg == "ED";
  return m;
}

// signed_bytes: the BLAKE2b-512 hash of the data for a prehashed signature, else the data.
Status check_minisign(const Minisign& m, std::string_view signed_bytes) {
  const auto* pk = reinterpret_cast<const unsigned char*>(m.key.data() + 10);
  const auto* s = reinterpret_cast<const unsigned char*>(m.sig.data() + 10);
  // libsodium returns 0 for a valid signature, so any other value leads into the failure branch.
  if (crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                                  pk)) {
    return fail("The update's signature does not match the download, so it was not installed.");
  }
  // Rebuilds the message of the global signature. Because it includes the signature bytes, a
  // trusted comment taken from another signature does not pass.
  std::string signed_comment = m.sig.substr(10, 64);
  signed_comment.append(m.trusted_comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(m.global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), pk)) {
    return fail("The update's trusted comment is not signed by the release key.");
  }
  return {};
}

// An unkeyed 64-byte hash. The streaming code in verify_minisign_file uses the same length and no
// key, and the two must stay alike to accept the same signatures.
std::string blake2b(std::string_view data) {
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  return hash;
}

}  // namespace

Status verify_minisign(std::string_view public_key_file, std::string_view signature_file, std::string_view data) {
  auto m = parse_minisign(public_key_file, signature_file);
  if (!m) return fail(m.error());
  // The view refers to the temporary string from blake2b, which lives until this whole statement
  // ends and thus through the call.
  return check_minisign(*m, m->prehashed ? std::string_view(blake2b(data)) : data);
}

Status verify_minisign_file(std::string_view public_key_file, std::string_view signature_file,
                            const std::filesystem::path& file) {
  auto m = parse_minisign(public_key_file, signature_file);
  if (!m) return fail(m.error());
  util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("Could not check the update: " + util::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("Could not check the update: " + util::os_error_text(errno));
  if (m->prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // A fixed 64 KiB buffer keeps memory use independent of the package size.
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      // A signal can interrupt the read before any data arrives; that is no error, so the read is
      // repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("Could not check the update: " + util::os_error_text(errno));
      if (n == 0) break;
      crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
    }
    std::string hash(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(hash.data()), hash.size());
    return check_minisign(*m, hash);
  }
  // A legacy signature covers the whole message at once; the file's pages back it, not the heap.
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a length of zero, so an empty file is passed on as an empty message.
  if (size == 0) return check_minisign(*m, std::string_view());
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapped == MAP_FAILED) return fail("Could not check the update: " + util::os_error_text(errno));
  // The result is stored first because the view points into the mapping, which has to stay until
  // the check is over.
  auto checked = check_minisign(*m, std::string_view(static_cast<const char*>(mapped), size));
  ::munmap(mapped, size);
  return checked;
}

// The version is compared before the platforms are looked at. A release that is not newer is
// therefore a normal empty result, even when it has no package for this platform.
Result<std::optional<AvailableUpdate>> check_release(const UpdaterSettings& settings) {
  if (settings.endpoint.empty() || settings.public_key.empty()) return fail(kNoUpdateSource);
  std::string url = settings.endpoint;
  for (auto pos = url.find("{{arch}}"); pos != std::string::npos; pos = url.find("{{arch}}")) {
    url.replace(pos, 8, settings.arch);
  }
  Transfer fetched;
  if (auto got = https_get(settings, url, fetched); !got) return fail(got.error());
  const std::string* body = &fetched.body;
  auto invalid = [](const std::string& why) { return fail("The release description is not valid: " + why + "."); };
  // Runs on the raw text, so a deeply nested body is refused before a document is built from it.
  if (!util::json_depth_within(*body, 32)) return invalid("it nests too deeply");
  // The false turns off exceptions; a syntax error yields a discarded value, which the next line
  // tests.
  const auto doc = util::Json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return invalid("it is not a JSON object");
  if (!doc.contains("version") || !doc["version"].is_string()) return invalid("it has no version");
  AvailableUpdate update;
  update.version = doc["version"].get<std::string>();
  update.current_version = settings.current_version;
  auto newer = compare_versions(update.version, settings.current_version);
  if (!newer) return invalid("its version is not a semantic version");
  if (*newer <= 0) return std::optional<AvailableUpdate>{};
  if (doc.contains("notes") && doc["notes"].is_string()) update.notes = doc["notes"].get<std::string>();
  // A missing "platforms" becomes an empty object and so ends in the same message as a missing
  // package.
  const auto platforms = doc.value("platforms", util::Json::object());
  if (!platforms.is_object() || !platforms.contains(settings.platform_key)) {
    return invalid("it has no package for " + settings.platform_key);
  }
  const auto& entry = platforms[settings.platform_key];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string()) {
    return invalid("its package for " + settings.platform_key + " has no url or signature");
  }
  update.url = entry["url"].get<std::string>();
  update.signature = entry["signature"].get<std::string>();
  return std::optional<AvailableUpdate>(std::move(update));
}

// Key, signature and executable path are checked before any network traffic, so a hopeless install
// costs no download.
Status download_and_install(const UpdaterSettings& settings, const AvailableUpdate& update,
                            const ChunkCallback& on_chunk) {
  auto key = decode_base64_text(settings.public_key, "update public key");
  if (!key) return fail(key.error());
  auto signature = decode_base64_text(update.signature, "update signature");
  if (!signature) return fail(signature.error());
  if (settings.executable.empty()) return fail("Could not install the update: the running program was not found.");

  // The package goes to disk as it arrives, beside the executable it replaces; the temporary
  // file is removed on every failure.
  const auto dir = settings.executable.parent_path();
  const std::string base = "." + settings.executable.filename().string() + ".update-";
  std::optional<util::ReplacementFile> file;
  // Tries up to six random names, for attempt 0 to 5, and goes on only when the name was already
  // taken. Any other error would recur with a new name, so it is reported at once.
  for (int attempt = 0; !file; ++attempt) {
    std::string suffix;
    for (unsigned char c : util::random_bytes(6)) suffix.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[c % 36]);
    // Using the executable's own directory keeps both names on one file system, which rename
    // needs.
    auto created = util::ReplacementFile::create(dir / (base + suffix), settings.executable);
    if (created) {
      file.emplace(std::move(*created));
    } else if (errno != EEXIST || attempt >= 5) {
      return fail("Could not install the update: " + created.error());
    }
  }
  Transfer t;
  t.file = &*file;
  t.on_chunk = &on_chunk;
  if (auto got = https_get(settings, update.url, t); !got) return got;
  // The order matters: the verification reads the file back by its path, so written data has to be
  // flushed first, and the rename comes last so that an unverified package never takes the
  // executable's place.
  if (auto s = file->flush(); !s) return fail("Could not install the update: " + s.error());
  if (auto ok = verify_minisign_file(*key, *signature, file->temp_path()); !ok) return ok;
  if (auto s = file->rename_over_target(); !s) return fail("Could not install the update: " + s.error());
  return {};
}

std::string update_info_json(const AvailableUpdate& update) {
  util::OrderedJson j = util::OrderedJson::object();
  j["version"] = update.version;
  j["current_version"] = update.current_version;
  // The key is present even without notes, with null as its value.
  j["notes"] = update.notes ? util::OrderedJson(*update.notes) : util::OrderedJson(nullptr);
  return util::dump_compact(j);
}

std::string update_progress_json(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  return "{\"downloaded\":" + std::to_string(downloaded) +
         ",\"total\":" + (total ? std::to_string(*total) : std::string("null")) + "}";
}

// The download runs without the lock. A failed check returns before the slot is touched and so
// keeps an earlier find, whereas a successful check that finds nothing newer clears it.
Result<std::optional<std::string>> check_for_update(const UpdaterSettings& settings, PendingUpdate& pending) {
  auto found = check_release(settings);
  if (!found) return fail(found.error());
  std::optional<std::string> info;
  // Has to precede the move below, which takes the strings out of found.
  if (*found) info = update_info_json(**found);
  auto slot = pending.lock();
  if (!slot) return fail("Update state is unavailable. Restart the app.");
  **slot = std::move(*found);
  return info;
}

Status install_update(const UpdaterSettings& settings, PendingUpdate& pending,
                      const std::function<void(const std::string&)>& emit_progress,
                      const std::function<void()>& restart) {
  std::optional<AvailableUpdate> taken;
  {
    auto slot = pending.lock();
    if (!slot) return fail("Update state is unavailable. Restart the app.");
    // Taking the update and emptying the slot happen under one lock, so of two simultaneous calls
    // one gets the update and the other kNoUpdateReady. The block then ends the lock before the
    // long download. A failed install does not put the update back; a new check is needed.
    taken = std::exchange(**slot, std::nullopt);
  }
  if (!taken) return fail(kNoUpdateReady);
  std::uint64_t downloaded = 0;
  // The callback receives piece lengths, while the progress text wants a running sum: two pieces
  // of 16384 bytes report 16384 and then 32768.
  auto status = download_and_install(settings, *taken, [&](std::size_t len, std::optional<std::uint64_t> total) {
    downloaded += len;
    if (emit_progress) emit_progress(update_progress_json(downloaded, total));
  });
  if (!status) return status;
  if (restart) restart();
  return {};
}

}  // namespace cvw::update

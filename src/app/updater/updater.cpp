#include "app/updater/updater.hpp"

#include <curl/curl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace cvw::update {
namespace {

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

std::optional<unsigned long long> number(std::string_view s) {
  if (!all_digits(s) || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return std::stoull(std::string(s));
}

std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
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

struct Transfer {
  std::string body;
  const ChunkCallback* on_chunk = nullptr;
  CURL* curl = nullptr;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->body.append(data, len);
  if (t->on_chunk && *t->on_chunk) {
    curl_off_t declared = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    (*t->on_chunk)(len, declared >= 0 ? std::optional<std::uint64_t>(declared) : std::nullopt);
  }
  return len;
}

Result<std::string> https_get(const UpdaterSettings& settings, const std::string& url,
                              const ChunkCallback* on_chunk) {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("Could not reach the update server: the HTTP client could not start.");
  Transfer t;
  t.on_chunk = on_chunk;
  t.curl = curl.get();
  char error[CURL_ERROR_SIZE] = {0};
  const std::string agent = "Corvelle Works SQL/" + settings.current_version;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only HTTPS, also after redirects: the description and the package are never fetched in clear.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, settings.timeout_seconds);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (!settings.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return fail(std::string("Could not reach the update server: ") + (error[0] ? error : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    return fail("The update server answered with HTTP status " + std::to_string(status) + ".");
  }
  return std::move(t.body);
}

Result<std::string> decode_base64_text(std::string_view text, const char* what) {
  std::string compact;
  for (char ch : text)
    if (ch != '\n' && ch != '\r' && ch != ' ') compact.push_back(ch);
  auto decoded = util::base64_decode(compact);
  if (!decoded) return fail(std::string("The ") + what + " is not valid base64.");
  return *decoded;
}

}  // namespace

UpdaterSettings default_updater_settings(std::string current_version) {
  UpdaterSettings s;
  s.endpoint = CVW_UPDATE_ENDPOINT;
  s.public_key = CVW_UPDATE_PUBKEY;
  s.current_version = std::move(current_version);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) s.executable = std::string(buf, static_cast<std::size_t>(n));
  return s;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  auto cmp = [](unsigned long long x, unsigned long long y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    const auto &x = va->pre[i], &y = vb->pre[i];
    const bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  return cmp(va->pre.size(), vb->pre.size());
}

Status verify_minisign(std::string_view public_key_file, std::string_view signature_file, std::string_view data) {
  if (sodium_init() < 0) return fail("The signature check could not start.");
  std::string key;
  for (auto line : lines_of(public_key_file)) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    auto decoded = decode_base64_text(line, "update public key");
    if (!decoded) return fail(decoded.error());
    key = *decoded;
    break;
  }
  if (key.size() != 42 || key.compare(0, 2, "Ed") != 0) return fail("The update public key of this build is not a minisign key.");

  const auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[2].starts_with("trusted comment: ")) {
    return fail("The update's signature is not a minisign signature.");
  }
  auto sig = decode_base64_text(lines[1], "update signature");
  if (!sig) return fail(sig.error());
  auto global = decode_base64_text(lines[3], "update signature");
  if (!global) return fail(global.error());
  if (sig->size() != 74 || global->size() != crypto_sign_BYTES) {
    return fail("The update's signature is not a minisign signature.");
  }
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return fail("The update's signature uses an unknown algorithm.");
  if (sig->compare(2, 8, key, 2, 8) != 0) return fail("The update was signed with a key this build does not trust.");

  const auto* pk = reinterpret_cast<const unsigned char*>(key.data() + 10);
  const auto* s = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int bad;
  if (alg == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(s, hash, sizeof hash, pk);
  } else {
    bad = crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk);
  }
  if (bad) return fail("The update's signature does not match the download, so it was not installed.");

  std::string signed_comment = sig->substr(10, 64);
  signed_comment.append(lines[2].substr(17));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), pk)) {
    return fail("The update's trusted comment is not signed by the release key.");
  }
  return {};
}

Result<std::optional<AvailableUpdate>> check_release(const UpdaterSettings& settings) {
  if (settings.endpoint.empty() || settings.public_key.empty()) return fail(kNoUpdateSource);
  std::string url = settings.endpoint;
  for (auto pos = url.find("{{arch}}"); pos != std::string::npos; pos = url.find("{{arch}}")) {
    url.replace(pos, 8, settings.arch);
  }
  auto body = https_get(settings, url, nullptr);
  if (!body) return fail(body.error());
  auto invalid = [](const std::string& why) { return fail("The release description is not valid: " + why + "."); };
  if (!util::json_depth_within(*body, 32)) return invalid("it nests too deeply");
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

Status download_and_install(const UpdaterSettings& settings, const AvailableUpdate& update,
                            const ChunkCallback& on_chunk) {
  auto package = https_get(settings, update.url, &on_chunk);
  if (!package) return fail(package.error());
  auto key = decode_base64_text(settings.public_key, "update public key");
  if (!key) return fail(key.error());
  auto signature = decode_base64_text(update.signature, "update signature");
  if (!signature) return fail(signature.error());
  if (auto ok = verify_minisign(*key, *signature, *package); !ok) return ok;

  if (settings.executable.empty()) return fail("Could not install the update: the running program was not found.");
  const auto dir = settings.executable.parent_path();
  const std::string base = "." + settings.executable.filename().string() + ".update-";
  for (int attempt = 0;; ++attempt) {
    std::string suffix;
    for (unsigned char c : util::random_bytes(6)) suffix.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[c % 36]);
    auto file = util::ReplacementFile::create(dir / (base + suffix), settings.executable);
    if (!file) {
      if (errno == EEXIST && attempt < 5) continue;
      return fail("Could not install the update: " + file.error());
    }
    if (auto s = file->write(*package); !s) return fail("Could not install the update: " + s.error());
    if (auto s = file->commit(); !s) return fail("Could not install the update: " + s.error());
    return {};
  }
}

std::string update_info_json(const AvailableUpdate& update) {
  util::OrderedJson j = util::OrderedJson::object();
  j["version"] = update.version;
  j["current_version"] = update.current_version;
  j["notes"] = update.notes ? util::OrderedJson(*update.notes) : util::OrderedJson(nullptr);
  return util::dump_compact(j);
}

std::string update_progress_json(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  return "{\"downloaded\":" + std::to_string(downloaded) +
         ",\"total\":" + (total ? std::to_string(*total) : std::string("null")) + "}";
}

Result<std::optional<std::string>> check_for_update(const UpdaterSettings& settings, PendingUpdate& pending) {
  auto found = check_release(settings);
  if (!found) return fail(found.error());
  std::optional<std::string> info;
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
    taken = std::exchange(**slot, std::nullopt);
  }
  if (!taken) return fail(kNoUpdateReady);
  std::uint64_t downloaded = 0;
  auto status = download_and_install(settings, *taken, [&](std::size_t len, std::optional<std::uint64_t> total) {
    downloaded += len;
    if (emit_progress) emit_progress(update_progress_json(downloaded, total));
  });
  if (!status) return status;
  if (restart) restart();
  return {};
}

}  // namespace cvw::update

/*
 * Turns a request path from the web view into the bytes and content type of a stored file.
 * serve_asset drives the rest: asset_key normalises the path, a short list of candidate keys is
 * tried in order, and asset_get finds each one by binary search and unpacks its brotli stream.
 * Nothing is kept between calls and the table is only read, so an answer depends on the path and
 * the table alone.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <vector>

#include "util/utf8.hpp"

namespace cvw::app {
namespace {

// Answers -1 for a character that is no hex digit, which keeps it apart from the digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  // The search relies on entries sorted bytewise by key; in an unsorted table a present key could
  // be missed. lower_bound stops at the first key not less than the wanted one, hence the equality
  // check after it.
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == table.entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> asset_get(const AssetTable& table, std::string_view key) {
  const AssetEntry* entry = find_asset(table, key);
  if (!entry) return std::nullopt;
  std::string plain(entry->plain_size, '\0');
  // Goes in as the room in the buffer and comes back as the bytes written, so a stream shorter
  // than plain_size is caught below.
  std::size_t decoded = plain.size();
  auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
  if (BrotliDecoderDecompress(entry->size, entry->data, &decoded, out) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != entry->plain_size) {
    return std::nullopt;
  }
  return plain;
}

std::string asset_key(std::string_view request_path) {
  // The query is cut off before decoding, so an encoded %3F stays part of the name. Decoding comes
  // before the split, so %2F separates parts and %2e%2e counts as "..".
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = util::lossy_utf8(percent_decode(path));
  std::string_view rest = decoded;
  if (rest.empty()) rest = "index.html";
  else if (rest.starts_with('/')) rest.remove_prefix(1);
  std::string key;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    // Empty and "." parts name nothing; ".." is kept so that the key matches no file.
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::string_view content_type_for(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  const std::size_t dot = key.rfind('.');
  // In "/a.d/file" the last dot belongs to a folder, so the file has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string ext = util::ascii_lower(key.substr(dot + 1));
  struct Type { std::string_view ext, type; };
  static constexpr Type kTypes[] = {
      {"html", "text/html"},         {"js", "text/javascript"},     {"mjs", "text/javascript"},
      {"css", "text/css"},           {"json", "application/json"},  {"map", "application/json"},
      {"svg", "image/svg+xml"},      {"png", "image/png"},          {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},        {"webp", "image/webp"},
      {"woff2", "font/woff2"},       {"woff", "font/woff"},         {"ttf", "font/ttf"},
      {"txt", "text/plain"},         {"wasm", "application/wasm"}};
  for (const auto& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  const std::string key = asset_key(request_path);
  std::vector<std::string> candidates;
  // Only a whole ".." part counts: "/a/..b" is an ordinary name, while "/a/.." and "/a/../b" leave
  // the index page as the sole candidate.
  const bool escapes = key.find("/..") != std::string::npos &&
                       (key.ends_with("/..") || key.find("/../") != std::string::npos);
  if (!escapes) candidates = {key, key + ".html", (key == "/" ? "" : key) + "/index.html"};
  candidates.push_back("/index.html");
  for (const auto& candidate : candidates) {
    if (auto bytes = asset_get(table, candidate)) {
      return ServedAsset{candidate, std::move(*bytes), content_type_for(candidate)};
    }
  }
  return std::nullopt;
}

}  // namespace cvw::app

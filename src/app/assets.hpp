#pragma once
// The front end carried inside the executable: a read-only table of brotli streams keyed by
// path ("/index.html"), sorted by key, and the lookup that answers the web view's requests.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cvw::app {

struct AssetEntry {
  std::string_view key;  // "/" and the file's path in the build output
  const unsigned char* data;  // one complete brotli stream
  std::size_t size;
  std::size_t plain_size;
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // ascending by key, bytewise
  // "'sha256-...'" of every script (CR LF taken as LF), ascending.
  std::span<const std::string_view> script_hashes;
};

// The table compiled into this executable (generated at build time).
const AssetTable& embedded_assets();

const AssetEntry* find_asset(const AssetTable& table, std::string_view key);
// The decompressed file, or nothing when the key is missing or its stream is damaged.
std::optional<std::string> asset_get(const AssetTable& table, std::string_view key);

// The table key a request path names: query and fragment dropped, one trailing "/" removed,
// percent-decoded, an empty path taken as "index.html", parts split at "/" and "\".
std::string asset_key(std::string_view request_path);

// By extension, letters compared without regard to case.
std::string_view content_type_for(std::string_view key);

struct ServedAsset {
  std::string key;  // the entry that answered
  std::string bytes;
  std::string_view content_type;
};

// Answers a request of the page: the named file, else the same with ".html", else its
// "/index.html", else "/index.html". Paths with ".." parts never name a file.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace cvw::app

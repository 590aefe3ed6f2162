/*
 * Checks the asset lookup twice: against a small table built in memory, where each fallback can be
 * provoked, and against the table linked into the test executable. The fixture compresses its own
 * files, adds one stream that is not brotli, and sorts the entries as the lookup requires. The
 * tests on the embedded table check its order, its streams and its script hashes, then request
 * real pages through serve_asset.
 */
#include "app/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace cvw::app {
namespace {

// BrotliEncoderCompress reads size as the room available and writes back the length used, so the
// buffer is made large enough first and trimmed afterwards.
std::string compress(const std::string& plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A small front end: pages, a script, a style sheet and one damaged stream.
class AssetsTest : public ::testing::Test {
 protected:
  // Keys and streams are filled completely before any entry is made. Entries hold views and
  // pointers into those strings, and a later push_back could move the strings and leave the
  // entries dangling.
  void SetUp() override {
    const std::map<std::string, std::string> files = {
        {"/index.html", "<title>index</title>"}, {"/404.html", "<title>404</title>"},
        {"/404/index.html", "<title>404</title>"}, {"/assets/app.js", "run()"},
        {"/assets/style.CSS", "body{}"}, {"/docs/index.html", "<title>docs</title>"}};
    for (const auto& [key, content] : files) {
      streams.push_back(compress(content));
      plain.push_back(content.size());
      keys.push_back(key);
    }
    keys.push_back("/broken.html");
    streams.push_back("not brotli at all");
    plain.push_back(10);
    // Sorts indices instead of the vectors, so that key, stream and plain size stay matched.
    // "/broken.html" was appended last and has to move to its place for the binary search to work.
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return keys[a] < keys[b]; });
    for (auto i : order) {
      entries.push_back(AssetEntry{keys[i], reinterpret_cast<const unsigned char*>(streams[i].data()),
                                   streams[i].size(), plain[i]});
    }
    // The span is taken once entries has its final size; growing the vector after this would leave
    // the table pointing at freed memory.
    table.entries = entries;
  }
  std::string served(std::string_view path) {
    auto asset = serve_asset(table, path);
    return asset ? asset->key : "(none)";
  }
  std::vector<std::string> keys, streams;
  std::vector<std::size_t> plain;
  std::vector<AssetEntry> entries;
  AssetTable table;
};

// The cases walk the candidate order. "/404/" loses its slash and finds "/404.html" before
// "/404/index.html" is tried. "/broken" reaches "/broken.html", whose stream does not decode, and
// so goes on to the index page. "/assets/../assets/app.js" is not resolved, although the file it
// would lead to exists.
TEST_F(AssetsTest, RequestsFindTheirFileOrFallBackToIndex) {
  struct Case { const char* path; const char* key; };
  for (auto [path, key] : std::initializer_list<Case>{
           {"", "/index.html"}, {"/", "/index.html"}, {"/index.html", "/index.html"},
           {"/404", "/404.html"}, {"/404/", "/404.html"}, {"/404/index.html", "/404/index.html"},
           {"/docs", "/docs/index.html"}, {"/docs/", "/docs/index.html"},
           {"/made-up-page", "/index.html"}, {"/index.html?tab=2#top", "/index.html"},
           {"/index%2ehtml", "/index.html"}, {"/assets%2Fapp.js", "/assets/app.js"},
           {"/assets\\app.js", "/assets/app.js"}, {"//assets/./app.js", "/assets/app.js"},
           {"/../index.html", "/index.html"}, {"/assets/../assets/app.js", "/index.html"},
           {"/%2e%2e/assets/app.js", "/index.html"}, {"/..", "/index.html"}, {"/%zz", "/index.html"},
           {"/broken.html", "/index.html"}, {"/broken", "/index.html"}}) {
    EXPECT_EQ(served(path), key) << path;
  }
  EXPECT_EQ(serve_asset(table, "/404")->bytes, serve_asset(table, "/404/index.html")->bytes);
  EXPECT_EQ(serve_asset(table, "/docs")->bytes, "<title>docs</title>");
}

// Tests the key alone, before any lookup: the byte %ff is not valid UTF-8 and becomes U+FFFD, a
// lone "%" at the end stays, and ".." survives in the key.
TEST_F(AssetsTest, KeysAreDecodedAndSplitLikePaths) {
  struct Case { const char* path; const char* key; };
  for (auto [path, key] : std::initializer_list<Case>{
           {"", "/index.html"}, {"/", "/index.html"}, {"/a/b/", "/a/b"}, {"/a%20b", "/a b"},
           {"/%ff", "/\xEF\xBF\xBD"}, {"/100%", "/100%"}, {"/a\\b", "/a/b"}, {"/./a", "/a"}, {"/a/../b", "/a/../b"}}) {
    EXPECT_EQ(asset_key(path), key) << path;
  }
}

// With the last fallback gone, an unknown path yields nothing, while "/404" still finds its page.
// The copied entries stay valid because they point into the fixture's strings.
TEST_F(AssetsTest, WithoutAnIndexNothingIsServed) {
  std::vector<AssetEntry> rest;
  for (const auto& e : entries) {
    if (e.key != "/index.html") rest.push_back(e);
  }
  AssetTable partial{rest, {}};
  EXPECT_FALSE(serve_asset(partial, "/made-up"));
  EXPECT_EQ(serve_asset(partial, "/404")->key, "/404.html");
  EXPECT_FALSE(asset_get(table, "/broken.html"));
}

// "/a.d/file" has its only dot in the folder name, so it is typed like a file without an
// extension.
TEST(ContentTypes, FollowTheExtensionWithoutRegardToCase) {
  struct Case { const char* key; const char* type; };
  for (auto [key, type] : std::initializer_list<Case>{
           {"/index.html", "text/html"}, {"/A.HTML", "text/html"}, {"/x/app.js", "text/javascript"},
           {"/x/APP.Js", "text/javascript"}, {"/s.css", "text/css"}, {"/s.CSS", "text/css"},
           {"/m.json", "application/json"}, {"/i.svg", "image/svg+xml"}, {"/f.woff2", "font/woff2"},
           {"/LICENSE", "application/octet-stream"}, {"/a.d/file", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_for(key), type) << key;
  }
}

TEST(EmbeddedAssets, AreSortedWholeAndHashed) {
  const AssetTable& table = embedded_assets();
  ASSERT_FALSE(table.entries.empty());
  std::size_t scripts = 0;
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const auto& e = table.entries[i];
    // Strictly less, so a duplicate key fails here as well as a wrong order.
    if (i) {
      EXPECT_LT(table.entries[i - 1].key, e.key);
    }
    EXPECT_TRUE(e.key.starts_with('/')) << e.key;
    EXPECT_TRUE(asset_get(table, e.key)) << e.key;
    if (e.key.ends_with(".js") || e.key.ends_with(".mjs")) ++scripts;
  }
  EXPECT_TRUE(find_asset(table, "/index.html"));
  // One hash is expected for each script entry. Two scripts with equal content would give equal
  // hashes, which the plain is_sorted check below accepts.
  EXPECT_EQ(table.script_hashes.size(), scripts);
  for (auto hash : table.script_hashes) {
    // A SHA-256 digest is 32 bytes, or 44 characters in base64; with the 8 characters of 'sha256-
    // and the closing quote that makes 53.
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'")) << hash;
  }
  EXPECT_TRUE(std::is_sorted(table.script_hashes.begin(), table.script_hashes.end()));
}

// The pages the web build stores, reached through the same lookup the shell uses.
TEST(EmbeddedAssets, ServeTheWorkspacePageAndTheNotFoundPage) {
  const AssetTable& table = embedded_assets();
  // A front end without scripts is taken to be the placeholder, and the page texts below would not
  // be in it.
  if (table.script_hashes.empty()) GTEST_SKIP() << "the placeholder front end has no pages to check";
  constexpr std::string_view kWorkspace = "Restoring workspace...";
  constexpr std::string_view kNotFound = "<title>404: This page could not be found</title>";
  struct Case { const char* path; const char* key; std::string_view holds; };
  for (auto [path, key, holds] : std::initializer_list<Case>{
           {"/", "/index.html", kWorkspace}, {"/index.html", "/index.html", kWorkspace},
           {"/index.html?tab=2#top", "/index.html", kWorkspace}, {"/made-up-page", "/index.html", kWorkspace},
           {"/404", "/404.html", kNotFound}, {"/404/", "/404.html", kNotFound},
           {"/404.html", "/404.html", kNotFound}, {"/404/index.html", "/404/index.html", kNotFound},
           {"/404%2ehtml", "/404.html", kNotFound}, {"/404?from=menu", "/404.html", kNotFound}}) {
    const auto asset = serve_asset(table, path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->key, key) << path;
    EXPECT_EQ(asset->content_type, "text/html") << path;
    EXPECT_NE(asset->bytes.find(holds), std::string::npos) << path;
  }
  const std::string page = *asset_get(table, "/404.html");
  EXPECT_NE(page.find("<h1>404</h1>"), std::string::npos);
  EXPECT_NE(page.find("This page could not be found."), std::string::npos);
  // One stored stream under both names.
  EXPECT_EQ(find_asset(table, "/404.html")->data, find_asset(table, "/404/index.html")->data);
}

}  // namespace
}  // namespace cvw::app

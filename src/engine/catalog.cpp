/*
 * Keeps the list of recently opened sources, newest first, in memory and in sources.json. Loading
 * decodes the file into entries, and remembering a source updates the locked list and rewrites the
 * whole file from it. Paths must be valid UTF-8 to be stored, while a kind is converted if needed.
 * Both the in-memory update and the listing go through the workspace's lock.
 */
#include <sys/stat.h>

#include "engine/workspace.hpp"
#include "util/files.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace cvw::engine {

namespace {

using util::DecodeStatus;
using util::JsonCursor;
using util::StructField;

// The field callbacks write straight into out, so after a failure it may be half filled and the
// caller must drop it.
DecodeStatus decode_remembered(JsonCursor& c, Remembered& out) {
  StructField fields[] = {
      {"path", false,
       [&](JsonCursor& c) -> DecodeStatus {
         auto v = util::decode_string(c, "path string");
         if (!v) return std::unexpected(v.error());
         out.path = std::move(*v);
         return {};
       }},
      {"kind", false,
       [&](JsonCursor& c) -> DecodeStatus {
         auto v = util::decode_string(c);
         if (!v) return std::unexpected(v.error());
         out.kind = std::move(*v);
         return {};
       }},
  };
  return util::decode_struct(c, "Remembered", fields);
}

}  // namespace

// Entries are collected while decoding runs, but an error anywhere returns the message in place of
// the catalog, so a partly read list does not reach the caller.
Result<Catalog> read_catalog(std::string_view bytes) {
  Catalog catalog;
  auto status = util::decode_document(bytes, [&](JsonCursor& c) -> DecodeStatus {
    StructField fields[] = {
        {"recent", false,
         [&](JsonCursor& c) {
           return util::decode_seq(c, [&](JsonCursor& c) {
             Remembered r;
             auto s = decode_remembered(c, r);
             // An entry joins the list only once it has decoded as a whole; returning the status
             // passes a failure up to the sequence decoder.
             if (s) catalog.recent.push_back(std::move(r));
             return s;
           });
         }},
    };
    return util::decode_struct(c, "Catalog", fields);
  });
  if (!status) return fail(status.error().text());
  return catalog;
}

// Builds compact JSON by hand, for example {"recent":[{"path":"/a.csv","kind":"csv"}]}, and an
// empty list gives {"recent":[]}. The path is appended without conversion, so callers check its
// UTF-8 first, as write_catalog does.
std::string catalog_json(const std::vector<Remembered>& recent) {
  std::string out = "{\"recent\":[";
  for (std::size_t i = 0; i < recent.size(); ++i) {
    if (i) out.push_back(',');
    out.append("{\"path\":");
    util::append_json_string(out, recent[i].path);
    out.append(",\"kind\":");
    util::append_json_string(out, util::lossy_utf8(recent[i].kind));
    out.append("}");
  }
  out.append("]}");
  return out;
}

Result<std::vector<Remembered>> load_recent(const std::filesystem::path& data_dir) {
  const auto file = data_dir / "sources.json";
  struct stat st {};
  // With no file yet, as on a first run, the list is empty and not an error. A file that is found
  // but cannot be read or decoded is reported with its path.
  if (::stat(file.c_str(), &st) != 0) return std::vector<Remembered>{};
  const std::string fault = "Could not restore recent files from " + file.string() + ": ";
  auto bytes = util::read_file(file);
  if (!bytes) return fail(fault + bytes.error());
  auto catalog = read_catalog(*bytes);
  if (!catalog) return fail(fault + catalog.error());
  // The move is explicit because a member of a local object is not moved implicitly on return.
  return std::move(catalog->recent);
}

Status write_catalog(const std::filesystem::path& data_dir, const std::vector<Remembered>& recent) {
  // Every path is checked before the temporary file is created, so a refused list leaves the
  // stored one as it was.
  for (const auto& r : recent) {
    if (!util::is_valid_utf8(r.path)) return fail("path contains invalid UTF-8 characters");
  }
  const std::string text = catalog_json(recent);
  // A fixed temporary name, flushed before the rename so a crash never leaves an empty list.
  auto tmp = util::ReplacementFile::create(data_dir / "sources.json.tmp", data_dir / "sources.json",
                                           {.exclusive = false, .sync = true, .remove_on_failure = false});
  if (!tmp) return fail(tmp.error());
  if (auto s = tmp->write(text); !s) return s;
  return tmp->commit();
}

Status remember_source(Workspace& ws, const std::filesystem::path& path, const std::string& kind) {
  // A path that cannot be stored is refused before it reaches the list, so one odd file name
  // cannot make every later open fail.
  if (!util::is_valid_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
  // The lock is held until the function returns, file write included, so two calls cannot write
  // their lists in the wrong order.
  auto list = ws.recent.lock();
  if (!list) return fail(kWorkspaceLockSentence);
  auto& recent = **list;
  // Removing an equal path before inserting at the front moves a reopened source to the top, with
  // its new kind and without a duplicate.
  std::erase_if(recent, [&](const Remembered& r) { return same_path(r.path, path); });
  recent.insert(recent.begin(), Remembered{path.native(), kind});
  // The oldest entry is at the back, so a 41st source pushes that one out. Reopening one of 40
  // drops nothing, since its old entry was erased first.
  if (recent.size() > 40) recent.resize(40);
  return write_catalog(ws.data_dir, recent);
}

// Copies the entries into records under the lock, in list order, so the caller can use the result
// after the lock is released.
Result<std::vector<SourceRecord>> list_recent_sources(Workspace& ws) {
  auto list = ws.recent.lock();
  if (!list) return fail(kWorkspaceLockSentence);
  std::vector<SourceRecord> out;
  out.reserve((*list)->size());
  for (const auto& r : **list) {
    SourceRecord rec;
    const std::filesystem::path p(r.path);
    rec.id = source_id(p);
    rec.name = file_name_text(p);
    rec.path = path_text(p);
    rec.kind = r.kind;
    out.push_back(std::move(rec));
  }
  return out;
}

// Compares the text of two paths by component, without touching the file system. "/a//b/./c/"
// equals "/a/b/c", but "a" and "/a" differ, ".." is not resolved and symbolic links are not
// followed.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto components = [](const std::string& s) {
    // The parts are views into the paths' own strings, so they are valid only while a and b live.
    std::vector<std::string_view> parts;
    std::string_view v(s);
    const bool absolute = !v.empty() && v.front() == '/';
    std::size_t i = 0;
    // For "a/" the second pass starts at i = 2, the end of the text, where substr is still valid
    // and gives an empty part that is skipped.
    while (i <= v.size()) {
      const auto j = v.find('/', i);
      const auto part = v.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      if (!part.empty() && part != ".") parts.push_back(part);
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    return std::pair(absolute, parts);
  };
  return components(a.native()) == components(b.native());
}

}  // namespace cvw::engine

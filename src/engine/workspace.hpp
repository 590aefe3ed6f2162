#pragma once
// The shared object of the local side: the data folder, the open sources by id, the recent
// list, and the cancel flag and gate of the query an AI application runs.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/sqlite_policy.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/poisonable_mutex.hpp"
#include "util/result.hpp"

namespace cvw::engine {

inline constexpr const char* kWorkspaceLockSentence =
    "The workspace operation failed. Restart the app before continuing.";
inline constexpr const char* kSourceNotOpenSentence =
    "This source is not open. Open it again from Explorer.";

// What the page and the AI bridge know of a source (local, recent or remote).
struct SourceRecord {
  std::string id;
  std::string name;
  std::string path;
  std::string kind;
  bool writable = false;
  bool mcp_schema = false;
  bool mcp_rows = false;
  std::uint64_t revision = 0;
  std::string session;
  bool operator==(const SourceRecord&) const = default;
};

util::OrderedJson source_record_value(const SourceRecord& record);
std::string source_record_json(const SourceRecord& record);
// A JSON array of records.
std::string source_records_json(const std::vector<SourceRecord>& records);

enum class BackendKind { sqlite, csv, sql };

// The connection of a SQLite source and its interrupt handle.
struct SqliteBackend {
  // Replaced together with the connection when write access changes.
  util::Guarded<std::shared_ptr<InterruptHandle>> interrupt;
  // Only ever try-locked: a busy source is reported, never waited for.
  util::Guarded<SqliteConnection> connection;
  std::atomic<bool> writable{false};
};

struct Grants {
  bool mcp_schema = false;
  bool mcp_rows = false;
};

// Which file a source was opened on: a path may later name another file.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct LocalSource {
  BackendKind backend = BackendKind::sqlite;
  std::unique_ptr<SqliteBackend> sqlite;  // set exactly for BackendKind::sqlite
  std::filesystem::path path;             // canonical
  std::string kind;
  std::string session;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> revision{0};
  util::Guarded<Grants> grants;
  FileIdentity file;
};

struct Remembered {
  std::string path;
  std::string kind;
  bool operator==(const Remembered&) const = default;
};

struct Catalog {
  std::vector<Remembered> recent;
};

struct Workspace {
  std::filesystem::path data_dir;
  CancelFlag mcp_cancel = std::make_shared<std::atomic<bool>>(false);
  // Moves on at every Stop of the user's (stop_mcp_queries); a batch of AI calls that sees it
  // move ends.
  std::atomic<std::uint64_t> mcp_stops{0};
  util::Guarded<std::unordered_map<std::string, std::shared_ptr<LocalSource>>> sources;
  util::Guarded<std::vector<Remembered>> recent;
  util::PoisonableMutex mcp_gate;  // guards no data: one AI-application query at a time
};

Result<std::shared_ptr<Workspace>> create_workspace(const std::filesystem::path& data_dir);

// Opens a file as a source, or gives the record of the source already open on it.
Result<SourceRecord> open_source(Workspace& workspace, const std::filesystem::path& path, bool writable);

Result<std::shared_ptr<LocalSource>> find_source(Workspace& workspace, std::string_view id);
// Nothing, or why the source cannot be closed now: its connection is in use or in a transaction.
Status check_closable(LocalSource& source);
// A copy of the source's grants, taken under their lock.
Result<Grants> grants_of(const LocalSource& source);
Result<SourceRecord> build_source_record(const LocalSource& source);

// First 24 hex digits of the SHA-256 of the path's text.
std::string source_id(const std::filesystem::path& path);
// The path's text with anything that is not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
std::string file_name_text(const std::filesystem::path& path);

// Kind from the extension: "csv" (csv, tsv), "sql", or "sqlite".
std::string source_kind(const std::filesystem::path& path);

Status validate_sqlite_file(sqlite3* db);

Result<std::vector<SourceRecord>> list_local_sources(Workspace& workspace, bool exposed_only);

// realpath(3) of an existing file, or "Could not open {path}: {error}".
Result<std::filesystem::path> canonical_source_path(const std::filesystem::path& path);

// The identity of a regular file, or one sentence naming the path and what it is instead
// (a folder, a pipe, a device, a socket). Only stats the path.
Result<FileIdentity> regular_file_identity(const std::filesystem::path& canonical);
std::string non_regular_file_sentence(const std::filesystem::path& path, mode_t mode);
// What a file of this mode is instead of a regular file: "a folder", "a pipe", "a device", ...
const char* non_regular_kind(mode_t mode);

// Opens a source's file for reading, only when it is a regular file: a path that names a pipe
// now (the file was swapped since it was opened) would hold the open, and then each read, for
// ever. Gives the non-regular sentence, or the operating system's text.
Result<util::UniqueFd> open_regular_file(const std::filesystem::path& path);

// open_sqlite_connection, refused when write access is asked for a file SQLite can only read, or
// for one in a folder where SQLite cannot make its journal.
Result<SqliteConnection> open_source_connection(const std::filesystem::path& path, bool writable);

// A new connection on an open source's path. Its connection is empty when the path names
// another file now than the one the source was opened on (the source is stale); a path that
// names no regular file now is refused with the open's sentence.
struct Reopened {
  SqliteConnection connection;
};
Result<Reopened> reopen_source_connection(const LocalSource& source, bool writable);

// Drops a stale source and opens its path afresh (new session), as any open of the path does.
// The caller holds the stale source's connection lock and has seen it outside a transaction.
Result<SourceRecord> replace_stale_source(Workspace& workspace, const LocalSource& stale, bool writable);

// --- recent files ---

// Parses "sources.json"; the error is the reader's description (with line and column).
Result<Catalog> read_catalog(std::string_view bytes);
std::string catalog_json(const std::vector<Remembered>& recent);
Result<std::vector<Remembered>> load_recent(const std::filesystem::path& data_dir);
Status write_catalog(const std::filesystem::path& data_dir, const std::vector<Remembered>& recent);
Status remember_source(Workspace& workspace, const std::filesystem::path& path, const std::string& kind);
Result<std::vector<SourceRecord>> list_recent_sources(Workspace& workspace);

// Component-wise, byte-exact path equality; empty and "." components skipped.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace cvw::engine

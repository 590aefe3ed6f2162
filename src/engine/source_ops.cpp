/*
 * Creates, opens and closes the sources of a Workspace, switches their write access, and sets or
 * withdraws their AI grants. Operations on one open source resolve its id through find_source and
 * report a failure as a sentence. The SQLite connection lock is only tried here, never waited for,
 * so a running query leads to a busy answer and not a hang. Cancelling bypasses that lock through
 * a flag and a separately locked interrupt handle. Steps that can fail come before those that
 * change shared state wherever a source is switched over.
 */
#include "engine/source_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "engine/sqlite_policy.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace cvw::engine {
namespace {

constexpr const char* kGrantNotSqlite = "Import CSV into SQLite before exposing it to an AI app.";
constexpr const char* kNotSqlite = "Choose a SQLite database.";
constexpr const char* kWritableBusy = "Wait for the current database operation to finish.";
constexpr const char* kWritableTransaction =
    "Commit or roll back the open transaction before changing write access.";
constexpr const char* kQuitTransaction = "Commit or roll back open transactions before quitting.";
constexpr const char* kNotRecent = "This file is no longer in recent files. Use Open file to locate it.";
constexpr const char* kBadExtension = "Choose a database filename ending in .sqlite, .sqlite3 or .db.";
constexpr const char* kNewFileName = "Choose a new database filename: ";

// SQLite turns autocommit off between BEGIN and the matching COMMIT or ROLLBACK. A null handle
// counts as having no transaction.
bool in_transaction(sqlite3* db) { return db && sqlite3_get_autocommit(db) == 0; }

// Lower-cased text after the last "." of the file name; none for "name" or ".name".
std::string extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // With these rules "a.b.DB" gives "db", while ".db" gives nothing and is refused by
  // create_database.
  if (dot == std::string::npos || dot == 0) return {};
  return util::ascii_lower(std::string_view(name).substr(dot + 1));
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Gives the new, empty file its user version through its URI, so no byte of the name is read
// as a URI parameter or fragment.
Status stamp_new_database(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(sqlite_file_uri(path).c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                     SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  // sqlite3_open_v2 can hand back a handle even when it fails. It has to be closed and holds the
  // error text, so it is owned before rc is tested.
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  if (rc != SQLITE_OK) return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  // Setting the version makes SQLite write the first page, so the file stops being zero bytes long
  // and becomes a real database.
  if (sqlite3_exec(raw, "PRAGMA user_version=1;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(sqlite3_errmsg(raw));
  }
  return {};
}

}  // namespace

std::string sqlite_file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  // "file://" and an empty authority: a path that starts with "//" is not read as a host.
  std::string uri = "file://";
  for (const char ch : absolute.native()) {
    // Bytes from 0x80 up may be negative as char and would then index outside kHex. As unsigned,
    // 0xC3 gives indexes 12 and 3, hence %C3.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri;
}

Status close_source(Workspace& workspace, std::string_view id) {
  auto found = find_source(workspace, id);
  if (!found) return fail(found.error());
  LocalSource& source = **found;
  // Refuses before anything is changed, so a source that cannot be closed keeps its grants.
  if (auto closable = check_closable(source); !closable) return closable;
  {
    // Grants go first because a request that already holds the source can outlive its removal from
    // the map; local_schema reads them again and discards its result. The lock ends with this
    // block, before the map lock is taken.
    auto grants = source.grants.lock();
    if (!grants) return fail(kWorkspaceLockSentence);
    (*grants)->mcp_schema = false;
    (*grants)->mcp_rows = false;
  }
  auto sources = workspace.sources.lock();
  if (!sources) return fail(kWorkspaceLockSentence);
  (*sources)->erase(std::string(id));
  return {};
}

Result<SourceRecord> grant_ai_access(Workspace& workspace, std::string_view id, bool schema, bool rows) {
  auto found = find_source(workspace, id);
  if (!found) return fail(found.error());
  LocalSource& source = **found;
  if (source.kind != "sqlite") return fail(kGrantNotSqlite);
  {
    // Both flags are overwritten on each call, so passing false twice withdraws access. Row access
    // depends on schema access: schema false with rows true stores false for both.
    auto grants = source.grants.lock();
    if (!grants) return fail(kWorkspaceLockSentence);
    (*grants)->mcp_schema = schema;
    (*grants)->mcp_rows = schema && rows;
  }
  return build_source_record(source);
}

void stop_mcp_queries(Workspace& workspace) {
  workspace.mcp_stops.fetch_add(1);
  workspace.mcp_cancel->store(true);
}

Status cancel_source(Workspace& workspace, std::string_view id) {
  auto found = find_source(workspace, id);
  if (!found) return fail(found.error());
  LocalSource& source = **found;
  // Set first, so the request stands even if the interrupt handle cannot be locked. The connection
  // lock is left alone, since the query to be stopped may be holding it.
  source.cancel->store(true);
  if (source.backend == BackendKind::sqlite) {
    auto handle = source.sqlite->interrupt.lock();
    if (!handle) return fail(kWorkspaceLockSentence);
    if (**handle) (**handle)->interrupt();
  }
  return {};
}

Result<SourceRecord> set_local_writable(Workspace& workspace, std::string_view id, bool enabled) {
  auto found = find_source(workspace, id);
  if (!found) return fail(found.error());
  LocalSource& source = **found;
  if (source.backend != BackendKind::sqlite || !source.sqlite) return fail(kNotSqlite);

  // Held to the end, so no query can start on the old connection while it is being replaced.
  auto connection = source.sqlite->connection.try_lock();
  if (!connection) return fail(kWritableBusy);
  // Closing a connection rolls back its open transaction, so the switch is refused while there is
  // one.
  if (in_transaction((*connection)->get())) return fail(kWritableTransaction);

  auto reopened = reopen_source_connection(source, enabled);
  if (!reopened) return fail(reopened.error());
  // The file was replaced on disk: never switch the source over to it silently.
  if (!reopened->connection) return replace_stale_source(workspace, source, enabled);
  SqliteConnection* fresh = &reopened->connection;
  {
    // On failure the new connection closes with `reopened` and the old one stays.
    auto handle = source.sqlite->interrupt.lock();
    // This is the last point at which the switch can be abandoned. The handle is replaced under
    // its own lock before the old connection closes, so cancel_source does not interrupt a closed
    // connection.
    if (!handle) return fail(kWorkspaceLockSentence);
    **handle = fresh->interrupt_handle();
  }
  **connection = std::move(*fresh);  // closes the old connection
  source.sqlite->writable.store(enabled);
  source.revision.fetch_add(1);
  return build_source_record(source);
}

Status check_local_quit(Workspace& workspace) {
  auto sources = workspace.sources.lock();
  if (!sources) return fail(kWorkspaceLockSentence);
  for (auto& [id, source] : **sources) {
    if (source->backend != BackendKind::sqlite || !source->sqlite) continue;
    auto connection = source->sqlite->connection.try_lock();
    // A busy source may have a transaction that cannot be seen without the lock, so it blocks
    // quitting as well.
    if (!connection) return fail(kQuitBusySentence);
    if (in_transaction((*connection)->get())) return fail(kQuitTransaction);
  }
  return {};
}

Result<std::vector<std::string>> list_open_transactions(Workspace& workspace) {
  auto sources = workspace.sources.lock();
  if (!sources) return fail(kWorkspaceLockSentence);
  std::vector<std::string> ids;
  for (auto& [id, source] : **sources) {
    if (source->backend != BackendKind::sqlite || !source->sqlite) continue;
    auto connection = source->sqlite->connection.try_lock();
    // Busy sources are passed over here, unlike in check_local_quit, so an id missing from the
    // result does not prove that the source has no transaction.
    if (connection && in_transaction((*connection)->get())) ids.push_back(id);
  }
  std::ranges::sort(ids);
  return ids;
}

Result<SourceRecord> open_recent_source(Workspace& workspace, std::string_view id) {
  std::filesystem::path entry;
  {
    auto recent = workspace.recent.lock();
    if (!recent) return fail(kWorkspaceLockSentence);
    bool found = false;
    for (const auto& remembered : **recent) {
      // The ids are recomputed from the remembered paths. The match is copied out so that the lock
      // is released before the file is opened.
      if (source_id(remembered.path) == id) {
        entry = remembered.path;
        found = true;
        break;
      }
    }
    if (!found) return fail(kNotRecent);
  }
  // Comparing resolved paths lets another spelling or a link still reach the analysis database. If
  // either path cannot be resolved, the entry is opened as an ordinary file.
  auto analysis = canonical_source_path(workspace.data_dir / kAnalysisFileName);
  auto canonical = canonical_source_path(entry);
  if (analysis && canonical && same_path(*analysis, *canonical)) return open_analysis_database(workspace);
  return open_source(workspace, entry, false);
}

Result<SourceRecord> open_analysis_database(Workspace& workspace) {
  const std::filesystem::path path = workspace.data_dir / kAnalysisFileName;
  struct stat st {};
  auto record = ::stat(path.c_str(), &st) == 0 ? open_source(workspace, path, true)
                                               : create_database(workspace, path);
  if (!record) return record;
  // An already writable source is returned as it is; otherwise its connection is reopened, which
  // can be refused as busy or in a transaction.
  if (record->writable) return record;
  return set_local_writable(workspace, record->id, true);
}

Result<SourceRecord> create_database(Workspace& workspace, const std::filesystem::path& path) {
  const std::string extension = extension_of(path);
  if (extension != "sqlite" && extension != "sqlite3" && extension != "db") return fail(kBadExtension);

  {
    // O_EXCL refuses an existing name, so no file is overwritten and the cleanup below concerns
    // one made by this call. The descriptor closes before SQLite opens the file, because closing
    // it later would drop the process's POSIX locks on that file.
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return fail(kNewFileName + util::os_error_text(errno));
  }

  auto remove_file = [&] {
    // The error_code overload keeps a failed removal from throwing and hiding the original error.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  };
  if (auto stamped = stamp_new_database(path); !stamped) {
    remove_file();
    return fail(stamped.error());
  }
  auto record = open_source(workspace, path, true);
  // A file left behind would make O_EXCL refuse the next attempt under the same name.
  if (!record) remove_file();
  return record;
}

}  // namespace cvw::engine

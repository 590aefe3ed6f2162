#include "engine/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace cvw::engine {

namespace {

// Follows symbolic links, as stat does. A path that can't be examined gives nothing, which
// compares unequal to every stored identity.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// The id depends on the path alone and stays the same across opens; the random session tells one
// open of a path from the next.
std::string new_session() { return util::base64_encode(util::random_bytes(16)); }

}  // namespace

// The sentences are those of closing the source.
Status check_closable(LocalSource& source) {
  if (source.backend != BackendKind::sqlite) return {};
  // Tries the lock rather than waiting, so a running statement leads to a refusal at once.
  auto conn = source.sqlite->connection.try_lock();
  if (!conn) return fail("Cancel the running operation before closing this database.");
  // Autocommit is 0 while a transaction is open, and closing the connection would roll that
  // transaction back. An empty connection has none and passes.
  if ((*conn)->get() && sqlite3_get_autocommit((*conn)->get()) == 0) {
    return fail("Commit or roll back the open transaction before closing this database.");
  }
  return {};
}

util::OrderedJson source_record_value(const SourceRecord& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["path"] = r.path;
  j["kind"] = r.kind;
  j["writable"] = r.writable;
  j["mcpSchema"] = r.mcp_schema;
  j["mcpRows"] = r.mcp_rows;
  j["revision"] = r.revision;
  j["session"] = r.session;
  return j;
}

std::string source_record_json(const SourceRecord& record) {
  return util::dump_compact(source_record_value(record));
}

// Joins the records' own JSON texts with commas; no records give "[]".
std::string source_records_json(const std::vector<SourceRecord>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    out += source_record_json(records[i]);
  }
  return out + "]";
}

std::string path_text(const std::filesystem::path& path) { return util::lossy_utf8(path.native()); }

std::string file_name_text(const std::filesystem::path& path) {
  return util::lossy_utf8(path.filename().native());
}

// Hashes the path as given, without resolving it, so callers pass the canonical path to get one id
// however the file was reached. The 24 hex digits keep 96 bits of the hash.
std::string source_id(const std::filesystem::path& path) {
  return util::sha256_hex(path_text(path)).substr(0, 24);
}

std::string source_kind(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // A leading dot doesn't start an extension: ".csv" counts as "sqlite", while "data.CSV" gives
  // "csv" and "a.csv.sql" gives "sql".
  if (dot == std::string::npos || dot == 0) return "sqlite";
  const std::string ext = util::ascii_lower(std::string_view(name).substr(dot + 1));
  if (ext == "csv" || ext == "tsv") return "csv";
  if (ext == "sql") return "sql";
  return "sqlite";
}

Result<std::filesystem::path> canonical_source_path(const std::filesystem::path& path) {
  // realpath needs room for PATH_MAX bytes when it is given a buffer.
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) {
    return fail("Could not open " + path_text(path) + ": " + util::os_error_text(errno));
  }
  return std::filesystem::path(buf);
}

Result<FileIdentity> regular_file_identity(const std::filesystem::path& canonical) {
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) {
    return fail("Could not open " + path_text(canonical) + ": " + util::os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(non_regular_file_sentence(canonical, st.st_mode));
  return FileIdentity{st.st_dev, st.st_ino};
}

const char* non_regular_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

std::string non_regular_file_sentence(const std::filesystem::path& path, mode_t mode) {
  return "Could not open " + path_text(path) + ": it is " + non_regular_kind(mode) + ", not a regular file.";
}

Result<util::UniqueFd> open_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(util::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(non_regular_file_sentence(path, st.st_mode));
  // O_NONBLOCK: a pipe swapped in after the stat must not hold the open either.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // A lease another program holds on the file (a file server's) refuses a non-blocking open;
  // a plain open waits for the lease to be given up, as every other reader of the file does.
  if (!fd && errno == EWOULDBLOCK) fd = util::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(util::os_error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return fail(util::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(non_regular_file_sentence(path, st.st_mode));
  if (::fcntl(fd.get(), F_SETFL, O_RDONLY) != 0) return fail(util::os_error_text(errno));
  return fd;
}

Result<SqliteConnection> open_source_connection(const std::filesystem::path& path, bool writable) {
  auto conn = open_sqlite_connection(path, writable);
  if (!conn) return conn;
  // SQLite falls back to reading a file it may not write (mode, immutable flag, read-only
  // mount) without a word; write access must not be promised then.
  if (writable && sqlite3_db_readonly(conn->get(), "main") == 1) {
    return fail("This database file cannot be written: " + path_text(path) +
                " can only be opened for reading.");
  }
  // Nor when SQLite cannot make its journal (or its -wal and -shm files) beside the file: the
  // first change would fail.
  if (writable) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EROFS || errno == EPERM)) {
      return fail("This database cannot be written: its folder " + path_text(folder) +
                  " cannot be written, and SQLite needs it for the journal of every change.");
    }
  }
  return conn;
}

Result<Reopened> reopen_source_connection(const LocalSource& source, bool writable) {
  // SQLite's own open of a pipe would wait for a writer, holding the source for ever.
  if (auto regular = regular_file_identity(source.path); !regular) return fail(regular.error());
  auto conn = open_source_connection(source.path, writable);
  if (!conn) return fail(conn.error());
  // Taken after the open: if it still matches, the connection is on the source's own file.
  if (identity_of(source.path) != std::optional<FileIdentity>(source.file)) return Reopened{};
  return Reopened{std::move(*conn)};
}

// The caller must keep its own shared pointer to the stale source: the erase drops the map's, and
// the path is still read afterwards.
Result<SourceRecord> replace_stale_source(Workspace& ws, const LocalSource& stale, bool writable) {
  const std::string id = source_id(stale.path);
  {
    auto sources = ws.sources.lock();
    if (!sources) return fail(kWorkspaceLockSentence);
    auto it = (*sources)->find(id);
    // Compares the pointer as well as the id, so a newer source already registered for this path
    // is left in place.
    if (it != (*sources)->end() && it->second.get() == &stale) (*sources)->erase(it);
  }
  // Runs after the map's lock is released, since open_source takes that lock itself.
  return open_source(ws, stale.path, writable);
}

// Opening a connection doesn't prove that the file is a database, because SQLite reads it lazily.
// This query forces the header and schema to be read. An empty file passes, as SQLite treats it as
// a database without tables.
Status validate_sqlite_file(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &raw, nullptr) != SQLITE_OK) {
    return fail(sqlite3_errmsg(db));
  }
  auto stmt = make_statement(raw);
  const int rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(db));
  (void)sqlite3_column_int64(raw, 0);
  return {};
}

Result<std::shared_ptr<Workspace>> create_workspace(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail("The data folder " + data_dir.string() + " could not be created: " + util::os_error_text(ec.value()));
  ::chmod(data_dir.c_str(), 0700);
  // Loaded before the workspace is built, so a recent list that can't be loaded makes the creation
  // fail rather than start with an empty list.
  auto recent = load_recent(data_dir);
  if (!recent) return fail(recent.error());
  auto ws = std::make_shared<Workspace>();
  ws->data_dir = data_dir;
  if (auto list = ws->recent.lock()) **list = std::move(*recent);
  return ws;
}

Result<Grants> grants_of(const LocalSource& source) {
  // The lock is taken only to copy them; the source itself is not changed.
  auto g = const_cast<LocalSource&>(source).grants.lock();
  if (!g) return fail(kWorkspaceLockSentence);
  return **g;
}

// Takes the grants lock but not the connection's; writable and revision are atomics. A source busy
// with a query can therefore still be described.
Result<SourceRecord> build_source_record(const LocalSource& source) {
  auto found = grants_of(source);
  if (!found) return fail(found.error());
  const Grants grants = *found;
  SourceRecord r;
  r.id = source_id(source.path);
  r.name = file_name_text(source.path);
  r.path = path_text(source.path);
  r.kind = source.kind;
  // The backend is tested first because sqlite is null for CSV and SQL sources.
  r.writable = source.backend == BackendKind::sqlite && source.sqlite->writable.load();
  r.mcp_schema = grants.mcp_schema;
  r.mcp_rows = grants.mcp_rows;
  r.revision = source.revision.load();
  r.session = source.session;
  return r;
}

Result<SourceRecord> open_source(Workspace& ws, const std::filesystem::path& path, bool writable) {
  auto canonical = canonical_source_path(path);
  if (!canonical) return fail(canonical.error());
  // Only looked at, never opened: a pipe would hold the open for ever, and a folder or a device
  // is no source.
  auto regular = regular_file_identity(*canonical);
  if (!regular) return fail(regular.error());
  const std::string id = source_id(*canonical);
  const std::optional<FileIdentity> file = *regular;

  {
    // Held just for this block, so that opening the database below doesn't block other users of
    // the map.
    auto sources = ws.sources.lock();
    if (!sources) return fail(kWorkspaceLockSentence);
    auto it = (*sources)->find(id);
    if (it != (*sources)->end()) {
      // A source that is already open is returned as it is: the writable argument doesn't change
      // its connection, and the record shows the access it really has.
      auto& open = *it->second;
      // CSV and SQL files are read afresh each time, so only a database can go stale.
      if (open.backend != BackendKind::sqlite || !file || open.file == *file) return build_source_record(open);
      // The path now names another file (the old one was replaced or deleted): the open
      // connection is stale, and it goes unless closing it would be refused.
      if (auto ok = check_closable(open); !ok) return fail(ok.error());
      (*sources)->erase(it);
    }
  }

  auto shared = std::make_shared<LocalSource>();
  LocalSource& source = *shared;
  source.kind = source_kind(*canonical);
  source.path = *canonical;
  if (file) source.file = *file;
  if (source.kind == "csv") {
    source.backend = BackendKind::csv;
  } else if (source.kind == "sql") {
    source.backend = BackendKind::sql;
  } else {
    // Every extension other than csv, tsv and sql ends up here, so the validation decides whether
    // the file is a database.
    auto conn = open_source_connection(*canonical, writable);
    if (!conn) return fail(conn.error());
    if (auto valid = validate_sqlite_file(conn->get()); !valid) {
      return fail("This file is not a readable SQLite database: " + valid.error());
    }
    source.backend = BackendKind::sqlite;
    source.sqlite = std::make_unique<SqliteBackend>();
    source.sqlite->writable.store(writable);
    // The handle must be taken before the next line moves the connection away.
    if (auto h = source.sqlite->interrupt.lock()) **h = conn->interrupt_handle();
    if (auto c = source.sqlite->connection.lock()) **c = std::move(*conn);
  }
  source.session = new_session();

  auto record = build_source_record(*shared);
  if (!record) return record;
  // Comes before the registration: if remembering fails, the new source is dropped with its
  // connection and the map is unchanged.
  if (auto remembered = remember_source(ws, shared->path, shared->kind); !remembered) {
    return fail(remembered.error());
  }
  auto sources = ws.sources.lock();
  if (!sources) return fail(kWorkspaceLockSentence);
  (**sources)[id] = std::move(shared);
  return record;
}

// Returns a shared pointer, so the source stays alive for the caller even if it is removed from
// the map meanwhile.
Result<std::shared_ptr<LocalSource>> find_source(Workspace& ws, std::string_view id) {
  auto sources = ws.sources.lock();
  if (!sources) return fail(kWorkspaceLockSentence);
  auto it = (*sources)->find(std::string(id));
  if (it == (*sources)->end()) return fail(kSourceNotOpenSentence);
  return it->second;
}

// The map stays locked while each source's grants are locked in turn. Code that holds a grants
// lock must therefore not wait for the map, or the two could deadlock. The order of the records is
// that of an unordered map, so it is not fixed.
Result<std::vector<SourceRecord>> list_local_sources(Workspace& ws, bool exposed_only) {
  auto sources = ws.sources.lock();
  if (!sources) return fail(kWorkspaceLockSentence);
  std::vector<SourceRecord> out;
  for (auto& [id, source] : **sources) {
    auto record = build_source_record(*source);
    // One source that can't be described fails the whole list, so a caller doesn't get a partial
    // one.
    if (!record) return fail(record.error());
    // The schema grant alone decides exposure; a source with just the rows grant is left out.
    if (exposed_only && !record->mcp_schema) continue;
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace cvw::engine

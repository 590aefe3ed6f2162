#include "remote/pg_link.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/client_io.hpp"
#include "remote/row_cells.hpp"

namespace cvw::remote {

namespace {

// Lets PgConnPtr own a connection, so each early return in open_postgres_link also closes a
// half-made one. unique_ptr does not call it for null.
struct ConnFinish {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, ConnFinish>;

// Frees one result. The pointers PQgetvalue hands out point into the result, so collect keeps it
// alive until on_result has returned.
struct ResultClear {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgResultPtr = std::unique_ptr<PGresult, ResultClear>;

// Notices (a false pg_cancel_backend warns, for one) must not reach standard error.
void ignore_notice(void*, const char*) {}

// What the statement checks and the row conversion read the session with, whatever the server,
// database or role configured. A SET SESSION AUTHORIZATION or a role switch is undone with them.
const char* kSessionSettings =
    "SET DateStyle = 'ISO, MDY'; SET IntervalStyle = 'postgres'; SET TimeZone = 'UTC'; "
    "SET extra_float_digits = 2; SET bytea_output = 'hex'; SET standard_conforming_strings = on";
// keep_settings sends this ahead of kSessionSettings. client_encoding stands here and not there
// because the connection string already sets it at connect, so only a restore has to.
const char* kRestoreSettings = "SET SESSION AUTHORIZATION DEFAULT; RESET ROLE; SET client_encoding = 'UTF8'";

// The pinned settings the server reports whenever they change (ParameterStatus).
constexpr std::pair<const char*, const char*> kReportedSettings[] = {
    {"DateStyle", "ISO, MDY"},
    {"IntervalStyle", "postgres"},
    {"TimeZone", "UTC"},
    {"standard_conforming_strings", "on"},
    {"client_encoding", "UTF8"},
};

// Pinned settings the server does not report, which a function of the database may still
// change: read back after each script, in this order.
const char* kUnreportedState = "SELECT current_setting('extra_float_digits'), current_setting('bytea_output')";
constexpr std::pair<const char*, const char*> kUnreportedSettings[] = {
    {"extra_float_digits", "2"},
    {"bytea_output", "hex"},
};

// The values of the first row of a query.
class StateRow final : public RowSink {
 public:
  Status row(std::vector<engine::Cell> cells) override {
    if (values.empty()) {
      for (auto& c : cells) values.push_back(std::move(c.value));
    }
    return {};
  }
  Status affected(std::uint64_t) override { return {}; }
  std::vector<std::string> values;
};

// The row count from the command tag: "INSERT 0 3" gives 3 and "SELECT 5" gives 5. A command
// without a count, such as CREATE TABLE, yields an empty text and so 0, and from_chars leaves n at
// 0 when it cannot parse.
std::uint64_t command_count(const PGresult* r) {
  const char* text = PQcmdTuples(const_cast<PGresult*>(r));
  std::uint64_t n = 0;
  if (text && *text) std::from_chars(text, text + std::char_traits<char>::length(text), n);
  return n;
}

class PgLink final : public RemoteLink {
 public:
  explicit PgLink(PgConnPtr conn) : conn_(std::move(conn)) {}

  RemoteKind kind() const override { return RemoteKind::postgres; }

  // Learns the result columns without running the statement: the server parses it as the unnamed
  // prepared statement, then describes that. The two exchanges need a collect each, and the first
  // must succeed before the second has anything to describe. A statement that returns no rows
  // gives an empty list.
  LinkResult<std::vector<ColumnInfo>> describe(std::string_view sql, const Watch& watch) override {
    const std::string text(sql);
    if (auto s = begin(PQsendPrepare(conn_.get(), "", text.c_str(), 0, nullptr), watch); !s) {
      return std::unexpected(s.error());
    }
    if (auto s = collect(watch, [](const PGresult*) { return Status{}; }); !s) return std::unexpected(s.error());
    std::vector<ColumnInfo> columns;
    if (auto s = begin(PQsendDescribePrepared(conn_.get(), ""), watch); !s) return std::unexpected(s.error());
    auto s = collect(watch, [&](const PGresult* r) {
      columns = result_columns(r);
      return Status{};
    });
    if (!s) return std::unexpected(s.error());
    return columns;
  }

  LinkStatus execute(std::string_view sql, const Watch& watch) override {
    const std::string text(sql);
    if (auto s = begin(PQsendQuery(conn_.get(), text.c_str()), watch); !s) return s;
    return collect(watch, [](const PGresult*) { return Status{}; });
  }

  // Passes rows to the sink one at a time instead of holding the whole result in memory. With
  // several statements in sql, the callback sees the rows of each followed by its closing result,
  // in order.
  LinkStatus stream(std::string_view sql, const Watch& watch, RowSink& sink) override {
    const std::string text(sql);
    const int sent = PQsendQuery(conn_.get(), text.c_str());
    // libpq accepts single-row mode only right after a successful send and before the first result
    // is fetched, so this cannot move below begin or into collect.
    if (sent) PQsetSingleRowMode(conn_.get());
    if (auto s = begin(sent, watch); !s) return s;
    std::vector<ColumnInfo> columns;
    bool columns_known = false;
    std::vector<RawValue> values;
    std::vector<bool> binary;
    return collect(watch, [&](const PGresult* r) -> Status {
      switch (PQresultStatus(r)) {
        case PGRES_SINGLE_TUPLE: {
          // A row the sink does not want is dropped before conversion but has still been read,
          // which keeps the connection in step with the server.
          if (!sink.keep_next_row()) return Status{};
          if (!columns_known) {
            columns = result_columns(r);
            binary.assign(columns.size(), false);
            // Simple queries answer in text, yet a FETCH from a binary cursor answers in binary,
            // so the format is asked for per column.
            for (std::size_t i = 0; i < columns.size(); ++i) binary[i] = PQfformat(r, static_cast<int>(i)) == 1;
            columns_known = true;
          }
          values.clear();
          for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
            if (PQgetisnull(r, 0, i)) {
              values.emplace_back(std::nullopt);
            } else {
              // The length is passed explicitly because a binary value may contain zero bytes,
              // where a plain C string would end early.
              values.emplace_back(std::string_view(PQgetvalue(r, 0, i), static_cast<std::size_t>(PQgetlength(r, 0, i))));
            }
          }
          auto cells = postgres_row_cells(columns, values, binary);
          // A conversion error goes back to collect as the failure. It then stops calling this
          // callback but reads the remaining rows to the end.
          if (!cells) return fail(cells.error());
          return sink.row(std::move(*cells));
        }
        case PGRES_TUPLES_OK:
          // In single-row mode this result carries no rows and only closes the statement. The next
          // statement may have other columns, so they are looked up again at its first row. A
          // SELECT that found nothing arrives here directly, with a count of 0.
          columns_known = false;
          return sink.affected(command_count(r));
        case PGRES_COMMAND_OK:
          return sink.affected(command_count(r));
        default:
          return Status{};
      }
    });
  }

  // Asks a yes-or-no question with one bound number. The parameter travels as decimal text and the
  // server infers its type; the last argument 0 asks for a text answer, where true is "t". No row,
  // several rows, several columns or a null leave answer empty, which is reported as an error and
  // not as false.
  LinkResult<bool> query_flag(std::string_view sql, std::int64_t parameter, const Watch& watch) override {
    const std::string text(sql);
    const std::string value = std::to_string(parameter);
    const char* values[] = {value.c_str()};
    if (auto s = begin(PQsendQueryParams(conn_.get(), text.c_str(), 1, nullptr, values, nullptr, nullptr, 0), watch);
        !s) {
      return std::unexpected(s.error());
    }
    std::optional<bool> answer;
    auto s = collect(watch, [&](const PGresult* r) {
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && PQnfields(r) == 1 && !PQgetisnull(r, 0, 0)) {
        answer = std::string_view(PQgetvalue(r, 0, 0)) == "t";
      }
      return Status{};
    });
    if (!s) return std::unexpected(s.error());
    if (!answer) return std::unexpected(communication_error("the server did not answer with one boolean"));
    return *answer;
  }

  // An empty query: unlike SELECT 1 it is answered inside an aborted transaction too.
  LinkStatus ping(const Watch& watch) override {
    if (auto s = begin(PQsendQuery(conn_.get(), ""), watch); !s) return s;
    return collect(watch, [](const PGresult*) { return Status{}; });
  }

  // The unreported settings are read after a script; one that ended in a failure leaves them to
  // the next script's start.
  LinkStatus before_script(const Watch& watch) override {
    const bool read = !unreported_checked_;
    unreported_checked_ = false;
    return keep_settings(watch, read);
  }
  LinkStatus after_script(const Watch& watch) override {
    auto s = keep_settings(watch, true);
    unreported_checked_ = s.has_value();
    return s;
  }

  // The session's identity as the connect left it, which a later check compares against.
  void remember_identity() {
    // Needs to run before the first keep_settings. Until then both members are empty, and the
    // server's real user name would look like a change.
    session_authorization_ = reported("session_authorization");
    superuser_ = reported("is_superuser");
  }

  // PQfinish sends Terminate without waiting for an answer, so it cannot hang.
  LinkStatus close(const Watch&) override {
    // From here conn_ is null, and begin answers later calls with "connection closed".
    conn_.reset();
    return {};
  }

 private:
  static std::vector<ColumnInfo> result_columns(const PGresult* r) {
    std::vector<ColumnInfo> columns;
    const int n = PQnfields(r);
    columns.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) columns.push_back({PQfname(r, i), postgres_type_name(PQftype(r, i))});
    return columns;
  }

  LinkError connection_error() const {
    if (!conn_) return communication_error("connection closed");
    return communication_error(PQerrorMessage(conn_.get()));
  }

  // Errors raised by the server carry an SQLSTATE, while those libpq makes itself, such as a lost
  // connection, do not. That decides between a database error, which concerns the statement, and a
  // communication error, which concerns the link. An empty result message falls back to the
  // connection's own text.
  LinkError result_error(const PGresult* r) const {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    if (state && primary) return database_error(primary);
    const char* message = PQresultErrorMessage(r);
    if (message && *message) return communication_error(message);
    return connection_error();
  }

  // After a send: pushes the request out, reading meanwhile so the server never blocks on us.
  LinkStatus begin(int sent, const Watch& watch) {
    // abandoned_ is tested before sent so that the error names the earlier broken exchange instead
    // of libpq's complaint about a busy connection.
    if (!conn_ || abandoned_) return std::unexpected(abandoned_ ? communication_error("an earlier exchange was abandoned")
                                                                : connection_error());
    if (!sent) return std::unexpected(connection_error());
    while (true) {
      // PQflush returns 0 when everything has been sent, 1 when some is still queued and -1 on
      // failure. Only the 1 goes on to wait.
      const int f = PQflush(conn_.get());
      if (f == 0) return {};
      if (f < 0) return std::unexpected(connection_error());
      auto ready = wait_socket(PQsocket(conn_.get()), POLLIN | POLLOUT, watch);
      if (!ready) return std::unexpected(give_up(ready.error()));
      if ((*ready & POLLIN) && !PQconsumeInput(conn_.get())) return std::unexpected(connection_error());
    }
  }

  // Reads libpq's local copy of the last value the server reported, without a round trip. A closed
  // connection or an unreported name gives an empty string.
  std::string reported(const char* name) const {
    const char* value = conn_ ? PQparameterStatus(conn_.get(), name) : nullptr;
    return value ? value : "";
  }

  // Names the first setting that differs from its pinned value, or nothing. After SET TimeZone =
  // 'Europe/Paris' the reported text is no longer "UTC", so the answer is "TimeZone". With several
  // changes the table's order decides which one is named.
  std::optional<std::string> changed_setting() const {
    for (auto [name, value] : kReportedSettings) {
      if (reported(name) != value) return name;
    }
    if (reported("session_authorization") != session_authorization_) return "session_authorization";
    if (reported("is_superuser") != superuser_) return "role";
    return std::nullopt;
  }

  // The first unreported setting that differs from its pinned value. Not read inside a failed
  // transaction, which answers nothing but its rollback.
  LinkResult<std::optional<std::string>> changed_unreported(const Watch& watch) {
    if (PQtransactionStatus(conn_.get()) == PQTRANS_INERROR) return std::optional<std::string>();
    StateRow state;
    if (auto s = stream(kUnreportedState, watch, state); !s) return std::unexpected(s.error());
    if (state.values.size() != std::size(kUnreportedSettings)) {
      return std::unexpected(communication_error("no session state"));
    }
    for (std::size_t i = 0; i < state.values.size(); ++i) {
      if (state.values[i] != kUnreportedSettings[i].second) {
        return std::optional<std::string>(kUnreportedSettings[i].first);
      }
    }
    return std::optional<std::string>();
  }

  LinkStatus keep_settings(const Watch& watch, bool read_unreported) {
    // A closed or abandoned session fails the run's own calls.
    if (!conn_ || abandoned_) return {};
    auto changed = changed_setting();
    if (!changed && read_unreported) {
      auto unreported = changed_unreported(watch);
      if (!unreported) return std::unexpected(unreported.error());
      changed = std::move(*unreported);
    }
    if (!changed) return {};
    auto restored = execute(std::string(kRestoreSettings) + "; " + kSessionSettings, watch);
    if (restored && changed_setting()) restored = std::unexpected(communication_error("the settings did not hold"));
    if (!restored) {
      if (restored.error().interrupted()) return restored;
      // A session whose settings cannot be put back is not used again.
      abandoned_ = true;
    }
    return std::unexpected(LinkError{changed_setting_sentence(*changed)});
  }

  LinkError give_up(LinkError error) {
    // The protocol is mid-exchange; only a shutdown can follow.
    abandoned_ = true;
    return error;
  }

  // Reads every result of the command in flight. A failure is remembered and the rest is drained,
  // so the session stays in step with the server.
  LinkStatus collect(const Watch& watch, const std::function<Status(const PGresult*)>& on_result) {
    std::optional<LinkError> failure;
    while (true) {
      // PQgetResult would block while libpq is busy, out of reach of the watch. Waiting here until
      // a full result is buffered keeps the operation interruptible.
      while (PQisBusy(conn_.get())) {
        auto ready = wait_socket(PQsocket(conn_.get()), POLLIN, watch);
        if (!ready) return std::unexpected(give_up(ready.error()));
        if (*ready && !PQconsumeInput(conn_.get())) {
          if (!failure) failure = connection_error();
          break;
        }
      }
      PgResultPtr r(PQgetResult(conn_.get()));
      if (!r) break;
      switch (PQresultStatus(r.get())) {
        case PGRES_FATAL_ERROR:
          if (!failure) failure = result_error(r.get());
          break;
        case PGRES_COPY_IN:
          // Nothing here can feed a COPY; ending it makes the server report the statement failed.
          PQputCopyEnd(conn_.get(), "COPY from the client is not supported");
          // The end-of-copy message may still be queued in nonblocking mode, so it is flushed
          // before the loop waits for the reply. That reply is an error result and becomes the
          // failure through the case above.
          if (auto s = begin(1, watch); !s) return s;
          break;
        case PGRES_COPY_OUT:
          if (!failure) failure = LinkError{"COPY to the client is not supported. Use a query instead."};
          // The server sends no further result until its copy data has been consumed, so the rows
          // are read and thrown away first.
          if (auto s = drain_copy(watch); !s) return s;
          break;
        case PGRES_COPY_BOTH:
          return std::unexpected(give_up(communication_error("unexpected replication stream")));
        default:
          if (!failure) {
            if (auto s = on_result(r.get()); !s) failure = LinkError{s.error()};
          }
      }
      // A lost connection has nothing more to drain, so the loop ends here with the failure
      // already noted or libpq's text.
      if (PQstatus(conn_.get()) == CONNECTION_BAD) {
        if (!failure) failure = connection_error();
        break;
      }
    }
    if (failure) return std::unexpected(*failure);
    return {};
  }

  LinkStatus drain_copy(const Watch& watch) {
    while (true) {
      char* buffer = nullptr;
      // With the last argument 1 the call does not block: a positive number is a row's length, 0
      // means nothing has arrived yet, -1 the end of the copy and -2 an error. After -1 collect
      // still has to fetch the command's final result.
      const int n = PQgetCopyData(conn_.get(), &buffer, 1);
      if (buffer) PQfreemem(buffer);
      if (n > 0) continue;
      if (n == -1) return {};
      if (n < -1) return std::unexpected(connection_error());
      auto ready = wait_socket(PQsocket(conn_.get()), POLLIN, watch);
      if (!ready) return std::unexpected(give_up(ready.error()));
      if (*ready && !PQconsumeInput(conn_.get())) return std::unexpected(connection_error());
    }
  }

  PgConnPtr conn_;
  bool abandoned_ = false;
  // Whether the last script's end found the unreported settings as pinned.
  bool unreported_checked_ = false;
  // The user and superuser flag reported right after connecting; changed_setting compares later
  // reports with them.
  std::string session_authorization_;
  std::string superuser_;
};

}  // namespace

// Only the listed built-in types have names. An int4 array gives "1007", and NUMERIC(10,2) is
// plain "NUMERIC" because the oid carries no precision.
std::string postgres_type_name(unsigned int oid) {
  switch (oid) {
    case 16: return "BOOL";
    case 17: return "BYTEA";
    case 19: return "NAME";
    case 20: return "INT8";
    case 21: return "INT2";
    case 23: return "INT4";
    case 25: return "TEXT";
    case 114: return "JSON";
    case 700: return "FLOAT4";
    case 701: return "FLOAT8";
    case 705: return "UNKNOWN";
    case 1042: return "BPCHAR";
    case 1043: return "VARCHAR";
    case 1082: return "DATE";
    case 1083: return "TIME";
    case 1114: return "TIMESTAMP";
    case 1184: return "TIMESTAMPTZ";
    case 1700: return "NUMERIC";
    case 2950: return "UUID";
    case 3802: return "JSONB";
    default: return std::to_string(oid);
  }
}

Secret postgres_conninfo(const ConnectOptions& options) {
  // Keywords libpq would otherwise fill from PG* variables or files. Only PGSSLCERT, PGSSLKEY,
  // PGOPTIONS and, without a caFile, PGSSLROOTCERT stay in force. A connection string keeps an
  // empty value as given, where a keyword array would fall back to the environment.
  std::vector<std::pair<const char*, std::string>> pairs;
  // At most 24 pairs are set below, so the vector never regrows and moves the strings, the
  // password among them.
  pairs.reserve(32);
  auto set = [&](const char* key, std::string value) { pairs.emplace_back(key, std::move(value)); };
  if (options.socket_path) {
    set("host", *options.socket_path);
    set("hostaddr", "");
    set("port", "");
  } else if (!options.host_address && !options.resolved_addresses.empty()) {
    // The host name is repeated once per address because libpq pairs the two lists by position.
    // Host db with addresses A1 and A2 gives host='db,db' and hostaddr='A1,A2': libpq tries them
    // in turn and checks the certificate against db each time. The single port applies to all of
    // them.
    std::string hosts, addresses;
    for (const auto& address : options.resolved_addresses) {
      if (!hosts.empty()) hosts += ',', addresses += ',';
      hosts += options.host;
      addresses += address;
    }
    set("host", hosts);
    set("hostaddr", addresses);
    set("port", std::to_string(options.port));
  } else {
    set("host", options.host);
    set("hostaddr", options.host_address.value_or(""));
    set("port", std::to_string(options.port));
  }
  set("user", options.user);
  // Remembered by position so that this entry can be wiped once the string is built.
  const std::size_t password_at = pairs.size();
  set("password", std::string(options.password.view()));
  // A path that can never exist: no password is ever read from ~/.pgpass or PGPASSFILE.
  set("passfile", "/dev/null/none");
  set("dbname", options.database);
  set("application_name", options.application_name.value_or(""));
  set("client_encoding", "UTF8");
  set("connect_timeout", "0");
  set("channel_binding", "prefer");
  // GSS encryption would stand in for TLS and skip the certificate check.
  set("gssencmode", "disable");
  set("krbsrvname", "postgres");
  set("gsslib", "");
  set("sslcompression", "0");
  set("sslcrl", "");
  set("sslcrldir", "");
  set("sslsni", "1");
  set("requirepeer", "");
  set("ssl_min_protocol_version", "TLSv1.2");
  set("ssl_max_protocol_version", "");
  set("target_session_attrs", "any");
  if (options.tls == TlsMode::verify) {
    set("sslmode", "verify-full");
    // When the environment variable is set, no sslrootcert is added and libpq reads the variable
    // itself. An unset or empty one selects the system bundle.
    if (options.ca_file) {
      set("sslrootcert", *options.ca_file);
    } else if (const char* env = std::getenv("PGSSLROOTCERT"); !env || !*env) {
      set("sslrootcert", kSystemCaBundle);
    }
  } else {
    set("sslmode", "disable");
  }
  // An upper bound: each value may double through escaping, and 4 covers the space, the equals
  // sign and two quotes. For user and the value o'n that is 4 + 6 + 4 = 14, while the 12
  // characters of " user='o\'n'" are written. If it were too small, out would regrow and free a
  // buffer holding the password.
  std::size_t room = 0;
  for (const auto& [key, value] : pairs) room += std::char_traits<char>::length(key) + 2 * value.size() + 4;
  // Built in place so that no copy of the password is left behind unwiped.
  std::string out;
  out.reserve(room);
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += ' ';
    out += key;
    out += "='";
    for (char c : value) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    out += '\'';
  }
  wipe_string(pairs[password_at].second);
  return Secret::take(out);
}

LinkResult<std::unique_ptr<RemoteLink>> open_postgres_link(const ConnectOptions& options, const Watch& watch) {
  const Secret conninfo = postgres_conninfo(options);
  PgConnPtr conn(PQconnectStart(conninfo.c_str()));
  if (!conn) return std::unexpected(LinkError{"out of memory"});
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  if (PQstatus(conn.get()) == CONNECTION_BAD) return std::unexpected(LinkError{one_line(PQerrorMessage(conn.get()))});

  // libpq asks callers to begin as if the last poll had said "writing", so the first wait is for a
  // writable socket.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return std::unexpected(LinkError{one_line(PQerrorMessage(conn.get()))});
    // The socket is asked for again each round because libpq may open another one when it moves on
    // to the next address.
    auto ready = wait_socket(PQsocket(conn.get()), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, watch);
    if (!ready) return std::unexpected(ready.error());
    if (*ready) state = PQconnectPoll(conn.get());
  }
  // Without this, sends could block inside libpq and the flush loop in begin would have no
  // purpose.
  if (PQsetnonblocking(conn.get(), 1) != 0) return std::unexpected(LinkError{one_line(PQerrorMessage(conn.get()))});

  auto link = std::make_unique<PgLink>(std::move(conn));
  // The settings are pinned before the link is handed out. If that fails, link goes out of scope
  // and closes the connection.
  if (auto s = link->execute(kSessionSettings, watch); !s) return std::unexpected(s.error());
  link->remember_identity();
  return std::unique_ptr<RemoteLink>(std::move(link));
}

}  // namespace cvw::remote

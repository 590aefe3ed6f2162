#include "remote/pg_link.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "remote/client_io.hpp"
#include "remote/row_cells.hpp"

namespace cvw::remote {

namespace {

struct ConnFinish {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, ConnFinish>;

struct ResultClear {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgResultPtr = std::unique_ptr<PGresult, ResultClear>;

// Notices (a false pg_cancel_backend warns, for one) must not reach standard error.
void ignore_notice(void*, const char*) {}

const char* kSessionSettings = "SET DateStyle = 'ISO, MDY'; SET TimeZone = 'UTC'; SET extra_float_digits = 2";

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

  LinkStatus stream(std::string_view sql, const Watch& watch, RowSink& sink) override {
    const std::string text(sql);
    const int sent = PQsendQuery(conn_.get(), text.c_str());
    if (sent) PQsetSingleRowMode(conn_.get());
    if (auto s = begin(sent, watch); !s) return s;
    std::vector<ColumnInfo> columns;
    bool columns_known = false;
    std::vector<RawValue> values;
    std::vector<bool> binary;
    return collect(watch, [&](const PGresult* r) -> Status {
      switch (PQresultStatus(r)) {
        case PGRES_SINGLE_TUPLE: {
          if (!sink.keep_next_row()) return Status{};
          if (!columns_known) {
            columns = result_columns(r);
            binary.assign(columns.size(), false);
            for (std::size_t i = 0; i < columns.size(); ++i) binary[i] = PQfformat(r, static_cast<int>(i)) == 1;
            columns_known = true;
          }
          values.clear();
          for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
            if (PQgetisnull(r, 0, i)) {
              values.emplace_back(std::nullopt);
            } else {
              values.emplace_back(std::string_view(PQgetvalue(r, 0, i), static_cast<std::size_t>(PQgetlength(r, 0, i))));
            }
          }
          auto cells = postgres_row_cells(columns, values, binary);
          if (!cells) return fail(cells.error());
          return sink.row(std::move(*cells));
        }
        case PGRES_TUPLES_OK:
          columns_known = false;
          return sink.affected(command_count(r));
        case PGRES_COMMAND_OK:
          return sink.affected(command_count(r));
        default:
          return Status{};
      }
    });
  }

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

  // PQfinish sends Terminate without waiting for an answer, so it cannot hang.
  LinkStatus close(const Watch&) override {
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
    if (!conn_ || abandoned_) return std::unexpected(abandoned_ ? communication_error("an earlier exchange was abandoned")
                                                                : connection_error());
    if (!sent) return std::unexpected(connection_error());
    while (true) {
      const int f = PQflush(conn_.get());
      if (f == 0) return {};
      if (f < 0) return std::unexpected(connection_error());
      auto ready = wait_socket(PQsocket(conn_.get()), POLLIN | POLLOUT, watch);
      if (!ready) return std::unexpected(give_up(ready.error()));
      if ((*ready & POLLIN) && !PQconsumeInput(conn_.get())) return std::unexpected(connection_error());
    }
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
          if (auto s = begin(1, watch); !s) return s;
          break;
        case PGRES_COPY_OUT:
          if (!failure) failure = LinkError{"COPY to the client is not supported. Use a query instead."};
          if (auto s = drain_copy(watch); !s) return s;
          break;
        case PGRES_COPY_BOTH:
          return std::unexpected(give_up(communication_error("unexpected replication stream")));
        default:
          if (!failure) {
            if (auto s = on_result(r.get()); !s) failure = LinkError{s.error()};
          }
      }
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
};

}  // namespace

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

LinkResult<std::unique_ptr<RemoteLink>> open_postgres_link(const ConnectOptions& options, const Watch& watch) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  auto set = [&](const char* key, const char* value) {
    keys.push_back(key);
    values.push_back(value);
  };
  const std::string port = std::to_string(options.port);
  if (options.socket_path) {
    set("host", options.socket_path->c_str());
  } else {
    set("host", options.host.c_str());
    if (options.host_address) set("hostaddr", options.host_address->c_str());
    set("port", port.c_str());
  }
  set("user", options.user.c_str());
  set("password", options.password.c_str());
  set("dbname", options.database.c_str());
  if (options.application_name) set("application_name", options.application_name->c_str());
  set("client_encoding", "UTF8");
  // GSS encryption would stand in for TLS and skip the certificate check.
  set("gssencmode", "disable");
  if (options.tls == TlsMode::verify) {
    set("sslmode", "verify-full");
    if (options.ca_file) {
      set("sslrootcert", options.ca_file->c_str());
    } else if (const char* env = std::getenv("PGSSLROOTCERT"); !env || !*env) {
      set("sslrootcert", kSystemCaBundle);
    }
  } else {
    set("sslmode", "disable");
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  PgConnPtr conn(PQconnectStartParams(keys.data(), values.data(), /*expand_dbname=*/0));
  if (!conn) return std::unexpected(LinkError{"out of memory"});
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  if (PQstatus(conn.get()) == CONNECTION_BAD) return std::unexpected(LinkError{one_line(PQerrorMessage(conn.get()))});

  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return std::unexpected(LinkError{one_line(PQerrorMessage(conn.get()))});
    auto ready = wait_socket(PQsocket(conn.get()), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, watch);
    if (!ready) return std::unexpected(ready.error());
    if (*ready) state = PQconnectPoll(conn.get());
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) return std::unexpected(LinkError{one_line(PQerrorMessage(conn.get()))});

  auto link = std::make_unique<PgLink>(std::move(conn));
  if (auto s = link->execute(kSessionSettings, watch); !s) return std::unexpected(s.error());
  return std::unique_ptr<RemoteLink>(std::move(link));
}

}  // namespace cvw::remote

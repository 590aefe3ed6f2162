#include "remote/mysql_link.hpp"

#include <mysql.h>
// After mysql.h, which it needs: the session's I/O layer, whose time-outs a connect resets.
#include <ma_pvio.h>
#include <openssl/err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/client_io.hpp"
#include "remote/pg_link.hpp"
#include "remote/row_cells.hpp"
#include "util/files.hpp"

namespace cvw::remote {

namespace {

// What before_script reads back, in this order; pin_settings sets the last five.
const char* kSessionState =
    "SELECT @@SESSION.sql_mode, @@SESSION.autocommit, @@SESSION.character_set_client, "
    "@@SESSION.character_set_connection, @@SESSION.character_set_results, @@SESSION.sql_select_limit";
constexpr std::size_t kSessionStateColumns = 6;

// The pinned values of the state's columns after sql_mode, with the setting each one names.
// DEFAULT would give sql_select_limit the server's global value, which may cut results.
constexpr std::pair<const char*, const char*> kPinnedState[] = {
    {"autocommit", "1"},
    {"character_set_client", "utf8mb4"},
    {"character_set_connection", "utf8mb4"},
    {"character_set_results", "utf8mb4"},
    {"sql_select_limit", "18446744073709551615"},
};

// Modes under which the server reads quotes or backslashes otherwise than the statement checks
// do: the two flags, and the combinations that include ANSI_QUOTES.
constexpr std::string_view kLexerModes[] = {"ANSI_QUOTES", "NO_BACKSLASH_ESCAPES", "ANSI", "DB2",
                                            "MAXDB", "MSSQL", "ORACLE", "POSTGRESQL"};

bool lexer_mode(std::string_view mode) {
  for (auto m : kLexerModes) {
    if (m == mode) return true;
  }
  return false;
}

std::vector<std::string_view> mode_list(std::string_view modes) {
  std::vector<std::string_view> out;
  while (!modes.empty()) {
    const auto comma = modes.find(',');
    out.push_back(modes.substr(0, comma));
    modes = comma == std::string_view::npos ? std::string_view() : modes.substr(comma + 1);
  }
  return out;
}

// The first row of a query as texts.
class FirstRow final : public RowSink {
 public:
  Status row(std::vector<engine::Cell> cells) override {
    if (!row_) {
      row_.emplace();
      for (auto& c : cells) row_->push_back(std::move(c.value));
    }
    return {};
  }
  Status affected(std::uint64_t) override { return {}; }
  std::optional<std::vector<std::string>> row_;
};

// Client error numbers (2000-2999) describe the exchange itself; the rest come from the server.
LinkError client_error(unsigned int number, const char* message, const char* sqlstate) {
  if (number >= 2000 && number < 3000) return communication_error(message);
  return database_error(std::to_string(number) + " (" + (sqlstate ? sqlstate : "HY000") + "): " + message);
}

std::vector<ColumnInfo> field_columns(MYSQL_FIELD* fields, unsigned int count) {
  std::vector<ColumnInfo> columns;
  columns.reserve(count);
  for (unsigned int i = 0; i < count; ++i) {
    columns.push_back({std::string(fields[i].name, fields[i].name_length),
                       mysql_type_name(fields[i].type, fields[i].flags, fields[i].length, fields[i].charsetnr)});
  }
  return columns;
}

// How many rows, or bytes of rows, are read between two looks at the watch.
constexpr std::size_t kRowsBetweenLooks = 256;
constexpr std::size_t kBytesBetweenLooks = 1 << 20;

class MysqlLink final : public RemoteLink {
 public:
  explicit MysqlLink(MYSQL* m) : m_(m) {}
  ~MysqlLink() override { drop(); }
  MysqlLink(const MysqlLink&) = delete;
  MysqlLink& operator=(const MysqlLink&) = delete;

  RemoteKind kind() const override { return RemoteKind::mysql; }

  LinkStatus connect(const ConnectOptions& o, const Watch& watch) {
    // The client keeps pointing at these while the handshake is suspended, so they live with it.
    struct State {
      std::string host, user, database, socket;
      Secret password;
      MYSQL* ret = nullptr;
    };
    auto st = std::make_shared<State>(State{o.host_address.value_or(o.host), o.user, o.database, o.socket_path.value_or(""), o.password});
    const unsigned int port = o.port;
    const bool use_socket = o.socket_path.has_value();
    MYSQL* m = m_;
    auto s = drive(
        watch,
        [=] {
          return mysql_real_connect_start(&st->ret, m, use_socket ? nullptr : st->host.c_str(), st->user.c_str(),
                                          st->password.c_str(), st->database.c_str(), use_socket ? 0 : port,
                                          use_socket ? st->socket.c_str() : nullptr, CLIENT_MULTI_RESULTS);
        },
        [=](int ready) { return mysql_real_connect_cont(&st->ret, m, ready); });
    if (!s) return s;
    // The client's own time-outs end a handshake it waits for without yielding; by then the
    // connect's deadline has passed, and the connect answers as timed out.
    if (!st->ret && watch.stop() != Stop::none) return std::unexpected(stopped(watch.stop()));
    if (!st->ret) return std::unexpected(LinkError{one_line(mysql_error(m_))});
    // Later statements are bounded by the runner's limits alone.
    const unsigned int none = 0;
    mysql_options(m_, MYSQL_OPT_READ_TIMEOUT, &none);
    mysql_options(m_, MYSQL_OPT_WRITE_TIMEOUT, &none);
    if (MARIADB_PVIO* pvio = m_->net.pvio; pvio && pvio->methods && pvio->methods->set_timeout) {
      pvio->methods->set_timeout(pvio, PVIO_READ_TIMEOUT, 0);
      pvio->methods->set_timeout(pvio, PVIO_WRITE_TIMEOUT, 0);
    }
    // The client leaves a TLS socket blocking after the handshake, which would let a read wait
    // past every deadline; non-blocking, it yields to drive() like a plain one.
    const int fd = static_cast<int>(mysql_get_socket(m_));
    if (const int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
      return std::unexpected(communication_error(util::os_error_text(errno)));
    }
    return {};
  }

  LinkResult<std::vector<ColumnInfo>> describe(std::string_view sql, const Watch& watch) override {
    if (auto s = usable(); !s) return std::unexpected(s.error());
    auto prepared = prepare(sql, watch);
    if (!prepared) return std::unexpected(prepared.error());
    std::optional<LinkError> failure = *prepared;
    std::vector<ColumnInfo> columns;
    if (!failure) {
      if (MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_)) {
        columns = field_columns(mysql_fetch_fields(meta), mysql_num_fields(meta));
        mysql_free_result(meta);
      }
    }
    if (auto s = close_statement(watch); !s) return std::unexpected(s.error());
    if (failure) return std::unexpected(*failure);
    return columns;
  }

  LinkStatus execute(std::string_view sql, const Watch& watch) override { return run(sql, watch, nullptr); }

  LinkStatus stream(std::string_view sql, const Watch& watch, RowSink& sink) override {
    return run(sql, watch, &sink);
  }

  LinkResult<bool> query_flag(std::string_view sql, std::int64_t parameter, const Watch& watch) override {
    if (auto s = usable(); !s) return std::unexpected(s.error());
    auto prepared = prepare(sql, watch);
    if (!prepared) return std::unexpected(prepared.error());
    std::optional<LinkError> failure = *prepared;
    // Bound buffers stay alive with a call that may be left suspended.
    struct State {
      long long parameter = 0;
      long long answer = 0;
      my_bool answer_null = 0;
      MYSQL_BIND in{};
      MYSQL_BIND out{};
      int ret = 0;
    };
    auto st = std::make_shared<State>();
    st->parameter = parameter;
    std::optional<bool> answer;
    MYSQL_STMT* stmt = stmt_;
    if (!failure) {
      st->in.buffer_type = MYSQL_TYPE_LONGLONG;
      st->in.buffer = &st->parameter;
      if (mysql_stmt_bind_param(stmt, &st->in)) failure = statement_error(stmt);
    }
    if (!failure) {
      auto s = drive(
          watch, [=] { return mysql_stmt_execute_start(&st->ret, stmt); },
          [=](int ready) { return mysql_stmt_execute_cont(&st->ret, stmt, ready); });
      if (!s) return std::unexpected(s.error());
      if (st->ret) failure = statement_error(stmt);
    }
    if (!failure) {
      st->out.buffer_type = MYSQL_TYPE_LONGLONG;
      st->out.buffer = &st->answer;
      st->out.is_null = &st->answer_null;
      if (mysql_stmt_bind_result(stmt, &st->out)) failure = statement_error(stmt);
    }
    if (!failure) {
      auto s = drive(
          watch, [=] { return mysql_stmt_fetch_start(&st->ret, stmt); },
          [=](int ready) { return mysql_stmt_fetch_cont(&st->ret, stmt, ready); });
      if (!s) return std::unexpected(s.error());
      if (st->ret == 0 && !st->answer_null) {
        answer = st->answer != 0;
      } else if (st->ret == 1) {
        failure = statement_error(stmt);
      }
    }
    if (auto s = close_statement(watch); !s) return std::unexpected(s.error());
    if (failure) return std::unexpected(*failure);
    if (!answer) return std::unexpected(communication_error("the server did not answer with one boolean"));
    return *answer;
  }

  LinkStatus ping(const Watch& watch) override {
    if (auto s = usable(); !s) return s;
    auto ret = std::make_shared<int>(0);
    MYSQL* m = m_;
    auto s = drive(
        watch, [=] { return mysql_ping_start(ret.get(), m); },
        [=](int ready) { return mysql_ping_cont(ret.get(), m, ready); });
    if (!s) return s;
    if (*ret) return std::unexpected(failure());
    return {};
  }

  // The server's or a previous script's sql_mode, without the modes that change how a statement
  // reads, and autocommit on whatever the server's default. The character set is set again here:
  // the server's init_connect runs after the handshake that chose it.
  LinkStatus pin_settings(const Watch& watch) {
    FirstRow state;
    if (auto s = run(kSessionState, watch, &state); !s) return s;
    if (!state.row_ || state.row_->size() != kSessionStateColumns) {
      return std::unexpected(communication_error("no session state"));
    }
    return run("SET NAMES utf8mb4, time_zone = '+00:00', autocommit = 1, sql_select_limit = 18446744073709551615, "
               "sql_mode = '" + mysql_session_mode((*state.row_)[0]) + "'",
               watch, nullptr);
  }

  LinkStatus before_script(const Watch& watch) override {
    if (usable() && !abandoned_) {
      FirstRow state;
      if (auto s = run(kSessionState, watch, &state); !s) return s;
      std::optional<std::string> changed;
      if (state.row_ && state.row_->size() == kSessionStateColumns) {
        for (auto mode : mode_list((*state.row_)[0])) {
          if (lexer_mode(mode)) changed = "sql_mode";
        }
        for (std::size_t i = 0; !changed && i < std::size(kPinnedState); ++i) {
          if ((*state.row_)[i + 1] != kPinnedState[i].second) changed = kPinnedState[i].first;
        }
      } else {
        changed = "sql_mode";
      }
      if (changed) {
        if (auto s = pin_settings(watch); !s) {
          if (s.error().interrupted()) return s;
          // A session whose settings cannot be put back is not used again.
          abandoned_ = true;
        }
        return std::unexpected(LinkError{changed_setting_sentence(*changed)});
      }
    }
    return {};
  }

  LinkStatus close(const Watch& watch) override {
    if (!m_) return {};
    if (abandoned_) {
      drop();
      return {};
    }
    MYSQL* m = m_;
    closing_ = true;
    auto s = drive(
        watch, [=] { return mysql_close_start(m); }, [=](int ready) { return mysql_close_cont(m, ready); });
    if (!s) {
      drop();
      return s;
    }
    m_ = nullptr;
    return {};
  }

 private:
  LinkStatus usable() const {
    if (!m_) return std::unexpected(communication_error("connection closed"));
    if (abandoned_) return std::unexpected(communication_error("an earlier exchange was abandoned"));
    return {};
  }

  LinkError failure() const { return client_error(mysql_errno(m_), mysql_error(m_), mysql_sqlstate(m_)); }
  static LinkError statement_error(MYSQL_STMT* stmt) {
    return client_error(mysql_stmt_errno(stmt), mysql_stmt_error(stmt), mysql_stmt_sqlstate(stmt));
  }

  // Runs one call of the non-blocking API to its end. When the watch stops it, the call is left
  // suspended in pending_; drop() shuts the socket and lets it fail its way out.
  LinkStatus drive(const Watch& watch, const std::function<int()>& start, std::function<int(int)> cont) {
    using Clock = std::chrono::steady_clock;
    // OpenSSL keeps its error queue per thread, and the client reads any entry left there as a
    // failure of its own TLS session: a session lost on this thread must not break the next.
    ERR_clear_error();
    int status = start();
    std::optional<Clock::time_point> client_deadline;
    while (status != 0) {
      short events = 0;
      if (status & MYSQL_WAIT_READ) events |= POLLIN;
      if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
      if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
      int max_ms = -1;
      if (status & MYSQL_WAIT_TIMEOUT) {
        if (!client_deadline) client_deadline = Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(m_));
        max_ms = static_cast<int>(std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(*client_deadline - Clock::now()).count()));
      }
      auto ready = wait_socket(static_cast<int>(mysql_get_socket(m_)), events, watch, max_ms);
      if (!ready) {
        pending_ = std::move(cont);
        pending_status_ = status;
        abandoned_ = true;
        return std::unexpected(ready.error());
      }
      int flags = 0;
      if (*ready & POLLIN) flags |= MYSQL_WAIT_READ;
      if (*ready & POLLOUT) flags |= MYSQL_WAIT_WRITE;
      if (*ready & POLLPRI) flags |= MYSQL_WAIT_EXCEPT;
      if (*ready & (POLLERR | POLLHUP | POLLNVAL)) flags |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
      if (flags == 0) {
        if (!client_deadline || Clock::now() < *client_deadline) continue;
        flags = MYSQL_WAIT_TIMEOUT;
      }
      status = cont(flags);
      client_deadline.reset();
    }
    return {};
  }

  // Prepares sql in stmt_. The outer error is a call given up; the inner one the statement's.
  LinkResult<std::optional<LinkError>> prepare(std::string_view sql, const Watch& watch) {
    stmt_ = mysql_stmt_init(m_);
    if (!stmt_) return std::optional<LinkError>(failure());
    struct State {
      std::string text;
      int ret = 0;
    };
    auto st = std::make_shared<State>(State{std::string(sql)});
    MYSQL_STMT* stmt = stmt_;
    auto s = drive(
        watch,
        [=] {
          return mysql_stmt_prepare_start(&st->ret, stmt, st->text.data(), static_cast<unsigned long>(st->text.size()));
        },
        [=](int ready) { return mysql_stmt_prepare_cont(&st->ret, stmt, ready); });
    if (!s) return std::unexpected(s.error());
    if (st->ret) return std::optional<LinkError>(statement_error(stmt));
    return std::optional<LinkError>();
  }

  LinkStatus close_statement(const Watch& watch) {
    if (!stmt_) return {};
    MYSQL_STMT* stmt = std::exchange(stmt_, nullptr);
    auto ret = std::make_shared<my_bool>(0);
    return drive(
        watch, [=] { return mysql_stmt_close_start(ret.get(), stmt); },
        [=](int ready) { return mysql_stmt_close_cont(ret.get(), stmt, ready); });
  }

  // One text query and all its results: rows and counts go to sink when there is one. A failure
  // is remembered while the rest is read, so the session stays in step with the server.
  LinkStatus run(std::string_view sql, const Watch& watch, RowSink* sink) {
    if (auto s = usable(); !s) return s;
    struct State {
      std::string text;
      int ret = 0;
    };
    auto st = std::make_shared<State>(State{std::string(sql)});
    MYSQL* m = m_;
    auto s = drive(
        watch,
        [=] { return mysql_real_query_start(&st->ret, m, st->text.data(), static_cast<unsigned long>(st->text.size())); },
        [=](int ready) { return mysql_real_query_cont(&st->ret, m, ready); });
    if (!s) return s;
    if (st->ret) return std::unexpected(failure());

    std::optional<LinkError> first_failure;
    auto note = [&](LinkError e) {
      if (!first_failure) first_failure = std::move(e);
    };
    while (true) {
      if (mysql_field_count(m_) == 0) {
        if (sink && !first_failure) {
          if (auto a = sink->affected(mysql_affected_rows(m_)); !a) note(LinkError{a.error()});
        }
      } else {
        res_ = mysql_use_result(m_);
        if (!res_) return std::unexpected(failure());
        const auto columns = field_columns(mysql_fetch_fields(res_), mysql_num_fields(res_));
        std::vector<RawValue> values;
        auto row = std::make_shared<MYSQL_ROW>(nullptr);
        MYSQL_RES* res = res_;
        std::size_t rows_unwatched = 0;
        std::size_t bytes_unwatched = 0;
        while (true) {
          // Rows the client has already read come without a wait, and drive() looks at the watch
          // only while it waits: a server that keeps the socket full would never be stopped.
          if (++rows_unwatched > kRowsBetweenLooks || bytes_unwatched > kBytesBetweenLooks) {
            rows_unwatched = bytes_unwatched = 0;
            if (const Stop why = watch.stop(); why != Stop::none) {
              // Mid-result: only a shutdown can follow, and drop() lets the result go.
              abandoned_ = true;
              return std::unexpected(stopped(why));
            }
          }
          auto f = drive(
              watch, [=] { return mysql_fetch_row_start(row.get(), res); },
              [=](int ready) { return mysql_fetch_row_cont(row.get(), res, ready); });
          if (!f) return f;
          if (!*row) {
            if (mysql_errno(m_)) note(failure());
            break;
          }
          const unsigned long* lengths = mysql_fetch_lengths(res);
          for (std::size_t i = 0; lengths && i < columns.size(); ++i) bytes_unwatched += lengths[i];
          if (!sink || first_failure || !sink->keep_next_row()) continue;
          values.clear();
          for (std::size_t i = 0; i < columns.size(); ++i) {
            if ((*row)[i]) {
              values.emplace_back(std::string_view((*row)[i], lengths[i]));
            } else {
              values.emplace_back(std::nullopt);
            }
          }
          auto cells = mysql_row_cells(columns, values);
          if (!cells) {
            note(LinkError{cells.error()});
          } else if (auto r = sink->row(std::move(*cells)); !r) {
            note(LinkError{r.error()});
          }
        }
        // A suspended free finishes itself in drop(), so res_ is let go before it starts.
        res_ = nullptr;
        auto freed = drive(
            watch, [=] { return mysql_free_result_start(res); },
            [=](int ready) { return mysql_free_result_cont(res, ready); });
        if (!freed) return freed;
      }
      if (!mysql_more_results(m_)) break;
      auto next = std::make_shared<int>(0);
      auto n = drive(
          watch, [=] { return mysql_next_result_start(next.get(), m); },
          [=](int ready) { return mysql_next_result_cont(next.get(), m, ready); });
      if (!n) return n;
      if (*next > 0) {
        note(failure());
        break;
      }
      if (*next < 0) break;
    }
    if (first_failure) return std::unexpected(*first_failure);
    return {};
  }

  // Ends the session without a goodbye: the socket is shut first so nothing below can block.
  void drop() noexcept {
    if (!m_) return;
    const auto fd = mysql_get_socket(m_);
    if (fd >= 0) {
      // Its close resets the connection: a server blocked on sending rows into a full socket
      // would otherwise wait out its write time-out, a killed statement and all.
      const linger reset{1, 0};
      ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    for (int i = 0; pending_ && pending_status_ != 0 && i < 1000; ++i) {
      pending_status_ = pending_(MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT | MYSQL_WAIT_TIMEOUT);
    }
    const bool stuck = pending_ && pending_status_ != 0;
    pending_ = nullptr;
    MYSQL* m = std::exchange(m_, nullptr);
    // A call that never came out keeps its handles; leaking them beats freeing them under it.
    if (stuck || closing_) return;
    if (res_) mysql_free_result(std::exchange(res_, nullptr));
    if (stmt_) mysql_stmt_close(std::exchange(stmt_, nullptr));
    mysql_close(m);
  }

  MYSQL* m_;
  MYSQL_RES* res_ = nullptr;
  MYSQL_STMT* stmt_ = nullptr;
  std::function<int(int)> pending_;
  int pending_status_ = 0;
  bool abandoned_ = false;
  bool closing_ = false;
};

}  // namespace

std::string mysql_session_mode(std::string_view server_mode) {
  std::string out;
  for (auto mode : mode_list(server_mode)) {
    // Only mode names can go between the quotes; the server never reports anything else.
    const bool name = !mode.empty() && std::all_of(mode.begin(), mode.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!name || lexer_mode(mode) || mode == "PIPES_AS_CONCAT" || mode == "NO_ENGINE_SUBSTITUTION") continue;
    out += mode;
    out += ',';
  }
  return out + "PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION";
}

LinkResult<std::unique_ptr<RemoteLink>> open_mysql_link(const ConnectOptions& options, const Watch& watch) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) return std::unexpected(LinkError{"out of memory"});
  auto link = std::make_unique<MysqlLink>(m);
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  const unsigned int off = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &off);
  const my_bool no = 0;
  const my_bool yes = 1;
  mysql_options(m, MYSQL_OPT_RECONNECT, &no);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The TLS handshake blocks inside the client without yielding to the watch, so the client's
  // own time-outs bound it by what is left of the connect limit.
  if (watch.deadline != Watch::Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(watch.deadline - Watch::Clock::now()).count();
    const unsigned int seconds = static_cast<unsigned int>(std::clamp<long long>(left, 1, 3600));
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &seconds);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  }
  if (!options.socket_path) {
    const unsigned int tcp = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &tcp);
  }
  if (options.tls == TlsMode::verify) {
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
    mysql_options(m, MYSQL_OPT_SSL_CA, options.ca_file ? options.ca_file->c_str() : kSystemCaBundle);
  } else {
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &no);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
  }
  if (auto s = link->connect(options, watch); !s) return std::unexpected(s.error());
  if (auto s = link->pin_settings(watch); !s) return std::unexpected(s.error());
  return std::unique_ptr<RemoteLink>(std::move(link));
}

}  // namespace cvw::remote

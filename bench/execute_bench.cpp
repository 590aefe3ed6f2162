// One 200-row page of a 20-column table through execute_local and its JSON reply, beside the
// same statement stepped with the bare SQLite API writing the same JSON.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/execute.hpp"
#include "engine/result_model.hpp"
#include "engine/workspace.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace {

using namespace cvw;

// Both sides run this one text; it needs no LIMIT because the table holds exactly 200 rows.
constexpr const char* kQuery = "SELECT * FROM t";

// Five columns for each storage class, with n running from 1 to 200. i5, t5 and b5 are NULL, t2
// has quotes and a tab that JSON must escape, and t3 has a two-byte UTF-8 character. i4 reaches
// 8000024000000 at n = 200, beyond 32 bits. t4 is 20 to 59 characters long and b3 1 to 64 bytes.
// The random blobs differ from run to run, so two pages can be compared only when both are read
// from the same file.
constexpr const char* kTable =
    "CREATE TABLE t(i1 INTEGER, i2 INTEGER, i3 INTEGER, i4 INTEGER, i5 INTEGER,"
    " r1 REAL, r2 REAL, r3 REAL, r4 REAL, r5 REAL, t1 TEXT, t2 TEXT, t3 TEXT, t4 TEXT, t5 TEXT,"
    " b1 BLOB, b2 BLOB, b3 BLOB, b4 BLOB, b5 BLOB);"
    "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s WHERE n < 200)"
    " INSERT INTO t SELECT n, n*7919, -n, n*n*n*1000003, NULL,"
    " n/7.0, n*1.5, -n/3.0, 1e10/n, 0.1*n,"
    " 'row ' || n, printf('%d is \"quoted\" and has a tab\t', n), 'caf\xC3\xA9 ' || hex(randomblob(8)),"
    " substr('a fairly long piece of text that repeats a fairly long piece of text', 1, 20 + n % 40), NULL,"
    " randomblob(16), randomblob(32), randomblob(1 + n % 64), zeroblob(8), NULL FROM s;";

// The test database and a workspace that has it open, in a temporary folder of their own. The
// constructor reports trouble through error instead of throwing; a benchmark must find it empty
// before it uses ws or id.
struct Setup {
  std::filesystem::path dir;
  std::shared_ptr<engine::Workspace> ws;
  std::string id;
  std::string error;

  Setup() {
    dir = std::filesystem::temp_directory_path() / ("cvw-bench-" + util::random_uuid());
    std::filesystem::create_directories(dir);
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir / "bench.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (sqlite3_exec(db, kTable, nullptr, nullptr, nullptr) != SQLITE_OK) error = sqlite3_errmsg(db);
    // The file is complete and this handle closed before the workspace opens the same path.
    sqlite3_close(db);
    auto created = engine::create_workspace(dir / "data");
    if (!created) {
      error = created.error();
      return;
    }
    ws = *created;
    auto record = engine::open_source(*ws, dir / "bench.db", false);
    if (!record) {
      error = record.error();
      return;
    }
    id = record->id;
  }
  // The workspace is released before its data folder is deleted. The error_code overload reports a
  // failed removal without an exception, which would end the program if it left a destructor.
  ~Setup() {
    ws.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built at the first call and shared by the benchmarks, so the table is filled once per run and
// the folder is removed when the program exits.
Setup& setup() {
  static Setup s;
  return s;
}

void append_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

// The reply the page gets, written straight from the statement.
std::string bare_page(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v3(db, kQuery, -1, 0, &raw, nullptr);
  // The function has no finalize call of its own: raw is handed to stmt here and is still used
  // directly below.
  engine::Statement stmt = engine::make_statement(raw);
  std::string out = "{\"sets\":[{\"sql\":";
  // SQLite allocates this text and the caller must free it. It is null when memory runs out, which
  // the next line turns into an empty string; sqlite3_free accepts null.
  char* expanded = sqlite3_expanded_sql(raw);
  util::append_json_string(out, expanded ? expanded : "");
  sqlite3_free(expanded);
  out.append(",\"columns\":[");
  const int ncol = sqlite3_column_count(raw);
  for (int i = 0; i < ncol; ++i) {
    if (i) out.push_back(',');
    util::append_json_string(out, sqlite3_column_name(raw, i));
  }
  out.append("],\"rows\":[");
  bool first_row = true;
  while (sqlite3_step(raw) == SQLITE_ROW) {
    if (!first_row) out.push_back(',');
    first_row = false;
    out.push_back('[');
    for (int i = 0; i < ncol; ++i) {
      if (i) out.push_back(',');
      switch (sqlite3_column_type(raw, i)) {
        case SQLITE_INTEGER:
          out.append("{\"kind\":\"integer\",\"value\":\"");
          out.append(std::to_string(sqlite3_column_int64(raw, i)));
          out.append("\"}");
          break;
        case SQLITE_FLOAT:
          out.append("{\"kind\":\"real\",\"value\":\"");
          util::append_real(out, sqlite3_column_double(raw, i));
          out.append("\"}");
          break;
        case SQLITE_TEXT: {
          // The text is fetched before its byte count, the order SQLite asks for, since fetching
          // can convert the value and change its length.
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
          std::string_view text(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
          out.append("{\"kind\":\"text\",\"value\":");
          // SQLite does not check that TEXT is valid UTF-8, so invalid bytes go through lossy_utf8
          // before they are written as JSON.
          if (util::is_valid_utf8(text)) {
            util::append_json_string(out, text);
          } else {
            util::append_json_string(out, util::lossy_utf8(text));
          }
          out.push_back('}');
          break;
        }
        case SQLITE_BLOB: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(raw, i));
          out.append("{\"kind\":\"blob\",\"value\":\"");
          util::append_base64(out, std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, i))));
          out.append("\"}");
          break;
        }
        // SQLite has five storage classes and four are handled above, so this is NULL.
        default: out.append("{\"kind\":\"null\",\"value\":null}");
      }
    }
    out.push_back(']');
  }
  // The fixed values must equal what execute_result_json writes for this query, down to the order
  // of the fields, because BM_BareSqlite compares the two replies byte for byte. elapsedMs is 0 to
  // match execute_page.
  out.append("],\"truncated\":false,\"truncatedCells\":false,\"affected\":0,\"readonly\":");
  append_bool(out, sqlite3_stmt_readonly(raw) != 0);
  out.append("}],\"elapsedMs\":0,\"autocommit\":");
  append_bool(out, sqlite3_get_autocommit(db) != 0);
  out.append(",\"revision\":0}");
  return out;
}

// On failure it returns an empty string and fills *error. Success does not clear *error, so a
// caller can run many rounds and check once at the end.
std::string execute_page(engine::Workspace& ws, const std::string& id, std::string* error) {
  auto result = engine::execute_local(ws, id, kQuery, 0, false, false);
  if (!result) {
    *error = result.error();
    return {};
  }
  result->elapsed_ms = 0;  // the only field that differs between runs
  return engine::execute_result_json(*result);
}

void BM_ExecuteLocal(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::string error;
  for (auto _ : state) {
    std::string json = execute_page(*s.ws, s.id, &error);
    // Makes the compiler treat the reply as used, so that it cannot drop the work that built it.
    benchmark::DoNotOptimize(json.data());
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
}

// Checks before timing that both sides produce the same reply; otherwise the two times would
// measure different work. If execute_page fails, its empty string makes the comparison fail and
// the message carries its error.
void BM_BareSqlite(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto conn = engine::open_sqlite_connection(s.dir / "bench.db", false);
  if (!conn) return state.SkipWithError(conn.error().c_str());
  std::string error;
  if (bare_page(conn->get()) != execute_page(*s.ws, s.id, &error)) {
    return state.SkipWithError(("the two pages differ " + error).c_str());
  }
  for (auto _ : state) {
    std::string json = bare_page(conn->get());
    benchmark::DoNotOptimize(json.data());
  }
}

// The reply alone, built from a finished run: the share of the page that is JSON writing.
void BM_ReplyJson(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  // The query runs once, outside the loop, so the timed part holds no SQLite work.
  auto result = engine::execute_local(*s.ws, s.id, kQuery, 0, false, false);
  if (!result) return state.SkipWithError(result.error().c_str());
  for (auto _ : state) {
    std::string json = engine::execute_result_json(*result);
    benchmark::DoNotOptimize(json.data());
  }
}

// Both pages in turn within each iteration, so load from other work on a shared machine falls on
// both alike; the ratio counter is what the page costs beyond bare SQLite.
void BM_PairedRatio(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto conn = engine::open_sqlite_connection(s.dir / "bench.db", false);
  if (!conn) return state.SkipWithError(conn.error().c_str());
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, bare{};
  std::string error;
  for (auto _ : state) {
    // t1 ends the first span and starts the second, so nothing falls between them. Both strings
    // are freed at the end of the round, after t2, and so count towards neither sum.
    const auto t0 = Clock::now();
    std::string a = execute_page(*s.ws, s.id, &error);
    benchmark::DoNotOptimize(a.data());
    const auto t1 = Clock::now();
    std::string b = bare_page(conn->get());
    benchmark::DoNotOptimize(b.data());
    const auto t2 = Clock::now();
    ours += t1 - t0;
    bare += t2 - t1;
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  // Mean microseconds per iteration. With sums of 3000 and 2000 microseconds over 10 iterations
  // this gives 300 and 200, and a ratio of 1.5.
  const auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["execute_us"] = us(ours);
  state.counters["bare_us"] = us(bare);
  state.counters["ratio"] = us(ours) / us(bare);
}

BENCHMARK(BM_ExecuteLocal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplyJson)->Unit(benchmark::kMicrosecond);
// The time reported for this one covers both pages together; the counters hold them apart.
BENCHMARK(BM_PairedRatio)->Unit(benchmark::kMicrosecond);

}  // namespace

// This defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();

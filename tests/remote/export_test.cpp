// Exports of remote queries from the real test servers to CSV and JSON files.
#include "remote/remote_export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/connect.hpp"
#include "remote/test_support.hpp"
#include "test_servers.hpp"
#include "util/files.hpp"

namespace cvw::remote {
namespace {

using testing::ConnectedServerTest;

// Runs remote exports on both server kinds into a temporary folder of its own, then reads the
// files back and compares them byte for byte. rows_sql() supplies one result that both dialects
// must deliver alike, so the expected text is shared between them. files() checks the other half
// of the contract: what a finished or refused export leaves in the folder.
class Export : public ConnectedServerTest {
 protected:
  // Everything in the folder besides the profiles file: the export and any left-over temporary file.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out.path())) names.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted before callers compare
    // them with an exact list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Both dialects yield the same two rows: a number, a NULL beside an empty string, a comma with
  // quotes, raw bytes and a line break. The MySQL text passes a backslash and an n for the server
  // to unescape, while PostgreSQL receives a real line break.
  std::string rows_sql() const {
    return kind() == RemoteKind::postgres
               ? "SELECT 42 AS n, NULL::text AS t, '' AS e, 'a,\"b\"' AS q, 'Hi'::bytea AS b UNION ALL "
                 "SELECT 7, 'x', 'y', 'line\nbreak', NULL"
               : "SELECT 42 AS n, CAST(NULL AS CHAR) AS t, '' AS e, 'a,\"b\"' AS q, CAST('Hi' AS BINARY) AS b "
                 "UNION ALL SELECT 7, 'x', 'y', 'line\\nbreak', NULL";
  }

  testing::TempDir out;
};

TEST_P(Export, WritesEveryRowAsTextInBothFormats) {
  auto csv = export_remote_query(remote, id, rows_sql(), out.path() / "rows.csv", "csv");
  ASSERT_TRUE(csv) << csv.error();
  EXPECT_EQ(*csv, 2u);
  // CSV writes NULL and the empty string alike when other columns are present, doubles inner
  // quotes, and gives the bytes of 'Hi' as base64, SGk=.
  EXPECT_EQ(util::read_file(out.path() / "rows.csv").value_or(""),
            "n,t,e,q,b\n42,,,\"a,\"\"b\"\"\",SGk=\n7,x,y,\"line\nbreak\",\n");

  auto json = export_remote_query(remote, id, rows_sql(), out.path() / "rows.json", "json");
  ASSERT_TRUE(json) << json.error();
  // JSON keeps NULL apart from the empty string, and the number 42 arrives as a quoted string.
  EXPECT_EQ(util::read_file(out.path() / "rows.json").value_or(""),
            "[{\"n\":\"42\",\"t\":null,\"e\":\"\",\"q\":\"a,\\\"b\\\"\",\"b\":\"SGk=\"},"
            "{\"n\":\"7\",\"t\":\"x\",\"e\":\"y\",\"q\":\"line\\nbreak\",\"b\":null}]");
  EXPECT_EQ(files(), (std::vector<std::string>{"rows.csv", "rows.json"}));
}

TEST_P(Export, EmptyResultsAndSingleEmptyColumns) {
  const std::string none = kind() == RemoteKind::postgres ? "SELECT 1 AS a WHERE false" : "SELECT 1 AS a FROM DUAL WHERE 1 = 0";
  // The fallback 99 makes a failed export differ from a successful one of 0 rows.
  ASSERT_EQ(export_remote_query(remote, id, none, out.path() / "none.csv", "csv").value_or(99), 0u);
  ASSERT_EQ(export_remote_query(remote, id, none, out.path() / "none.json", "json").value_or(99), 0u);
  EXPECT_EQ(util::read_file(out.path() / "none.csv").value_or(""), "a\n");
  EXPECT_EQ(util::read_file(out.path() / "none.json").value_or(""), "[]");
  ASSERT_TRUE(export_remote_query(remote, id, "SELECT '' AS a", out.path() / "empty.csv", "csv"));
  // A lone empty value is written as a pair of quotes; unquoted, the row would be just a blank
  // line.
  EXPECT_EQ(util::read_file(out.path() / "empty.csv").value_or(""), "a\n\"\"\n");
}

TEST_P(Export, RefusalsLeaveTheDestinationAsItWas) {
  const auto target = out.path() / "keep.csv";
  ASSERT_TRUE(util::read_file(target).error().size());
  {
    std::FILE* f = std::fopen(target.c_str(), "w");
    std::fputs("old", f);
    std::fclose(f);
  }
  struct Case {
    const char* sql;
    const char* format;
    const char* sentence;  // nullptr: the runner's own refusal
  };
  // The upper-case "CSV" shows that the format name is matched exactly.
  for (const auto& c : std::initializer_list<Case>{{"SELECT 1", "CSV", "Choose CSV or JSON export."},
                                                    {"SELECT 1; SELECT 2", "csv", nullptr},
                                                    {"UPDATE t SET a = 1", "json", nullptr}}) {
    auto r = export_remote_query(remote, id, c.sql, target, c.format);
    ASSERT_FALSE(r) << c.sql;
    if (c.sentence) {
      EXPECT_EQ(r.error(), c.sentence);
    }
    EXPECT_EQ(util::read_file(target).value_or(""), "old") << c.sql;
    // A refusal may not leave a temporary file beside the old one either.
    EXPECT_EQ(files(), std::vector<std::string>{"keep.csv"}) << c.sql;
  }
  EXPECT_EQ(export_remote_query(remote, id, "SELECT 1", "relative.csv", "csv").error(), "Choose an export directory.");

  // The same target accepts a valid export afterwards, which replaces "old" completely.
  ASSERT_TRUE(export_remote_query(remote, id, "SELECT 1 AS a", target, "csv"));
  EXPECT_EQ(util::read_file(target).value_or(""), "a\n1\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, Export, ::testing::Values(RemoteKind::postgres, RemoteKind::mysql),
                         testing::kind_param_name);

}  // namespace
}  // namespace cvw::remote

/*
 * Feeds tables of records to a fresh writer per case and compares the complete output, so that a
 * quote too many fails as well as one too few.
 */
#include "engine/csv_writer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cvw::engine {
namespace {

TEST(CsvWriter, QuotesOnlyWhereNeeded) {
  struct Case {
    const char* name;
    char delimiter;
    std::vector<std::vector<std::string>> records;
    std::string bytes;
  };
  // The mark case holds both sides of its rule: the first field of the output is quoted, while the
  // same mark at the start of the second record stays bare.
  const std::vector<Case> cases = {
      {"plain", ',', {{"a", "b"}, {"1", "2"}}, "a,b\n1,2\n"},
      {"delimiter", ',', {{"x,y", "z"}}, "\"x,y\",z\n"},
      {"quote doubled", ',', {{"say \"hi\""}}, "\"say \"\"hi\"\"\"\n"},
      {"line breaks", ',', {{"a\nb", "c\rd"}}, "\"a\nb\",\"c\rd\"\n"},
      {"only field empty", ',', {{""}, {"x"}}, "\"\"\nx\n"},
      {"empty fields among others", ',', {{"", ""}, {"", "x"}}, ",\n,x\n"},
      {"spaces and a mark stay bare", ',', {{" a ", "\xEF\xBB\xBF"}}, " a ,\xEF\xBB\xBF\n"},
      {"a mark that starts the output is quoted", ',', {{"\xEF\xBB\xBFid", "x"}, {"\xEF\xBB\xBF"}},
       "\"\xEF\xBB\xBFid\",x\n\xEF\xBB\xBF\n"},
      {"tab: a comma needs no quotes", '\t', {{"a,b", "c\td"}}, "a,b\t\"c\td\"\n"},
      {"semicolon", ';', {{"a;b", "c,d"}}, "\"a;b\";c,d\n"},
      {"a record without fields writes nothing", ',', {{}, {"a"}}, "a\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    CsvWriter writer(c.delimiter);
    for (const auto& record : c.records) {
      // A record without fields goes straight to end_record, which adds no line feed.
      for (const auto& f : record) writer.field(out, f);
      writer.end_record(out);
    }
    EXPECT_EQ(out, c.bytes) << c.name;
  }
}

}  // namespace
}  // namespace cvw::engine

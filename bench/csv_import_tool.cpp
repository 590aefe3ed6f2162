// The two halves of the CSV import benchmark (bench/csv_import_bench.sh): writing a test file,
// and importing it through the workspace as the page does (open, preview, import into the
// analysis database of a fresh data folder).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "engine/csv_import.hpp"
#include "engine/csv_preview.hpp"
#include "engine/source_ops.hpp"
#include "engine/workspace.hpp"

namespace {

using namespace cvw;
using namespace cvw::engine;

// The fixed seed and the fixed order of the draws make repeated runs of one build write the same
// file for the same row count, so timings can be compared. Adding or removing a draw changes all
// the values after it. With zero or negative rows only the header is written.
int generate(const char* path, long rows) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  const std::string words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  out << "id,qty,code,price,ratio,temp,name,city,note,comment\n";
  std::string line, note;
  char num[64];
  for (long r = 1; r <= rows; ++r) {
    line.clear();
    line += std::to_string(r) + ",";
    line += std::to_string(static_cast<long>(rng() % 100000)) + ",";
    // The remainder is 0 to 2000000000, so the value runs from -1000000000 to 1000000000. It is
    // cast to long first because the generator returns unsigned numbers, where 5 - 1000000000
    // would wrap round.
    line += std::to_string(static_cast<long>(rng() % 2000000001) - 1000000000) + ",";
    std::snprintf(num, sizeof num, "%.2f,", static_cast<double>(rng() % 1000000) / 100.0);
    line += num;
    std::snprintf(num, sizeof num, "%.6f,", static_cast<double>(rng() % 1000000) / 999983.0);
    line += num;
    std::snprintf(num, sizeof num, "%.1f,", static_cast<double>(static_cast<long>(rng() % 1000) - 500) / 10.0);
    line += num;
    line += words[rng() % 8] + "_" + std::to_string(rng() % 1000) + ",";
    line += words[rng() % 8] + ",";
    note.clear();
    // n is drawn once, before the first round, which gives 8 to 15 words; a draw in the condition
    // would move the limit on every round.
    for (int w = 0, n = 8 + static_cast<int>(rng() % 8); w < n; ++w) note += (w ? " " : "") + words[rng() % 8];
    // A note is made of words and blanks only, so it needs no quotes here.
    line += note + ",";
    // Every tenth comment needs quotes.
    if (r % 10 == 0) line += "\"" + note + ", with a comma and \"\"quotes\"\"\"";
    else line += note + " " + note;
    line += "\n";
    out << line;
  }
  return out ? 0 : 1;
}

// Each step feeds the next: the preview supplies the column names, the inferred types and the
// fingerprint that import_csv takes. A failure at any step prints its error and returns 1.
int import(const char* csv_path, const char* data_dir) {
  auto ws = create_workspace(data_dir);
  if (!ws) return std::fprintf(stderr, "%s\n", ws.error().c_str()), 1;
  auto csv = open_source(**ws, csv_path, false);
  if (!csv) return std::fprintf(stderr, "%s\n", csv.error().c_str()), 1;
  const CsvOptions options{"auto", true};
  auto preview = preview_csv(**ws, csv->id, options, 0);
  if (!preview) return std::fprintf(stderr, "%s\n", preview.error().c_str()), 1;
  auto db = open_analysis_database(**ws);
  if (!db) return std::fprintf(stderr, "%s\n", db.error().c_str()), 1;
  std::vector<ImportColumn> columns;
  for (std::size_t i = 0; i < preview->columns.size(); ++i)
    columns.push_back({i, preview->columns[i], preview->inferred_types[i]});
  // The clock starts after the preview, so the printed seconds cover import_csv alone.
  const auto start = std::chrono::steady_clock::now();
  auto n = import_csv(**ws, csv->id, db->id, options, "t", columns, preview->fingerprint);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!n) return std::fprintf(stderr, "%s\n", n.error().c_str()), 1;
  std::printf("rows=%llu seconds=%.3f\n", static_cast<unsigned long long>(*n), seconds);
  return 0;
}

}  // namespace

// ROWS that is not a number becomes 0 through atol, which gives a file with just the header. Wrong
// usage returns 2, to tell it from a failed run, which returns 1.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], std::atol(argv[3]));
  if (mode == "import" && argc == 4) return import(argv[2], argv[3]);
  std::fprintf(stderr, "usage: csv_import_tool generate FILE ROWS | import FILE DATA_DIR\n");
  return 2;
}

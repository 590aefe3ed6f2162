// The measuring half of the schema listing benchmark (bench/remote_schema_bench.sh): opens a
// session to a test server as a connect does and runs one listing query through
// inspect_remote_schema, either the information-schema reference query ("reference") or the one
// `sql_schema` runs ("listing"). Prints the time and a digest of the listing's JSON, so that the
// script can check both give the same listing. The password comes from CVW_BENCH_PASSWORD.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "bench_profile.hpp"
#include "engine/schema.hpp"
#include "remote/connect.hpp"
#include "remote/remote_schema.hpp"

int main(int argc, char** argv) {
  using namespace cvw::remote;
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s KIND HOST PORT USER DATABASE CA_FILE reference|listing\n", argv[0]);
    return 2;
  }
  const char* password = std::getenv("CVW_BENCH_PASSWORD");
  const Profile profile = bench_profile(argv);
  const bool mysql = profile.kind == "mysql";
  const std::string which = argv[7];
  const std::string query = which == "reference" ? information_schema_listing_query(mysql) : remote_schema_query(mysql);

  auto opened = open_remote_connection(profile, Secret(password ? password : ""), nullptr,
                                       Watch::within(std::chrono::seconds(15)), open_client_link);
  if (!opened) {
    std::fprintf(stderr, "connect: %s\n", opened.error().text.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto listing = inspect_remote_schema(*opened->link, query, Watch::within(std::chrono::minutes(10)));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!listing) {
    std::fprintf(stderr, "%s: %s\n", which.c_str(), listing.error().text.c_str());
    return 1;
  }
  std::size_t columns = 0;
  for (const auto& object : *listing) columns += object.columns.size();
  const std::size_t digest = std::hash<std::string>{}(cvw::engine::schema_listing_json(*listing));
  std::printf("objects=%zu columns=%zu digest=%zx seconds=%.3f\n", listing->size(), columns, digest, took.count());
  return 0;
}

// The exporting half of the remote export benchmark (bench/remote_export_bench.sh): connects to a
// test server the way `sql_connect` does and exports one query through `export_remote_query`,
// as `sql_export` does after its dialog. The password comes from CVW_BENCH_PASSWORD.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_profile.hpp"
#include "remote/connect.hpp"
#include "remote/remote_export.hpp"

int main(int argc, char** argv) {
  using namespace cvw::remote;
  if (argc != 10) {
    std::fprintf(stderr, "usage: %s KIND HOST PORT USER DATABASE CA_FILE SQL DESTINATION FORMAT\n", argv[0]);
    return 2;
  }
  const char* password = std::getenv("CVW_BENCH_PASSWORD");
  ConnectRequest request;
  request.profile = bench_profile(argv);
  request.password = Secret(password ? password : "");

  const std::filesystem::path destination = argv[8];
  RemoteConnections remote(destination.parent_path() / "connections.json");
  auto record = connect_remote(remote, request);
  if (!record) {
    std::fprintf(stderr, "connect: %s\n", record.error().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto rows = export_remote_query(remote, record->id, argv[7], destination, argv[9]);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!rows) {
    std::fprintf(stderr, "export: %s\n", rows.error().c_str());
    return 1;
  }
  std::printf("rows=%llu seconds=%.3f\n", static_cast<unsigned long long>(*rows), took.count());
  return 0;
}

#pragma once
// A scripted stand-in for a server session, for unit tests of the layers above a link. Replies
// are chosen by the exact SQL text; every call is logged on the shared FakeServer, which the
// test keeps after the link itself has moved into a connection's state.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "remote/link.hpp"

namespace cvw::remote {

// A received row whose conversion fails with this sentence.
struct FakeBadRow {
  std::string sentence;
};

struct FakeReply {
  std::vector<ColumnInfo> columns;
  // Rows and affected-row counts in the order the stream delivers them. Like the real links,
  // the fake asks the sink before it hands a row over (or converts a bad one).
  std::vector<std::variant<std::vector<engine::Cell>, std::uint64_t, FakeBadRow>> items;
  // Ends the call after the items, as a server error would.
  std::optional<std::string> error;
  // Waits until the watch stops the call (cancel or deadline).
  bool hang = false;
  bool flag = false;
};

struct FakeServer {
  // Unknown texts succeed without columns or rows.
  void reply(std::string sql, FakeReply reply);
  std::vector<std::string> log() const;
  int open_links() const;
  void set_alive(bool alive);
  void set_close_error(std::optional<std::string> text);

 private:
  friend class FakeLink;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, FakeReply> replies_;
  std::vector<std::string> log_;
  bool alive_ = true;
  std::optional<std::string> close_error_;
  int open_links_ = 0;
};

class FakeLink final : public RemoteLink {
 public:
  FakeLink(RemoteKind kind, std::shared_ptr<FakeServer> server);
  ~FakeLink() override;

  RemoteKind kind() const override { return kind_; }
  LinkResult<std::vector<ColumnInfo>> describe(std::string_view sql, const Watch& watch) override;
  LinkStatus execute(std::string_view sql, const Watch& watch) override;
  LinkStatus stream(std::string_view sql, const Watch& watch, RowSink& sink) override;
  LinkResult<bool> query_flag(std::string_view sql, std::int64_t parameter, const Watch& watch) override;
  LinkStatus ping(const Watch& watch) override;
  LinkStatus close(const Watch& watch) override;

 private:
  // Logs the call and finds its reply; fails when the session is gone.
  LinkResult<FakeReply> begin(std::string entry, std::string_view sql, const Watch& watch);

  RemoteKind kind_;
  std::shared_ptr<FakeServer> server_;
  bool closed_ = false;
};

}  // namespace cvw::remote

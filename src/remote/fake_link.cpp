/*
 * Plays a server session from a table of replies. Calls other than close go through begin, which
 * logs them, copies the scripted reply and, for a hanging one, waits on the caller's watch; the
 * method then turns the copy into columns, rows, a flag or an error. Log, replies and link count
 * belong to the FakeServer and are touched only under its mutex, so a test can read them while a
 * link runs on another thread.
 */
#include "remote/fake_link.hpp"

#include <thread>

namespace cvw::remote {
namespace {

const char* kGone = "error communicating with database: connection closed";

LinkError stopped(Stop stop) {
  return LinkError{stop == Stop::cancelled ? "cancelled" : "timed out", stop};
}

}  // namespace

void FakeServer::reply(std::string sql, FakeReply reply) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier reply for the same text, so a test can change the script between calls.
  replies_[std::move(sql)] = std::move(reply);
}

std::vector<std::string> FakeServer::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

int FakeServer::open_links() const {
  std::lock_guard lock(mutex_);
  return open_links_;
}

void FakeServer::set_alive(bool alive) {
  std::lock_guard lock(mutex_);
  alive_ = alive;
}

void FakeServer::set_close_error(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  close_error_ = std::move(text);
}

FakeLink::FakeLink(RemoteKind kind, std::shared_ptr<FakeServer> server) : kind_(kind), server_(std::move(server)) {
  std::lock_guard lock(server_->mutex_);
  ++server_->open_links_;
}

// The count follows the lifetime of link objects: close leaves it alone, and only destruction
// lowers it.
FakeLink::~FakeLink() {
  std::lock_guard lock(server_->mutex_);
  --server_->open_links_;
}

LinkResult<FakeReply> FakeLink::begin(std::string entry, std::string_view sql, const Watch& watch) {
  FakeReply reply;
  {
    // The lock covers only the logging and the copy. Holding it through a hang would block log()
    // and every other link of this server.
    std::lock_guard lock(server_->mutex_);
    if (!sql.empty()) entry += " " + std::string(sql);
    server_->log_.push_back(std::move(entry));
    // Checked after logging, so calls on a dead session appear in the log too.
    if (closed_ || !server_->alive_) return std::unexpected(LinkError{kGone});
    if (auto it = server_->replies_.find(std::string(sql)); it != server_->replies_.end()) reply = it->second;
  }
  if (reply.hang) {
    // With neither a flag nor a deadline the loop below could not end, so the call fails at once
    // instead.
    if (!watch.cancel && watch.deadline == Watch::Clock::time_point::max()) {
      return std::unexpected(LinkError{"fake link: a hanging reply needs a cancel flag or a deadline"});
    }
    for (;;) {
      if (auto stop = watch.stop(); stop != Stop::none) return std::unexpected(stopped(stop));
      std::this_thread::sleep_for(std::chrono::milliseconds(watch.poll_timeout_ms()));
    }
  }
  return reply;
}

LinkResult<std::vector<ColumnInfo>> FakeLink::describe(std::string_view sql, const Watch& watch) {
  auto reply = begin("describe", sql, watch);
  if (!reply) return std::unexpected(reply.error());
  if (reply->error) return std::unexpected(LinkError{*reply->error});
  return reply->columns;
}

LinkStatus FakeLink::execute(std::string_view sql, const Watch& watch) {
  auto reply = begin("execute", sql, watch);
  if (!reply) return std::unexpected(reply.error());
  if (reply->error) return std::unexpected(LinkError{*reply->error});
  return {};
}

LinkStatus FakeLink::stream(std::string_view sql, const Watch& watch, RowSink& sink) {
  auto reply = begin("stream", sql, watch);
  if (!reply) return std::unexpected(reply.error());
  for (auto& item : reply->items) {
    Status s;
    // Counts are delivered without asking keep_next_row. With the items row, 3, row and a sink
    // that refuses rows, only affected(3) arrives.
    if (auto* count = std::get_if<std::uint64_t>(&item)) {
      s = sink.affected(*count);
    } else if (!sink.keep_next_row()) {
      continue;
    } else if (auto* bad = std::get_if<FakeBadRow>(&item)) {
      s = fail(bad->sentence);
    } else {
      s = sink.row(std::move(std::get<0>(item)));
    }
    // A failing sink ends the run here, so later items and the scripted error are not reached.
    if (!s) return std::unexpected(LinkError{s.error()});
  }
  if (reply->error) return std::unexpected(LinkError{*reply->error});
  return {};
}

LinkResult<bool> FakeLink::query_flag(std::string_view sql, std::int64_t parameter, const Watch& watch) {
  // The parameter goes into the log entry only; the reply is chosen by the SQL text, whatever the
  // number.
  auto reply = begin("flag " + std::to_string(parameter), sql, watch);
  if (!reply) return std::unexpected(reply.error());
  if (reply->error) return std::unexpected(LinkError{*reply->error});
  return reply->flag;
}

LinkStatus FakeLink::ping(const Watch& watch) {
  auto reply = begin("ping", {}, watch);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

LinkStatus FakeLink::close(const Watch&) {
  std::lock_guard lock(server_->mutex_);
  server_->log_.push_back("close");
  if (closed_) return std::unexpected(LinkError{kGone});
  // Set before the scripted close error is returned, so the session is gone either way and a
  // second close fails with kGone.
  closed_ = true;
  if (server_->close_error_) return std::unexpected(LinkError{*server_->close_error_});
  return {};
}

}  // namespace cvw::remote

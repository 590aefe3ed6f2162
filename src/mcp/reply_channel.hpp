#pragma once
// A channel that carries one reply from the command that answers a forwarded call to the
// connection thread waiting for it. Dropping the sending end closes the channel.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/json.hpp"

namespace cvw::mcp {

namespace detail {
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<util::Json> value;
  bool closed = false;
};
}  // namespace detail

class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplySender() { close(); }
  // Hands the reply over and closes the channel; false when the channel was already closed.
  bool send(util::Json value);

 private:
  void close();
  std::shared_ptr<detail::ReplySlot> slot_;
};

class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  // The reply, or std::nullopt when the time ran out or the channel closed without one.
  std::optional<util::Json> wait_for(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

std::pair<ReplySender, ReplyReceiver> make_reply_channel();

}  // namespace cvw::mcp

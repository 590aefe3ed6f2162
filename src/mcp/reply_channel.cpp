/*
 * Passes one value between threads through a slot both ends share: the sender sets it and the
 * closed flag under the mutex, then wakes the receiver, which waits on that flag.
 */
#include "mcp/reply_channel.hpp"

namespace cvw::mcp {

bool ReplySender::send(util::Json value) {
  if (!slot_) return false;
  {
    std::lock_guard lock(slot_->mutex);
    if (slot_->closed) return false;
    slot_->value = std::move(value);
    slot_->closed = true;
  }
  slot_->ready.notify_all();
  slot_.reset();
  return true;
}

void ReplySender::close() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    slot_->closed = true;
  }
  slot_->ready.notify_all();
  slot_.reset();
}

std::optional<util::Json> ReplyReceiver::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(slot_->mutex);
  slot_->ready.wait_for(lock, timeout, [&] { return slot_->closed; });
  // Tests the value, not the flag: a timeout and a close without a reply both leave it empty.
  if (!slot_->value) return std::nullopt;
  auto value = std::move(slot_->value);
  slot_->value.reset();
  return value;
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot>();
  return {ReplySender(slot), ReplyReceiver(slot)};
}

}  // namespace cvw::mcp

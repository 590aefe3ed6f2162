#include "mcp/endpoint.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "mcp/dispatcher.hpp"
#include "mcp/http_exchange.hpp"
#include "mcp/socket.hpp"

namespace cvw::mcp {
namespace {
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;
}  // namespace

ConnectionSlot::ConnectionSlot(ConnectionSlots& slots, int stream)
    : slots_(slots), stream_(stream), accepted_(std::chrono::steady_clock::now()) {
  std::lock_guard lock(slots_.mutex);
  ++slots_.accepted;
  number_ = ++slots_.listings;
  slots_.receiving[number_] = ConnectionSlots::Receiving{stream, accepted_};
}

ConnectionSlot::~ConnectionSlot() {
  {
    std::lock_guard lock(slots_.mutex);
    slots_.receiving.erase(number_);
    --slots_.taken;
  }
  slots_.freed.notify_all();
}

void ConnectionSlot::received() {
  std::lock_guard lock(slots_.mutex);
  slots_.receiving.erase(number_);
  unlisted_ = true;  // never listed again
}

void ConnectionSlot::wait_for_room() {
  std::lock_guard lock(slots_.mutex);
  // Not listed any more: pushed out already, and its next read fails.
  if (slots_.receiving.erase(number_) == 0) unlisted_ = true;
}

void ConnectionSlot::room_given() {
  std::lock_guard lock(slots_.mutex);
  if (unlisted_) return;
  number_ = ++slots_.listings;
  slots_.receiving[number_] = ConnectionSlots::Receiving{stream_, std::chrono::steady_clock::now()};
}

// The server's body budget as one connection's exchange takes from it.
class ConnectionRoom final : public BodyRoom {
 public:
  ConnectionRoom(McpServer& server, ConnectionSlot* slot, std::chrono::steady_clock::time_point deadline)
      : server_(server), slot_(slot), deadline_(deadline) {}

  bool take(std::size_t n) override {
    BodyBudget& budget = server_.bodies;
    const std::size_t limit = server_.config.body_budget;
    if (n > limit) return false;
    largest_ = std::max(largest_, n);
    const auto fits = [&] { return budget.held <= limit - n; };
    std::unique_lock lock(budget.mutex);
    if (fits()) {
      budget.held += n;
      return true;
    }
    lock.unlock();
    if (slot_) slot_->wait_for_room();
    lock.lock();
    const bool room = budget.freed.wait_until(lock, deadline_, fits);
    if (room) budget.held += n;
    lock.unlock();
    if (room && slot_) slot_->room_given();
    return room;
  }

  void give_back(std::size_t n) override {
    {
      std::lock_guard lock(server_.bodies.mutex);
      server_.bodies.held -= n;
    }
    server_.bodies.freed.notify_all();
  }

  std::size_t largest() const { return largest_; }

 private:
  McpServer& server_;
  ConnectionSlot* slot_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t largest_ = 0;
};

bool take_connection_slot(McpServer& server) {
  ConnectionSlots& slots = server.connections;
  const McpConfig& config = server.config;
  std::unique_lock lock(slots.mutex);
  if (slots.taken >= config.max_connections) {
    if (!slots.receiving.empty()) {
      const auto oldest = slots.receiving.begin();
      if (std::chrono::steady_clock::now() - oldest->second.since >= config.eviction_grace) {
        // Its thread reads the end of input and answers 400; the stream stays open until the
        // slot is given back, which needs this lock.
        shutdown(oldest->second.stream, SHUT_RDWR);
        slots.receiving.erase(oldest);
      }
    }
    if (!slots.freed.wait_for(lock, config.accept_pause, [&] { return slots.taken < config.max_connections; })) {
      return false;
    }
  }
  ++slots.taken;
  return true;
}

void serve_mcp_connection(int stream, const McpHost& host, McpServer& server, std::uint16_t port,
                          ConnectionSlot* slot) {
  // Failures here are ignored: the exchange then meets the fault when it reads.
  (void)set_nonblocking(stream, false);
  (void)set_receive_timeout(stream, server.config.read_timeout);
  // A client that never reads its answer must not hold the thread forever either.
  (void)set_send_timeout(stream, server.config.read_timeout);
  // Only the user running the program is served: another account on this machine gets the
  // Host refusal's answer before a byte of its request is read. So does a peer whose owner
  // cannot be told, such as one that closed its socket while it waited for a slot.
  const auto owner = loopback_peer_owner(stream);
  const bool own_user = owner && *owner == geteuid();
  const auto accepted = slot ? slot->accepted() : std::chrono::steady_clock::now();
  SocketSource source(stream, accepted + server.config.request_deadline);
  ConnectionRoom room(server, slot, accepted + server.config.request_deadline);
  // Taken as the first message is handled: a Stop after that ends what is left of the batch.
  std::optional<std::uint64_t> stops_mark;
  const auto handle = [&](util::Json message, bool answer_full) {
    if (!stops_mark) stops_mark = host.tools ? host.tools->stops() : 0;
    return handle_mcp_message(std::move(message), host, server, stops_mark, answer_full);
  };
  // Once the request is in, checking and parsing it is the server's time, not the client's.
  const auto arrived = [slot] {
    if (slot) slot->received();
  };
  std::string answer = own_user ? serve_mcp_exchange(source, ExchangeOptions{port, &room, arrived}, handle)
                                : text_answer("403 Forbidden", "Forbidden");
  if (slot) slot->received();
  const bool sent = send_all(stream, answer).has_value();
  // Large blocks go back to the system when freed (see map_large_blocks_apart); the smaller
  // pieces of a large request stay in this thread's pool unless its free pages are handed back.
  const bool large = answer.size() >= kTrimAfterBytes || room.largest() >= kTrimAfterBytes;
  answer = std::string();
  if (large) malloc_trim(0);
  if (!sent) return;
  // Closing with unread request bytes (a refused oversized body, say) would reset the connection
  // and could destroy the answer before the client reads it: half-close, then discard what is
  // still arriving for a bounded time.
  shutdown(stream, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  std::size_t discarded = 0;
  char sink[kReadBufferBytes];
  while (discarded < kLingerBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !set_receive_timeout(stream, left)) break;
    const ssize_t n = recv(stream, sink, sizeof sink, 0);
    if (n <= 0) break;
    discarded += static_cast<std::size_t>(n);
  }
}

void mcp_connection_thread(ConnectionContext context) {
  try {
    serve_mcp_connection(context.stream.get(), context.host, *context.server, context.port, context.slot.get());
  } catch (const std::exception&) {
    // Nothing to answer with; the connection closes below and the application goes on.
  }
}

void accept_mcp_connections(AcceptContext context) {
  McpServer& server = *context.server;
  const int pause_ms = static_cast<int>(server.config.accept_pause.count());
  while (server.generation.load() == context.generation) {
    pollfd p{context.listener.get(), POLLIN, 0};
    if (poll(&p, 1, pause_ms) <= 0) continue;
    // Connections beyond the cap wait in the listener's queue, holding no descriptor of ours.
    if (!take_connection_slot(server)) continue;
    util::UniqueFd stream(accept4(context.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto slot = std::make_unique<ConnectionSlot>(server.connections, stream.get());
    if (!stream) {
      // EAGAIN after a competing wake-up, or a lasting fault such as no free descriptors.
      slot.reset();
      std::this_thread::sleep_for(server.config.accept_pause);
      continue;
    }
    try {
      std::thread(mcp_connection_thread, ConnectionContext{std::move(stream), std::move(slot), context.server,
                                                           context.port, context.host})
          .detach();
    } catch (const std::exception&) {
      // No thread for it: the connection is closed (the context owned it) and the loop goes on.
    }
  }
  // The listener closes with the context, freeing the port for the next listening period.
}

}  // namespace cvw::mcp

/*
 * Gives blocking calls their sense of time: within fixes a deadline on the steady clock, stop says
 * whether to give up, and poll_timeout_ms how long to sleep before asking again.
 */
#include "remote/link.hpp"

#include <algorithm>

namespace cvw::remote {

std::optional<RemoteKind> remote_kind(std::string_view text) {
  if (text == "postgres") return RemoteKind::postgres;
  if (text == "mysql") return RemoteKind::mysql;
  return std::nullopt;
}

Watch Watch::within(Clock::duration limit, const std::atomic<bool>* cancel) {
  return Watch{Clock::now() + limit, cancel};
}

Stop Watch::stop() const {
  if (cancel && cancel->load()) return Stop::cancelled;
  if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return Stop::timed_out;
  return Stop::none;
}

std::string changed_setting_sentence(std::string_view setting) {
  return "A statement changed the session setting " + std::string(setting) +
         ", which the app keeps fixed; it was set back, and the results of this run are not shown.";
}

int Watch::poll_timeout_ms() const {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kWakeInterval);
  if (deadline != Clock::time_point::max()) {
    // Rounded up, so 0.4 ms left sleeps 1 ms instead of spinning on 0. With 120 ms left the result
    // is 50, and a passed deadline is clamped from negative to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  return static_cast<int>(wait.count());
}

}  // namespace cvw::remote

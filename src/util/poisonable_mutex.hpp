#pragma once
// A mutex that remembers when a holder left it by unwinding, so later callers can refuse to work
// on state that may be half-changed. Try-locks stay try-locks.
#include <atomic>
#include <expected>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace cvw::util {

class PoisonableMutex {
 public:
  // Unlocks on destruction; marks the mutex poisoned when destroyed by an exception unwinding.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (!mutex_) return;
      if (std::uncaught_exceptions() > exceptions_) mutex_->poisoned_.store(true);
      mutex_->mutex_.unlock();
    }
    // Marks the mutex poisoned explicitly (a failure that is not an exception).
    void poison() { mutex_->poisoned_.store(true); }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* m) : mutex_(m), exceptions_(std::uncaught_exceptions()) {}
    PoisonableMutex* mutex_;
    int exceptions_;
  };

  enum class TryError { busy, poisoned };

  // Blocks; std::nullopt when the mutex is poisoned (it is released again at once).
  std::optional<Guard> lock() {
    mutex_.lock();
    Guard guard(this);
    if (poisoned_.load()) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // Never waits.
  std::expected<Guard, TryError> try_lock() {
    if (!mutex_.try_lock()) return std::unexpected(TryError::busy);
    Guard guard(this);
    if (poisoned_.load()) return std::unexpected(TryError::poisoned);
    return std::expected<Guard, TryError>(std::move(guard));
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// A value that may only be reached while its poisonable mutex is held.
template <class T>
class Guarded {
 public:
  class Ref {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void poison() { guard_.poison(); }

   private:
    friend class Guarded;
    Ref(PoisonableMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    PoisonableMutex::Guard guard_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  std::optional<Ref> lock() {
    auto guard = mutex_.lock();
    if (!guard) return std::nullopt;
    return Ref(std::move(*guard), &value_);
  }
  std::expected<Ref, PoisonableMutex::TryError> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::unexpected(guard.error());
    return Ref(std::move(*guard), &value_);
  }
  bool poisoned() const { return mutex_.poisoned(); }

 private:
  PoisonableMutex mutex_;
  T value_{};
};

}  // namespace cvw::util

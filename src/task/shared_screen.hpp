#pragma once
// A `term::Screen` shared between its owner and its readers behind a readers-writer lock with
// poisoning. The owner (a task screen) takes the write lock to parse output, resize, scroll and
// draw; viewers (attach sessions, the `screen` request, the snapshot) take the read lock to read.
//
// A writer that leaves its guard through an exception poisons the lock for good: the screen may
// be half-changed, so every later guard comes back empty and callers skip their work. Guards are
// never held across a suspension point.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "term/screen.hpp"

namespace zurno::kernel {

class SharedScreen {
 public:
  explicit SharedScreen(term::Screen screen) : screen_(std::move(screen)) {}
  static std::shared_ptr<SharedScreen> make(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_len) {
    return std::make_shared<SharedScreen>(term::Screen(rows, cols, scrollback_len));
  }
  SharedScreen(const SharedScreen&) = delete;
  SharedScreen& operator=(const SharedScreen&) = delete;

  // Shared access; empty (holding no lock) when the lock is poisoned.
  class ReadGuard {
   public:
    explicit operator bool() const { return screen_ != nullptr; }
    const term::Screen& operator*() const { return *screen_; }
    const term::Screen* operator->() const { return screen_; }

   private:
    friend class SharedScreen;
    ReadGuard() = default;
    ReadGuard(std::shared_lock<std::shared_mutex> lock, const term::Screen* s) : lock_(std::move(lock)), screen_(s) {}
    std::shared_lock<std::shared_mutex> lock_;
    const term::Screen* screen_ = nullptr;
  };

  // Exclusive access; empty when poisoned. Destroyed by a new exception, it poisons the lock.
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    explicit operator bool() const { return owner_ != nullptr; }
    term::Screen& operator*() const { return owner_->screen_; }
    term::Screen* operator->() const { return &owner_->screen_; }

   private:
    friend class SharedScreen;
    WriteGuard() = default;
    WriteGuard(SharedScreen* owner, std::unique_lock<std::shared_mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    SharedScreen* owner_ = nullptr;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_ = 0;
  };

  ReadGuard read() const {
    std::shared_lock lock(mutex_);
    if (poisoned_.load()) return {};
    return ReadGuard(std::move(lock), &screen_);
  }
  WriteGuard write() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return {};
    return WriteGuard(this, std::move(lock));
  }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  term::Screen screen_;
};

}  // namespace zurno::kernel

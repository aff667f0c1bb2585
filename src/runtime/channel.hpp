#pragma once
// Channels between asynchronous tasks and threads.
//
// `unbounded<T>()`: many senders, one receiver. `Sender::send` never blocks, works from any
// thread and fails (dropping the value) once the receiver is gone. The receiver sees the channel
// closed only after every sender is gone and the buffer is drained.
// `bounded<T>(n)`: the same, but `BoundedSender::send` suspends while n values are buffered.
// `oneshot<T>()`: a reply cell; the sender sends at most one value, and a sender dropped without
// sending reads as closed.
//
// Receiving is for one owner at a time. `wait()` is a pure wait (takes nothing), so it may be
// raced with timers; `recv()` takes a value and must not be raced against other operations.
// A parked waiter counts as outstanding work of its io_context, so `run()` does not return under
// it; the channel, not the context, holds the parked coroutine, so a context destroyed while a
// coroutine is still parked here leaks that coroutine: wake, close or cancel waiters first.
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace zurno::rt {

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;  // for blocking receivers (threads)
  // A list, not a deque: an empty deque already holds a block, and most channels (a task's
  // mailbox above all) are empty nearly always.
  std::list<T> buffer;
  size_t capacity = 0;  // 0: unbounded
  size_t senders = 0;
  bool receiver_alive = true;
  WaitQueue recv_waiters;
  WaitQueue send_waiters;

  bool recv_ready() const { return !buffer.empty() || senders == 0; }
  bool send_ready() const { return !receiver_alive || capacity == 0 || buffer.size() < capacity; }
};

}  // namespace detail

template <class T>
class Receiver;

// Sending end of an unbounded channel. Copies share the channel.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { attach(); }
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value; false (and the value dropped) when the receiver is gone.
  bool send(T value) const {
    if (!st_) return false;
    std::optional<detail::WakeFn> wake;
    {
      std::lock_guard lock(st_->mutex);
      if (!st_->receiver_alive) return false;
      st_->buffer.push_back(std::move(value));
      wake = st_->recv_waiters.take_one();
    }
    st_->cv.notify_one();
    if (wake) (*wake)(std::error_code{});
    return true;
  }

  // Queues the value unless `absorb(buffered, value)` takes it into a value still buffered, which
  // the receiver has yet to see; false (and the value dropped) when the receiver is gone. Every
  // buffered value is offered, so this is for channels that `absorb` keeps short: a receiver that
  // stops taking then holds at most one value per kind, however much is sent.
  template <class Absorb>
  bool send_or_absorb(T value, Absorb&& absorb) const {
    if (!st_) return false;
    std::optional<detail::WakeFn> wake;
    {
      std::lock_guard lock(st_->mutex);
      if (!st_->receiver_alive) return false;
      for (auto& buffered : st_->buffer)
        if (absorb(buffered, value)) return true;
      st_->buffer.push_back(std::move(value));
      wake = st_->recv_waiters.take_one();
    }
    st_->cv.notify_one();
    if (wake) (*wake)(std::error_code{});
    return true;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return !st_->receiver_alive;
  }

  bool same_channel(const Sender& o) const { return st_ == o.st_; }
  explicit operator bool() const { return st_ != nullptr; }

 protected:
  void attach() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    std::vector<detail::WakeFn> wake;
    {
      std::lock_guard lock(st_->mutex);
      if (--st_->senders == 0) wake = st_->recv_waiters.take_all();
    }
    st_->cv.notify_all();
    detail::wake_all(std::move(wake));
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// Sending end of a bounded channel.
template <class T>
class BoundedSender : public Sender<T> {
 public:
  using Sender<T>::Sender;

  // Suspends while the channel is full; false (value dropped) when the receiver is gone.
  asio::awaitable<bool> send(T value) const {
    auto st = this->st_;
    if (!st) co_return false;
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (!st->receiver_alive) co_return false;
      }
      co_await detail::async_wait(st, &detail::ChannelState<T>::send_waiters,
                                  [](auto& s) { return s.send_ready(); }, asio::use_awaitable);
      std::optional<detail::WakeFn> wake;
      {
        std::lock_guard lock(st->mutex);
        if (!st->receiver_alive) co_return false;
        if (st->buffer.size() >= st->capacity) continue;  // another sender took the room
        st->buffer.push_back(std::move(value));
        wake = st->recv_waiters.take_one();
      }
      st->cv.notify_one();
      if (wake) (*wake)(std::error_code{});
      co_return true;
    }
  }

  // Queues the value if there is room; false when full or the receiver is gone.
  bool try_send(T& value) const {
    auto& st = this->st_;
    if (!st) return false;
    std::optional<detail::WakeFn> wake;
    {
      std::lock_guard lock(st->mutex);
      if (!st->receiver_alive || st->buffer.size() >= st->capacity) return false;
      st->buffer.push_back(std::move(value));
      wake = st->recv_waiters.take_one();
    }
    st->cv.notify_one();
    if (wake) (*wake)(std::error_code{});
    return true;
  }
};

// Receiving end; one owner. Dropping it fails later sends and drops what is buffered.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value; nullopt once every sender is gone and the buffer is empty.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_recv()) co_return v;
      if (is_closed()) co_return std::nullopt;
      co_await wait();
    }
  }

  // A pure wait: completes when a value is buffered or the channel is closed. Throws
  // asio's operation_aborted when cancelled, with nothing taken.
  asio::awaitable<void> wait() {
    co_await detail::async_wait(st_, &detail::ChannelState<T>::recv_waiters,
                                [](auto& s) { return s.recv_ready(); }, asio::use_awaitable);
  }

  std::optional<T> try_recv() {
    std::optional<T> out;
    std::optional<detail::WakeFn> wake;
    {
      std::lock_guard lock(st_->mutex);
      if (st_->buffer.empty()) return std::nullopt;
      out.emplace(std::move(st_->buffer.front()));
      st_->buffer.pop_front();
      if (st_->capacity) wake = st_->send_waiters.take_one();
    }
    if (wake) (*wake)(std::error_code{});
    return out;
  }

  // Blocks the calling thread (never the event loop) up to `timeout` for a value.
  template <class Rep, class Period>
  std::optional<T> recv_blocking(std::chrono::duration<Rep, Period> timeout) {
    {
      std::unique_lock lock(st_->mutex);
      st_->cv.wait_for(lock, timeout, [&] { return st_->recv_ready(); });
    }
    return try_recv();
  }

  // Every sender is gone and nothing is buffered.
  bool is_closed() const {
    std::lock_guard lock(st_->mutex);
    return st_->buffer.empty() && st_->senders == 0;
  }

  size_t size() const {
    std::lock_guard lock(st_->mutex);
    return st_->buffer.size();
  }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  void close() {
    if (!st_) return;
    std::list<T> dropped;  // destroyed outside the lock: values may own other channels
    std::vector<detail::WakeFn> wake;
    {
      std::lock_guard lock(st_->mutex);
      st_->receiver_alive = false;
      dropped.swap(st_->buffer);
      wake = st_->send_waiters.take_all();
    }
    detail::wake_all(std::move(wake));
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto st = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded(size_t capacity) {
  assert(capacity > 0);
  auto st = std::make_shared<detail::ChannelState<T>>();
  st->capacity = capacity;
  return {BoundedSender<T>(st), Receiver<T>(st)};
}

// The sending side of a reply cell: move-only, sends at most once.
template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(Sender<T> tx) : tx_(std::move(tx)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;

  // Sends the reply; false when the requester is gone. The cell is spent either way.
  bool send(T value) {
    bool ok = tx_.send(std::move(value));
    tx_ = Sender<T>();
    return ok;
  }
  bool is_closed() const { return tx_.is_closed(); }
  explicit operator bool() const { return static_cast<bool>(tx_); }

 private:
  Sender<T> tx_;
};

// The receiving side of a reply cell: nullopt means the sender was dropped unanswered.
template <class T>
using ReplyReceiver = Receiver<T>;

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> oneshot() {
  auto [tx, rx] = unbounded<T>();
  return {ReplySender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace zurno::rt

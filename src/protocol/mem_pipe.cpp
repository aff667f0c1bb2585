/*
 * Implements an in-memory byte pipe as a read half and a write half that share one PipeState
 * through a shared_ptr, so the state lives until both halves are destroyed. Each transfer takes
 * the mutex, moves bytes through the deque, collects the opposite side's waiters, and wakes them
 * only after unlocking. The wait methods only suspend until a predicate over the state holds, and
 * the caller then retries try_read or try_write. Destroying a half sets its gone flag and wakes
 * the other side, so it sees end of stream or EPIPE.
 */
#include "protocol/mem_pipe.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "error/os_error.hpp"
#include "runtime/wait_queue.hpp"

namespace zurno::protocol {

namespace {

// try_write keeps bytes.size() at or below capacity; the two gone flags are set only by the
// destructors and are never cleared.
struct PipeState {
  explicit PipeState(size_t cap) : capacity(cap) {}
  std::mutex mutex;
  const size_t capacity;
  std::deque<char> bytes;
  bool writer_gone = false;
  bool reader_gone = false;
  // Woken by every successful write and by the write half's destruction.
  rt::detail::WaitQueue readers;
  // Woken by every successful read and by the read half's destruction.
  rt::detail::WaitQueue writers;
};

Result<void> waited(std::error_code ec) {
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

class MemReadHalf final : public ReadHalf {
 public:
  explicit MemReadHalf(std::shared_ptr<PipeState> st) : st_(std::move(st)) {}
  ~MemReadHalf() override {
    std::vector<rt::detail::WakeFn> wake;
    {
      std::lock_guard lock(st_->mutex);
      st_->reader_gone = true;
      // Nobody can read the buffered bytes any more, so they are dropped.
      st_->bytes.clear();
      wake = st_->writers.take_all();
    }
    // Wake functions run outside the lock so a woken waiter never runs while this scope still
    // holds the mutex.
    rt::detail::wake_all(std::move(wake));
  }

  asio::awaitable<Result<void>> wait_readable() override {
    std::error_code ec;
    co_await rt::detail::async_wait(
        st_, &PipeState::readers, [](const PipeState& s) { return !s.bytes.empty() || s.writer_gone; },
        asio::redirect_error(asio::use_awaitable, ec));
    co_return waited(ec);
  }

  Result<std::optional<size_t>> try_read(std::span<char> into) override {
    std::vector<rt::detail::WakeFn> wake;
    size_t n = 0;
    {
      std::lock_guard lock(st_->mutex);
      // With an empty buffer, 0 means end of stream once the writer is gone; nullopt means
      // wait_readable and retry.
      if (st_->bytes.empty()) return st_->writer_gone ? std::optional<size_t>(0) : std::nullopt;
      // For example, a 10-byte span with 4 bytes buffered gives n = 4, and the deque is left
      // empty.
      n = std::min(into.size(), st_->bytes.size());
      std::copy_n(st_->bytes.begin(), n, into.begin());
      st_->bytes.erase(st_->bytes.begin(), st_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
      wake = st_->writers.take_all();
    }
    rt::detail::wake_all(std::move(wake));
    return std::optional<size_t>(n);
  }

 private:
  std::shared_ptr<PipeState> st_;
};

class MemWriteHalf final : public WriteHalf {
 public:
  explicit MemWriteHalf(std::shared_ptr<PipeState> st) : st_(std::move(st)) {}
  ~MemWriteHalf() override {
    std::vector<rt::detail::WakeFn> wake;
    {
      std::lock_guard lock(st_->mutex);
      st_->writer_gone = true;
      wake = st_->readers.take_all();
    }
    rt::detail::wake_all(std::move(wake));
  }

  asio::awaitable<Result<void>> wait_writable() override {
    std::error_code ec;
    co_await rt::detail::async_wait(
        st_, &PipeState::writers, [](const PipeState& s) { return s.bytes.size() < s.capacity || s.reader_gone; },
        asio::redirect_error(asio::use_awaitable, ec));
    co_return waited(ec);
  }

  Result<std::optional<size_t>> try_write(std::span<const char> data) override {
    std::vector<rt::detail::WakeFn> wake;
    size_t n = 0;
    {
      std::lock_guard lock(st_->mutex);
      // EPIPE is checked before fullness, so a write to a gone reader fails even when the buffer
      // is full.
      if (st_->reader_gone) return std::unexpected(Error::os(EPIPE));
      if (st_->bytes.size() >= st_->capacity) return std::optional<size_t>();
      // For example, capacity 8192 with 8000 buffered and 500 offered gives n = 192; the caller
      // must write the rest later.
      n = std::min(data.size(), st_->capacity - st_->bytes.size());
      st_->bytes.insert(st_->bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      wake = st_->readers.take_all();
    }
    rt::detail::wake_all(std::move(wake));
    return std::optional<size_t>(n);
  }

 private:
  std::shared_ptr<PipeState> st_;
};

}  // namespace

MemPipe mem_pipe(size_t capacity) {
  auto st = std::make_shared<PipeState>(capacity);
  return MemPipe{std::make_unique<MemReadHalf>(st), std::make_unique<MemWriteHalf>(st)};
}

}  // namespace zurno::protocol

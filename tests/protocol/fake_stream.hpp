#pragma once
// In-memory transports for the frame reader and writer, and helpers to run one coroutine to its
// end on an io_context (bounded, never sleeping).
//
// `FakeSource` hands out its bytes in the chunks it was given, at most `per_read` bytes per read,
// and only as many bytes as it has `credit` for; without bytes it parks the reader on a timer that
// `grant` wakes. `FakeSink` takes at most `per_write` bytes per write and `credit` bytes in all.
// Both count their calls. A parked wait that is cancelled returns an error, so a cancelled
// operation ends.
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/conn.hpp"

namespace zurno::protocol::testing {

inline constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

struct Gate {
  explicit Gate(asio::io_context& ctx) : timer(ctx, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  size_t credit = kUnlimited;
  void wake() { timer.cancel(); }

  asio::awaitable<Result<void>> park() {
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    timer.expires_at(asio::steady_timer::time_point::max());
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return fail("cancelled");
    co_return Result<void>{};
  }
};

struct SourceState {
  explicit SourceState(asio::io_context& ctx) : gate(ctx) {}
  std::deque<std::string> chunks;
  bool eof = false;
  size_t per_read = kUnlimited;
  size_t reads = 0;  // reads that returned bytes or end of stream
  Gate gate;

  bool ready() const { return (gate.credit > 0 && !chunks.empty()) || (chunks.empty() && eof); }
};

class FakeSource final : public ReadHalf {
 public:
  explicit FakeSource(std::shared_ptr<SourceState> s) : s_(std::move(s)) {}
  asio::awaitable<Result<void>> wait_readable() override {
    while (!s_->ready()) {
      auto parked = co_await s_->gate.park();
      if (!parked) co_return parked;
    }
    co_return Result<void>{};
  }
  Result<std::optional<size_t>> try_read(std::span<char> into) override {
    if (s_->chunks.empty()) {
      if (!s_->eof) return std::optional<size_t>();
      ++s_->reads;
      return std::optional<size_t>(0);
    }
    if (s_->gate.credit == 0) return std::optional<size_t>();
    std::string& chunk = s_->chunks.front();
    size_t n = std::min({into.size(), chunk.size(), s_->per_read, s_->gate.credit});
    chunk.copy(into.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) s_->chunks.pop_front();
    if (s_->gate.credit != kUnlimited) s_->gate.credit -= n;
    ++s_->reads;
    return std::optional<size_t>(n);
  }

 private:
  std::shared_ptr<SourceState> s_;
};

struct SinkState {
  explicit SinkState(asio::io_context& ctx) : gate(ctx) {}
  std::string written;
  size_t per_write = kUnlimited;
  size_t writes = 0;
  bool vectored = false;
  size_t flushes = 0;
  Gate gate;
};

class FakeSink final : public WriteHalf {
 public:
  explicit FakeSink(std::shared_ptr<SinkState> s) : s_(std::move(s)) {}
  asio::awaitable<Result<void>> wait_writable() override {
    while (s_->gate.credit == 0) {
      auto parked = co_await s_->gate.park();
      if (!parked) co_return parked;
    }
    co_return Result<void>{};
  }
  Result<std::optional<size_t>> try_write(std::span<const char> bytes) override {
    if (s_->gate.credit == 0) return std::optional<size_t>();
    size_t n = std::min({bytes.size(), s_->per_write, s_->gate.credit});
    s_->written.append(bytes.data(), n);
    if (s_->gate.credit != kUnlimited) s_->gate.credit -= n;
    ++s_->writes;
    return std::optional<size_t>(n);
  }
  bool supports_vectored() const override { return s_->vectored; }
  Result<void> flush() override {
    ++s_->flushes;
    return {};
  }

 private:
  std::shared_ptr<SinkState> s_;
};

// A reader over chunks that are all there at once, ending with end of stream.
inline std::pair<FrameReader, std::shared_ptr<SourceState>> reader_over(asio::io_context& ctx,
                                                                       std::deque<std::string> chunks,
                                                                       std::string_view seed = {}) {
  auto s = std::make_shared<SourceState>(ctx);
  for (auto& c : chunks)
    if (!c.empty()) s->chunks.push_back(std::move(c));
  s->eof = true;
  return {FrameReader(std::make_unique<FakeSource>(s), seed), s};
}

inline std::pair<FrameWriter, std::shared_ptr<SinkState>> writer_into(asio::io_context& ctx) {
  auto s = std::make_shared<SinkState>(ctx);
  return {FrameWriter::wrap(std::make_unique<FakeSink>(s)), s};
}

// One coroutine started with a cancellation slot; its result once it has ended.
template <class T>
class Op {
 public:
  Op(asio::io_context& ctx, asio::awaitable<T> body) {
    auto out = result_;
    asio::co_spawn(ctx, std::move(body), asio::bind_cancellation_slot(signal_.slot(), [out](std::exception_ptr e, T v) {
                     if (e) std::rethrow_exception(e);
                     *out = std::move(v);
                   }));
  }
  void cancel() { signal_.emit(asio::cancellation_type::terminal); }
  bool done() const { return result_->has_value(); }
  T& get() { return **result_; }

 private:
  asio::cancellation_signal signal_;
  std::shared_ptr<std::optional<T>> result_ = std::make_shared<std::optional<T>>();
};

// Runs every handler that is ready, even after the context ran out of work once.
inline void pump(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

// Runs the coroutine to its end. Bounded by waiting: 10 s without a single event fails, however
// long the work between events takes (a sanitized build encodes 16 MB slowly; a lost wake-up
// still fails).
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> body) {
  Op<T> op(ctx, std::move(body));
  ctx.restart();
  constexpr auto kIdle = std::chrono::seconds(10);
  auto deadline = std::chrono::steady_clock::now() + kIdle;
  while (!op.done() && std::chrono::steady_clock::now() < deadline) {
    ctx.restart();
    if (ctx.run_one_for(std::chrono::milliseconds(100)) > 0) deadline = std::chrono::steady_clock::now() + kIdle;
  }
  if (!op.done()) throw std::runtime_error("operation did not end");
  return std::move(op.get());
}

// Runs the loop until no work is left (bounded); true when none is. A job of the blocking pool
// holds its caller's loop busy until its completion's post has returned, which may be after the
// caller resumed: a loop destroyed before then is written to after its end.
inline bool drain(asio::io_context& ctx, std::chrono::seconds bound = std::chrono::seconds(10)) {
  ctx.restart();
  ctx.run_for(bound);
  return ctx.stopped();
}

// One frame's bytes as the wire carries them.
inline std::string frame_bytes(uint8_t kind, std::string_view payload) {
  uint32_t length = uint32_t(payload.size() + 1);
  std::string out = {char(length >> 24), char(length >> 16), char(length >> 8), char(length), char(kind)};
  out.append(payload);
  return out;
}

}  // namespace zurno::protocol::testing

// Protocol costs. Output frames of 4 KiB and 64 KiB go from a `FrameWriter` on one thread through
// a socketpair to a `FrameReader` on another, beside the same bytes moved with plain write/read
// calls (the transport's own limit). Control messages: an `ls` response of 10 tasks decoded (strict
// JSON, message and result records) and encoded again, beside nlohmann's parse and dump of the
// same text. Large frames: how long one poll of a reader holds the loop, with and without the
// runner's frame budget.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>

#include "protocol/conn.hpp"
#include "protocol/rpc.hpp"

namespace zurno::protocol {
namespace {

constexpr int kFramesPerIteration = 64;

// A writer thread that sends `Out` frames of one size until the reader's side is done.
struct OutStream {
  asio::io_context reader_ctx;
  asio::io_context writer_ctx;
  std::optional<FrameReader> reader;
  std::atomic<bool> stop{false};
  std::thread writer_thread;

  explicit OutStream(size_t frame_size) {
    asio::local::stream_protocol::socket a(writer_ctx), b(reader_ctx);
    asio::local::connect_pair(a, b);
    a.non_blocking(true);
    b.non_blocking(true);
    auto wa = split_socket(std::move(a));
    auto rb = split_socket(std::move(b));
    reader.emplace(FrameReader::wrap(std::move(rb.read)));
    rb.write.reset();
    writer_thread = std::thread([this, frame_size, w = std::move(wa.write)]() mutable {
      asio::co_spawn(
          writer_ctx,
          [this, frame_size, w = std::move(w)]() mutable -> asio::awaitable<void> {
            FrameWriter writer = FrameWriter::wrap(std::move(w));
            std::string payload(frame_size, 'x');
            while (!stop.load(std::memory_order_relaxed)) {
              for (int i = 0; i < 4; ++i)
                if (!writer.push_out(payload)) co_return;
              if (!co_await writer.flush()) co_return;
            }
          },
          asio::detached);
      writer_ctx.run();
    });
  }

  // Reads `n` frames; false when the stream ended.
  bool read(int n, size_t& bytes) {
    bool ok = true;
    asio::co_spawn(
        reader_ctx,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < n; ++i) {
            auto f = co_await reader->read_frame();
            if (!f || !*f) {
              ok = false;
              co_return;
            }
            bytes += (*f)->out.size();
          }
        },
        asio::detached);
    reader_ctx.restart();
    reader_ctx.run();
    return ok;
  }

  ~OutStream() {
    stop = true;
    size_t ignored = 0;
    while (read(1, ignored)) {
    }
    writer_thread.join();
  }
};

void BM_OutFrames(benchmark::State& state) {
  OutStream s(size_t(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state)
    if (!s.read(kFramesPerIteration, bytes)) state.SkipWithError("stream ended");
  state.SetBytesProcessed(int64_t(bytes));
}

// The same bytes through the same kind of socket with blocking write and read calls.
void BM_RawSocket(benchmark::State& state) {
  size_t chunk = size_t(state.range(0)) + 5;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::string buf(chunk * 4, 'x');
    while (!stop.load(std::memory_order_relaxed))
      if (::write(fds[0], buf.data(), buf.size()) <= 0) break;
    ::shutdown(fds[0], SHUT_WR);
  });
  std::string buf(chunk, '\0');
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFramesPerIteration; ++i) {
      size_t got = 0;
      while (got < chunk) {
        ssize_t n = ::read(fds[1], buf.data() + got, chunk - got);
        if (n <= 0) break;
        got += size_t(n);
      }
      bytes += got;
    }
  }
  stop = true;
  while (::read(fds[1], buf.data(), buf.size()) > 0) {
  }
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(int64_t(bytes));
}

std::string ls_response_text() {
  TaskListResult list;
  for (uint64_t i = 0; i < 10; ++i) {
    RpcTaskInfo t;
    t.id = i + 1;
    t.path = i == 0 ? "@zurno/console" : "services/web-" + std::to_string(i);
    if (i % 3 == 0) t.label = "Service number " + std::to_string(i);
    t.state.state = i % 2 ? "running" : "exited";
    if (i % 2 == 0) t.state.exit_code = int32_t(i);
    list.tasks.push_back(std::move(t));
  }
  return *encode_ctl(Response::ok(1, list.to_json()));
}

void BM_LsResultDecodeEncode(benchmark::State& state) {
  std::string text = ls_response_text();
  for (auto _ : state) {
    auto message = decode_ctl_payload(text);
    auto& response = std::get<Response>(**message);
    auto list = TaskListResult::from_value(*response.result);
    auto again = encode_ctl(Response::ok(response.id, list->to_json()));
    benchmark::DoNotOptimize(again->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_LsResultNlohmannOnly(benchmark::State& state) {
  std::string text = ls_response_text();
  for (auto _ : state) {
    auto value = nlohmann::ordered_json::parse(text);
    auto again = value.dump();
    benchmark::DoNotOptimize(again.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// A transport that always has bytes: the largest frames, one after another, as fast as a reader
// takes them (the worst a local client can do to the runner's loop).
class EndlessFrames final : public ReadHalf {
 public:
  explicit EndlessFrames(uint8_t kind) : frame_(kFrameHeader + kMaxFrameLength, 'x') {
    uint32_t len = kMaxFrameLength;
    std::string header{char(len >> 24), char(len >> 16), char(len >> 8), char(len), char(kind)};
    frame_.replace(0, header.size(), header);
    if (kind == uint8_t(FrameKind::Ctl)) {
      // One JSON string that fills the payload.
      frame_[kFrameHeader + 1] = '"';
      frame_.back() = '"';
    }
  }
  asio::awaitable<Result<void>> wait_readable() override { co_return Result<void>{}; }
  Result<std::optional<size_t>> try_read(std::span<char> into) override {
    size_t n = std::min(into.size(), frame_.size() - at_);
    std::memcpy(into.data(), frame_.data() + at_, n);
    at_ = (at_ + n) % frame_.size();
    return std::optional<size_t>(n);
  }

 private:
  std::string frame_;
  size_t at_ = 0;
};

// One poll of a reader fed 16 MiB frames without pause: with the runner's budget (slices of
// kReadSlice, large control payloads left for the blocking pool) against a reader without one,
// which takes and parses a whole frame in one call. `max_poll_ms` is the longest the event loop
// was held by one poll; Arg 0 is Out frames, 1 control frames (a 16 MiB JSON string).
void poll_large_frames(benchmark::State& state, bool budgeted) {
  uint8_t kind = state.range(0) ? uint8_t(FrameKind::Ctl) : uint8_t(FrameKind::Out);
  FrameReader reader(std::make_unique<EndlessFrames>(kind), {});
  if (budgeted) reader.set_budget(FrameBudget(64u * 1024 * 1024));
  double longest = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto polled = reader.poll_frame();
    longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(polled);
  }
  state.counters["max_poll_ms"] = longest;
}
void BM_LargeFramePollBudgeted(benchmark::State& state) { poll_large_frames(state, true); }
void BM_LargeFramePollUnbudgeted(benchmark::State& state) { poll_large_frames(state, false); }

BENCHMARK(BM_LargeFramePollBudgeted)->Arg(0)->Arg(1)->Iterations(400);
BENCHMARK(BM_LargeFramePollUnbudgeted)->Arg(0)->Arg(1)->Iterations(8);
BENCHMARK(BM_OutFrames)->Arg(4096)->Arg(65536)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawSocket)->Arg(4096)->Arg(65536)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LsResultDecodeEncode)->MinTime(1.0);
BENCHMARK(BM_LsResultNlohmannOnly)->MinTime(1.0);

}  // namespace
}  // namespace zurno::protocol

BENCHMARK_MAIN();

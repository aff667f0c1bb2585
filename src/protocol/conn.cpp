/*
 * Implements the framed connection layer: Unix-socket halves that transfer bytes without blocking,
 * a growable byte queue, frame encoding and decoding, a shared byte budget for large incoming
 * frames, and the reader and writer built on them. A socket is split into halves that share one
 * SocketState. FrameReader fills its ByteQueue through try_read and cuts frames from the front
 * with decode_frame, while FrameWriter appends encoded frames to its queue and drains it through
 * try_write. With a budget set, the reader takes a frame's whole size from FrameBudget before
 * reading past its header, reads in slices, and leaves large control payloads to take_frame for
 * parsing on the blocking pool.
 */
#include "protocol/conn.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

// g++ 12 misreads asio's coroutine frame allocator (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "error/os_error.hpp"
#include "logging/logging.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/wait_queue.hpp"

namespace zurno::protocol {

namespace {

constexpr std::string_view kLogTarget = "lib::protocol::conn";
// A buffer that has emptied gives memory above this back at its next use.
constexpr size_t kShrinkAbove = 1024 * 1024;

// Assembles four bytes most significant first; each byte is widened through unsigned char so one
// above 0x7F does not sign-extend. Bytes 00 00 01 02 give 258.
uint32_t read_be32(const char* p) {
  auto b = [&](int i) { return uint32_t(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The length of the frame at the front, once its header is there.
std::optional<uint32_t> peek_length(const ByteQueue& q) {
  // Fewer than four buffered bytes means the length is not known yet; the header is only read
  // here, never consumed.
  if (q.size() < kFrameHeader) return std::nullopt;
  return read_be32(q.bytes().data());
}

// Holds the one socket that both halves point at through shared_ptr, so the socket closes only
// when the last half drops its share.
class SocketState {
 public:
  explicit SocketState(asio::local::stream_protocol::socket s) : socket(std::move(s)) {}
  asio::local::stream_protocol::socket socket;
  int fd() { return socket.native_handle(); }
};

// Waits for readiness without moving any data. redirect_error stores a failure in ec instead of
// throwing, so it becomes a failed Result.
asio::awaitable<Result<void>> wait_socket(SocketState& s, asio::socket_base::wait_type type) {
  std::error_code ec;
  co_await s.socket.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(os_error(ec));
  co_return Result<void>{};
}

// A transfer's outcome: bytes, nullopt when the socket is not ready, or the error.
Result<std::optional<size_t>> transfer_result(ssize_t n) {
  // Reads errno, so it must run straight after the call that produced n. EAGAIN or EWOULDBLOCK map
  // to nullopt, meaning wait and try again; any other failure is an OS error.
  if (n >= 0) return std::optional<size_t>(size_t(n));
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
  return fail(Error::os(errno));
}

class SocketReadHalf final : public ReadHalf {
 public:
  explicit SocketReadHalf(std::shared_ptr<SocketState> s) : s_(std::move(s)) {}
  asio::awaitable<Result<void>> wait_readable() override {
    return wait_socket(*s_, asio::socket_base::wait_read);
  }
  Result<std::optional<size_t>> try_read(std::span<char> into) override {
    ssize_t n;
    // MSG_DONTWAIT makes this one call non-blocking whatever the socket's mode; a call interrupted
    // by a signal is repeated, not reported. A return of 0 reaches the caller as end of stream.
    do n = ::recv(s_->fd(), into.data(), into.size(), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return transfer_result(n);
  }

 private:
  std::shared_ptr<SocketState> s_;
};

class SocketWriteHalf final : public WriteHalf {
 public:
  explicit SocketWriteHalf(std::shared_ptr<SocketState> s) : s_(std::move(s)) {}
  // The peer's reader sees end of stream; the socket itself closes with its last half.
  ~SocketWriteHalf() override { ::shutdown(s_->fd(), SHUT_WR); }

  asio::awaitable<Result<void>> wait_writable() override {
    return wait_socket(*s_, asio::socket_base::wait_write);
  }
  // MSG_NOSIGNAL: a peer that has gone is an EPIPE error, not a SIGPIPE for the whole process.
  Result<std::optional<size_t>> try_write(std::span<const char> bytes) override {
    ssize_t n;
    do n = ::send(s_->fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return transfer_result(n);
  }
  // True here, so FrameWriter::try_flush takes the sendmsg path below.
  bool supports_vectored() const override { return true; }
  Result<std::optional<size_t>> try_write_vectored(std::span<const iovec> slices) override {
    // Only the iovec list is set, so no address or control data goes with the bytes. msghdr takes
    // non-const iovecs, hence the cast.
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(slices.data());
    msg.msg_iovlen = slices.size();
    ssize_t n;
    do n = ::sendmsg(s_->fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return transfer_result(n);
  }

 private:
  std::shared_ptr<SocketState> s_;
};

}  // namespace

// --- transports -----------------------------------------------------------------------------------

Result<std::optional<size_t>> WriteHalf::try_write_vectored(std::span<const iovec> slices) {
  // The default writes only the first slice, so callers must treat the count as partial and retry
  // with what is left; an empty list writes nothing and reports 0.
  if (slices.empty()) return std::optional<size_t>(0);
  return try_write({static_cast<const char*>(slices[0].iov_base), slices[0].iov_len});
}

SocketHalves split_socket(asio::local::stream_protocol::socket socket) {
  auto state = std::make_shared<SocketState>(std::move(socket));
  return {std::make_unique<SocketReadHalf>(state), std::make_unique<SocketWriteHalf>(state)};
}

Result<asio::local::stream_protocol::endpoint> unix_address(std::string_view path) {
  // A NUL would cut the path short inside sun_path. The size check keeps room for the terminating
  // NUL, so a path exactly as long as sun_path is refused.
  if (path.find('\0') != std::string_view::npos) return fail(Error::os(EINVAL));
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return fail(Error::os(ENAMETOOLONG));
  return asio::local::stream_protocol::endpoint(path);
}

// --- ByteQueue ------------------------------------------------------------------------------------

ByteQueue::ByteQueue(std::string_view initial) {
  // Capacity is the larger of kInitialBuffer and the initial bytes, so the append below never
  // reallocates: 20000 initial bytes give a 20000-byte buffer.
  reallocate(std::max(kInitialBuffer, initial.size()));
  append(initial);
}

// Copies the unread bytes to the start of a fresh, uninitialised buffer and frees the old one, so
// every earlier view into the queue is invalid afterwards. Every caller passes a capacity of at
// least size().
void ByteQueue::reallocate(size_t capacity) {
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  size_t n = size();
  if (n) std::memcpy(data.get(), data_.get() + head_, n);
  data_ = std::move(data);
  cap_ = capacity;
  head_ = 0;
  tail_ = n;
}

void ByteQueue::consume(size_t n) {
  // n is clamped to size(), so consuming more than is buffered just empties the queue.
  head_ += std::min(n, size());
  // The bytes stay where they are (views of them live until the next write); only the offsets go.
  if (head_ == tail_) head_ = tail_ = 0;
}

void ByteQueue::shrink() {
  // Never goes below kInitialBuffer nor below what is buffered: 100 bytes held in a 1 MiB buffer
  // shrink it to 8192.
  size_t want = std::max(kInitialBuffer, size());
  if (cap_ > want) reallocate(want);
}

void ByteQueue::reserve(size_t n) {
  // Only grows. The bytes land at the front after a reallocation, so a capacity of n holds n bytes
  // from the head.
  if (cap_ < n) reallocate(n);
}

std::span<char> ByteQueue::reserve_tail() {
  // An empty queue that grew past kShrinkAbove drops back to the initial size before the next
  // read.
  if (empty() && cap_ > kShrinkAbove) reallocate(kInitialBuffer);
  // Move the unread bytes to the front once more room is there than behind them.
  if (head_ > 0 && cap_ - tail_ < head_) {
    // Example: cap 8192, head 6000, tail 7000 leaves 1192 free behind, less than the 6000
    // consumed, so 1000 bytes move to the front and 7192 become free.
    std::memmove(data_.get(), data_.get() + head_, size());
    tail_ -= head_;
    head_ = 0;
  }
  // Only a completely full buffer doubles, so the returned span always has at least one byte.
  if (tail_ == cap_) reallocate(cap_ * 2);
  return {data_.get() + tail_, cap_ - tail_};
}

void ByteQueue::append(std::string_view bytes) {
  if (bytes.empty()) return;
  // Room is made in order: an empty oversized buffer drops back when the bytes fit the initial
  // size; if the total free space suffices, the unread bytes move to the front; otherwise the
  // buffer grows.
  if (cap_ - tail_ < bytes.size()) {
    if (empty() && cap_ > kShrinkAbove && bytes.size() <= kInitialBuffer) reallocate(kInitialBuffer);
    if (cap_ - size() >= bytes.size() && head_ > 0) {
      std::memmove(data_.get(), data_.get() + head_, size());
      tail_ -= head_;
      head_ = 0;
    } else if (cap_ - tail_ < bytes.size()) {
      // Grows to at least double: appending 20000 bytes to an 8192-byte buffer holding 100 gives
      // max(16384, 20100) = 20100.
      reallocate(std::max(cap_ * 2, size() + bytes.size()));
    }
  }
  std::memcpy(data_.get() + tail_, bytes.data(), bytes.size());
  tail_ += bytes.size();
}

// --- frames ---------------------------------------------------------------------------------------

std::string debug_form(const Frame& frame) { return frame.kind == FrameKind::Ctl ? "Ctl" : "Out"; }

Result<std::optional<RawFrame>> decode_frame(ByteQueue& input) {
  auto length = peek_length(input);
  if (!length) return std::optional<RawFrame>();
  // A zero length cannot hold the kind byte, and one above kMaxFrameLength is refused before any
  // payload is buffered, so a bad header fails at once.
  if (*length == 0 || *length > kMaxFrameLength) return failf("bad frame length: {}", *length);
  size_t whole = kFrameHeader + *length;
  if (input.size() < whole) {
    // An incomplete frame makes the queue big enough for it whole: length 100000 reserves 100004
    // bytes.
    input.reserve(whole);
    return std::optional<RawFrame>();
  }
  std::string_view bytes = input.bytes();
  // Kind is the first byte after the header, the payload the rest: length 5 gives the kind and 4
  // payload bytes. The payload view points into the queue, which consume does not move.
  RawFrame frame{static_cast<uint8_t>(bytes[kFrameHeader]), bytes.substr(kFrameHeader + 1, *length - 1)};
  input.consume(whole);
  return std::optional<RawFrame>(frame);
}

Result<std::optional<CtlMsg>> decode_ctl_payload(std::string_view payload) {
  // Parsing is strict and nesting is bounded by kMaxCtlDepth, so deep JSON fails here as an
  // invalid frame.
  auto value = json::parse_strict(payload, kMaxCtlDepth);
  if (!value) return failf("invalid control frame: {}", value.error().full());
  auto message = decode_ctl(std::move(*value));
  if (message) return std::optional<CtlMsg>(std::move(*message));
  // An unknown message type yields nullopt so the caller skips it; every other decode failure
  // fails the connection.
  if (message.error().kind == DecodeError::Kind::UnknownType) {
    ZLOG(logging::Level::Debug, kLogTarget, "skipping unknown control message: {}",
         value->dump(-1, ' ', false, Json::error_handler_t::replace));
    return std::optional<CtlMsg>();
  }
  return failf("malformed control message: {}", message.error().message);
}

// --- FrameBudget ----------------------------------------------------------------------------------

struct FrameBudget::State {
  std::mutex mutex;
  rt::detail::WaitQueue waiters;
  size_t limit = 0;
  size_t held = 0;

  // Anything fits when nothing is held, so a frame larger than the whole limit passes once it is
  // alone. Otherwise: limit 1 MiB, held 900 KiB, a 200 KiB frame does not fit.
  bool fits(size_t bytes) const { return held == 0 || held + bytes <= limit; }
};

FrameBudget::FrameBudget(size_t limit) : st_(std::make_shared<State>()) { st_->limit = limit; }

FrameBudget::Grant& FrameBudget::Grant::operator=(Grant&& o) noexcept {
  if (this != &o) {
    // This grant's own share goes back first; the moved-from grant is left with zero bytes, so its
    // destructor gives nothing back.
    reset();
    st_ = std::move(o.st_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void FrameBudget::Grant::reset() {
  // A default or moved-from grant holds nothing and wakes no one.
  if (!st_ || bytes_ == 0) return;
  std::vector<rt::detail::WakeFn> wake;
  {
    std::lock_guard lock(st_->mutex);
    st_->held -= bytes_;
    // Every waiter looks again: any one of them may fit now.
    wake = st_->waiters.take_all();
  }
  // Waiters are woken after the lock is released, so none of them runs while the mutex is held.
  rt::detail::wake_all(std::move(wake));
  bytes_ = 0;
  st_.reset();
}

FrameBudget::Grant FrameBudget::try_take(size_t bytes) const {
  std::lock_guard lock(st_->mutex);
  // The check and the increment happen under one lock, so two readers cannot both take the last
  // room.
  if (!st_->fits(bytes)) return {};
  st_->held += bytes;
  return Grant(st_, bytes);
}

asio::awaitable<void> FrameBudget::wait_for(size_t bytes) const {
  // Reserves nothing: after waking, the reader calls try_take again through admitted, and if
  // another reader took the room first it parks again.
  co_await rt::detail::async_wait(st_, &State::waiters, [bytes](const State& s) { return s.fits(bytes); },
                                  asio::use_awaitable);
}

size_t FrameBudget::held() const {
  std::lock_guard lock(st_->mutex);
  return st_->held;
}

// limit is set once in the constructor, so it is read without the mutex.
size_t FrameBudget::limit() const { return st_->limit; }

// --- FrameReader ----------------------------------------------------------------------------------

FrameReader::FrameReader(std::unique_ptr<ReadHalf> half, std::string_view initial)
    : half_(std::move(half)), input_(initial) {}

bool FrameReader::admitted() {
  // blocked_ is cleared on every call, so it names only the frame refused by the latest check.
  blocked_ = 0;
  if (!budget_) return true;
  auto length = peek_length(input_);
  if (!length || *length == 0 || *length > kMaxFrameLength) return true;  // decode_frame judges it
  size_t whole = kFrameHeader + *length;
  if (whole <= kUnbudgetedFrame || grant_) return true;
  // Example: length 100000 gives a whole size of 100004, above kUnbudgetedFrame, so 100004 bytes
  // are asked for; if refused, blocked_ becomes 100004 and wait_readable parks on the budget.
  grant_ = budget_->try_take(whole);
  if (grant_) return true;
  blocked_ = whole;
  return false;
}

Result<FramePoll> FrameReader::poll_frame() {
  // What a large frame left behind goes back once nothing of it is held.
  if (budget_ && !grant_ && input_.capacity() > 2 * kUnbudgetedFrame) input_.shrink();
  // Counts the bytes taken in this poll, for the kReadSlice cap.
  size_t read = 0;
  for (;;) {
    // A refused grant yields Pending with blocked_ set, so the caller's next wait is on the budget
    // rather than the socket.
    if (!admitted()) return FramePoll{};
    if (auto raw = TRY(decode_frame(input_))) {
      // The payload stays in place until the next read, so the share can go back now.
      grant_.reset();
      switch (raw->kind) {
        case uint8_t(FrameKind::Ctl): {
          // Only a reader with a budget defers large payloads; without one every control payload
          // is parsed here, on the calling thread.
          if (budget_ && raw->payload.size() > kInlineDecode)
            return FramePoll{FramePoll::Kind::Undecoded, {}, raw->payload};
          auto message = TRY(decode_ctl_payload(raw->payload));
          // An unknown control type is skipped and the loop tries the next buffered frame.
          if (!message) continue;
          return FramePoll{FramePoll::Kind::Frame, Frame{FrameKind::Ctl, std::move(*message), {}}, {}};
        }
        case uint8_t(FrameKind::Out):
          return FramePoll{FramePoll::Kind::Frame, Frame{FrameKind::Out, Hello{}, raw->payload}, {}};
        default:
          ZLOG(logging::Level::Debug, kLogTarget, "skipping unknown frame kind {}", raw->kind);
          continue;
      }
    }
    // A slice read: the rest waits for the next poll (the socket is still readable).
    std::span<char> into = input_.reserve_tail();
    if (budget_) {
      // At kReadSlice bytes this poll stops, leaving the rest in the socket for the next poll;
      // after 200 KiB the last slice is capped at 56 KiB.
      if (read >= kReadSlice) return FramePoll{};
      into = into.first(std::min(into.size(), kReadSlice - read));
    }
    auto n = TRY(half_->try_read(into));
    // Nothing there yet: Pending, so the caller waits on the transport.
    if (!n) return FramePoll{};
    if (*n == 0) {
      // End of stream with nothing buffered is a clean close between frames; with part of a frame
      // buffered it is an error.
      if (input_.empty()) return FramePoll{FramePoll::Kind::End, {}, {}};
      return fail("connection closed in the middle of a frame");
    }
    input_.commit_tail(*n);
    read += *n;
  }
}

asio::awaitable<Result<FramePoll>> FrameReader::take_frame() {
  for (;;) {
    auto taken = poll_frame();
    auto polled = CO_TRY(std::move(taken));
    if (polled.kind != FramePoll::Kind::Undecoded) co_return polled;
    // The view stays valid: nothing reads this connection until the parse is back.
    std::string_view payload = polled.undecoded;
    // The coroutine suspends while the pool parses; its Result, a parse error included, comes back
    // to this loop.
    auto message = co_await rt::blocking_pool().run([payload] { return decode_ctl_payload(payload); });
    auto decoded = CO_TRY(std::move(message));
    if (!decoded) continue;  // an unknown message type, skipped
    co_return FramePoll{FramePoll::Kind::Frame, Frame{FrameKind::Ctl, std::move(*decoded), {}}, {}};
  }
}

asio::awaitable<Result<std::optional<Frame>>> FrameReader::read_frame() {
  for (;;) {
    auto taken = co_await take_frame();
    auto polled = CO_TRY(std::move(taken));
    // Pending and Undecoded both fall through to a wait and the loop polls again; take_frame never
    // yields Undecoded, so only Pending reaches the wait.
    switch (polled.kind) {
      case FramePoll::Kind::Frame:
        co_return std::optional<Frame>(std::move(polled.frame));
      case FramePoll::Kind::End:
        co_return std::optional<Frame>();
      case FramePoll::Kind::Pending:
      case FramePoll::Kind::Undecoded:
        break;
    }
    auto ready = co_await wait_readable();
    CO_TRY(std::move(ready));
  }
}

asio::awaitable<Result<void>> FrameReader::wait_readable() {
  if (blocked_) {
    // The last poll was refused its grant: the wait is for the budget to have blocked_ bytes free,
    // not for the socket.
    co_await budget_->wait_for(blocked_);
    co_return Result<void>{};
  }
  // A buffered whole frame (or a bad length, which fails at once) needs no wait.
  if (auto length = peek_length(input_);
      length && (*length == 0 || *length > kMaxFrameLength || input_.size() >= kFrameHeader + *length))
    co_return Result<void>{};
  // Otherwise the transport's own readiness ends the wait.
  co_return co_await half_->wait_readable();
}

// --- FrameWriter ----------------------------------------------------------------------------------

FrameWriter::FrameWriter(std::unique_ptr<WriteHalf> half, std::string_view initial)
    : half_(std::move(half)), output_(initial) {}

Result<void> FrameWriter::encode_frame(FrameKind kind, std::string_view payload) {
  // The length counts the kind byte, so a payload of exactly kMaxFrameLength bytes is one too
  // many; uint64_t keeps the sum from wrapping.
  uint64_t length = uint64_t(payload.size()) + 1;
  if (length > kMaxFrameLength) return failf("frame too large: {}", length);
  // Big-endian length, then the kind byte: a 3-byte Out payload gives 00 00 00 04 01.
  char header[kFrameHeader + 1] = {char(length >> 24), char(length >> 16), char(length >> 8), char(length),
                                   char(kind)};
  output_.append({header, sizeof header});
  output_.append(payload);
  return {};
}

Result<void> FrameWriter::write_ctl_frame(const CtlMsg& message) {
  // A serialization failure returns before encode_frame runs, leaving the buffer unchanged.
  return encode_frame(FrameKind::Ctl, TRY(encode_ctl(message)));
}

Result<bool> FrameWriter::try_flush() {
  // Writes from the front until the queue is empty or the transport stops taking bytes; only
  // accepted bytes are consumed, so a later call resumes mid-frame.
  while (!output_.empty()) {
    std::string_view bytes = output_.bytes();
    iovec slice{const_cast<char*>(bytes.data()), bytes.size()};
    auto n = TRY(half_->supports_vectored() ? half_->try_write_vectored({&slice, 1}) : half_->try_write(bytes));
    // nullopt means the transport is full: false tells the caller to wait for writability.
    if (!n) return false;
    // Zero bytes accepted from a non-empty buffer fails the write instead of looping again.
    if (*n == 0) return fail("failed to write frame to transport");
    output_.consume(*n);
  }
  // The transport's own buffer is flushed only after the whole queue has been handed to it.
  TRY(half_->flush());
  return true;
}

asio::awaitable<Result<void>> FrameWriter::flush() {
  for (;;) {
    // Returns once try_flush reports the buffer empty; otherwise waits for writability and tries
    // again.
    if (CO_TRY(try_flush())) co_return Result<void>{};
    auto ready = co_await half_->wait_writable();
    CO_TRY(std::move(ready));
  }
}

asio::awaitable<Result<void>> FrameWriter::wait_writable() { return half_->wait_writable(); }

// --- control messages -----------------------------------------------------------------------------

asio::awaitable<Result<void>> send_ctl(FrameWriter& writer, const CtlMsg& message) {
  CO_TRY(writer.write_ctl_frame(message));
  co_return co_await writer.flush();
}

asio::awaitable<Result<CtlMsg>> recv_ctl(FrameReader& reader) {
  auto read = co_await reader.read_frame();
  auto frame = CO_TRY(std::move(read));
  if (!frame) co_return fail("connection closed");
  // A control exchange expects only Ctl frames, so output arriving here is a protocol error.
  if (frame->kind == FrameKind::Out) co_return fail("`recv_ctl` got OUT frame");
  co_return std::move(frame->ctl);
}

asio::awaitable<Result<Hello>> client_hello(FrameReader& reader, FrameWriter& writer) {
  // g++ 12 cannot compile a co_await inside CO_TRY's statement expression.
  auto sent = co_await send_ctl(writer, Hello::current());
  CO_TRY(std::move(sent));
  auto received = co_await recv_ctl(reader);
  auto reply = CO_TRY(std::move(received));
  // A Bye reply means the runner refused, and its reason is reported; any other reply that is not
  // a Hello is a protocol error.
  if (const auto* bye = std::get_if<Bye>(&reply)) co_return failf("runner refused connection: {}", bye->reason_text());
  const auto* hello = std::get_if<Hello>(&reply);
  if (!hello) co_return failf("expected hello from runner, got {}", debug_form(reply));
  // The protocol versions must match exactly; a mismatch fails with the runner's app name and both
  // version numbers.
  if (hello->protocol != kProtocolVersion)
    co_return failf("runner ({}) speaks protocol {}, this binary speaks {}; restart it with `zurno runner stop && zurno up`",
                    hello->app, hello->protocol, kProtocolVersion);
  co_return std::move(*hello);
}

}  // namespace zurno::protocol

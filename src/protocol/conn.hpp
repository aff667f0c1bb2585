#pragma once
// Frames and the two halves of a connection.
//
// A frame on the wire: a 4-byte big-endian length counting the kind byte and the payload
// (1 .. 16 MiB), the kind byte (0 control JSON, 1 output bytes, others skipped) and the payload.
//
// Ownership and threads: each half has one owner task; one task may read while another writes.
// Every operation is abandon-safe: all state lives in the two buffers, and the only suspension
// points are pure waits on the transport (`wait_readable`, `wait_writable`), so an operation
// cancelled there loses or repeats no byte. An abandoned `send_ctl` leaves its frame queued; the
// next flush sends it. Actors race `FrameReader::wait_readable`/`FrameWriter::wait_writable` with
// their other sources and then take with `poll_frame`/`try_flush`, which never block.
//
// Dropping a socket `FrameWriter` shuts down the sending direction (the peer sees end of stream);
// the socket closes when both halves are gone.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "error/error.hpp"
#include "protocol/message.hpp"

namespace zurno::protocol {

inline constexpr uint32_t kMaxFrameLength = 16u * 1024 * 1024;  // kind byte + payload
inline constexpr size_t kFrameHeader = 4;
inline constexpr size_t kInitialBuffer = 8192;
// Control JSON nested deeper than this many arrays or objects is refused.
inline constexpr size_t kMaxCtlDepth = 127;

enum class FrameKind : uint8_t { Ctl = 0, Out = 1 };

// --- transports -----------------------------------------------------------------------------------

// The read half of a byte stream.
class ReadHalf {
 public:
  virtual ~ReadHalf() = default;
  // Pure wait: completes when a read would not block (bytes, end of stream or an error pending).
  virtual asio::awaitable<Result<void>> wait_readable() = 0;
  // Never blocks: bytes read (0 at end of stream), or nullopt when nothing is there yet.
  virtual Result<std::optional<size_t>> try_read(std::span<char> into) = 0;
};

// The write half of a byte stream.
class WriteHalf {
 public:
  virtual ~WriteHalf() = default;
  // Pure wait: completes when a write would not block.
  virtual asio::awaitable<Result<void>> wait_writable() = 0;
  // Never blocks: bytes accepted, or nullopt when the transport is not ready.
  virtual Result<std::optional<size_t>> try_write(std::span<const char> bytes) = 0;
  virtual bool supports_vectored() const { return false; }
  virtual Result<std::optional<size_t>> try_write_vectored(std::span<const iovec> slices);
  // Pushes out what the transport itself buffers.
  virtual Result<void> flush() { return {}; }
};

// A connected Unix-domain stream socket split into its halves; both share the socket, which closes
// when both are gone. The write half's destruction shuts down the sending direction.
struct SocketHalves {
  std::unique_ptr<ReadHalf> read;
  std::unique_ptr<WriteHalf> write;
};
SocketHalves split_socket(asio::local::stream_protocol::socket socket);

// The Unix socket address of `path`; a path with a NUL byte (EINVAL) or longer than the platform's
// limit (107 bytes on Linux: ENAMETOOLONG) is refused before anything is connected.
Result<asio::local::stream_protocol::endpoint> unix_address(std::string_view path);

// --- buffers --------------------------------------------------------------------------------------

// A byte queue: appended at the back, consumed from the front. Consuming never moves bytes, so a
// view of consumed bytes stays valid until the next append or `reserve_tail`.
class ByteQueue {
 public:
  explicit ByteQueue(std::string_view initial = {});

  std::string_view bytes() const { return {data_.get() + head_, tail_ - head_}; }
  size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  size_t capacity() const { return cap_; }

  void consume(size_t n);
  void append(std::string_view bytes);
  // Gives back capacity above what the bytes held need (at least the initial size).
  void shrink();
  // Makes the whole capacity hold at least `n` bytes from the front.
  void reserve(size_t n);
  // Free room at the back, at least one byte (moving or growing as needed).
  std::span<char> reserve_tail();
  void commit_tail(size_t n) { tail_ += n; }

 private:
  void reallocate(size_t capacity);

  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
};

// --- frames ---------------------------------------------------------------------------------------

struct Frame {
  FrameKind kind = FrameKind::Ctl;
  CtlMsg ctl;            // for Ctl
  std::string_view out;  // for Out: a view of the reader's buffer, valid until its next read
};
std::string debug_form(const Frame& frame);  // "Ctl" or "Out"

// One frame taken off the front of the queue: its kind byte and payload (a view into the queue).
struct RawFrame {
  uint8_t kind = 0;
  std::string_view payload;
};
// A frame, or nullopt when more bytes are needed, or "bad frame length: {}".
Result<std::optional<RawFrame>> decode_frame(ByteQueue& input);

// Reads a control payload: "invalid control frame: {}", "malformed control message: {}", or
// nullopt for a message of an unknown type (logged and skipped).
Result<std::optional<CtlMsg>> decode_ctl_payload(std::string_view payload);

// What one non-blocking attempt of the reader yields. `Undecoded` (only from a reader with a
// budget) is a control payload too large to parse on the event loop: `take_frame` parses it on
// the blocking pool.
struct FramePoll {
  enum class Kind { Frame, End, Pending, Undecoded };
  Kind kind = Kind::Pending;
  Frame frame;
  std::string_view undecoded;  // for Undecoded: a view of the reader's buffer, valid until its next read
};

// A frame whose whole size (header included) is at most this is read without asking a budget:
// every request a client sends fits.
inline constexpr size_t kUnbudgetedFrame = 64 * 1024;
// A reader with a budget reads at most this much in one poll, then lets the loop run, so that a
// huge frame arriving fast is taken in slices.
inline constexpr size_t kReadSlice = 256 * 1024;
// A control payload above this is parsed off the event loop by a reader with a budget.
inline constexpr size_t kInlineDecode = 64 * 1024;

// The bytes that a process's readers may hold for frames larger than kUnbudgetedFrame that are
// still arriving, shared by all of them (the runner's connections). A reader takes a frame's whole
// size before it reads past its header and gives it back once the frame is complete or the reader
// is gone; a reader that finds too little left stops reading its connection until enough is given
// back. So a crowd of clients each sending most of a huge frame holds at most the budget, while
// small requests on every connection go on being read.
//
// Threads: any. Copies share one count behind a mutex, held only to take, give back or park.
class FrameBudget {
 public:
  struct State;

  explicit FrameBudget(size_t limit);

  // A share of the budget, given back when dropped.
  class Grant {
   public:
    Grant() = default;
    Grant(std::shared_ptr<State> st, size_t bytes) : st_(std::move(st)), bytes_(bytes) {}
    Grant(Grant&& o) noexcept : st_(std::move(o.st_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Grant& operator=(Grant&& o) noexcept;
    ~Grant() { reset(); }
    void reset();
    size_t bytes() const { return bytes_; }
    explicit operator bool() const { return bytes_ != 0; }

   private:
    std::shared_ptr<State> st_;
    size_t bytes_ = 0;
  };

  // `bytes` of the budget, or an empty grant when fewer are left. A request above the whole limit
  // is granted when nothing else is held, so that every frame the protocol allows can pass.
  Grant try_take(size_t bytes) const;
  // Pure wait: completes once `bytes` could be taken (nothing is reserved).
  asio::awaitable<void> wait_for(size_t bytes) const;

  size_t held() const;
  size_t limit() const;

 private:
  std::shared_ptr<State> st_;
};

class FrameReader {
 public:
  FrameReader(std::unique_ptr<ReadHalf> half, std::string_view initial);
  static FrameReader wrap(std::unique_ptr<ReadHalf> half) { return FrameReader(std::move(half), {}); }

  // The next frame, or nullopt at end of stream between frames.
  asio::awaitable<Result<std::optional<Frame>>> read_frame();
  // Never blocks: decodes a buffered frame, else reads once from the transport and tries again.
  Result<FramePoll> poll_frame();
  // Pure wait: completes at once when a whole frame is buffered, else when the transport is readable.
  asio::awaitable<Result<void>> wait_readable();

  // poll_frame, with an `Undecoded` control payload parsed on the blocking pool: never
  // `Undecoded`. The connection's other sources wait meanwhile; the loop does not.
  asio::awaitable<Result<FramePoll>> take_frame();

  // From now on frames larger than kUnbudgetedFrame are read only with a share of `budget`, reads
  // come in slices of kReadSlice, and large control payloads are left to `take_frame`.
  void set_budget(FrameBudget budget) { budget_ = std::move(budget); }

  // The bytes read and not yet consumed (carried across a live upgrade).
  std::string_view buffered() const { return input_.bytes(); }
  const ByteQueue& buffer() const { return input_; }

 private:
  // Whether the frame at the front may be read further: always without a budget; with one, a
  // large frame needs its grant (taken here when there is room; `blocked_` notes the want).
  bool admitted();

  std::unique_ptr<ReadHalf> half_;
  ByteQueue input_;
  std::optional<FrameBudget> budget_;
  FrameBudget::Grant grant_;  // for the frame at the front
  size_t blocked_ = 0;        // the size of a frame waiting for its grant, else 0
};

class FrameWriter {
 public:
  FrameWriter(std::unique_ptr<WriteHalf> half, std::string_view initial);
  static FrameWriter wrap(std::unique_ptr<WriteHalf> half) { return FrameWriter(std::move(half), {}); }

  // Appends one frame, no I/O; "frame too large: {}" leaves the buffer unchanged.
  Result<void> encode_frame(FrameKind kind, std::string_view payload);
  Result<void> push_out(std::string_view bytes) { return encode_frame(FrameKind::Out, bytes); }
  // Serializes the message and appends it as one `Ctl` frame, no I/O.
  Result<void> write_ctl_frame(const CtlMsg& message);

  // Writes the whole buffer, then flushes the transport.
  asio::awaitable<Result<void>> flush();
  // Never blocks: writes what the transport takes; true once the buffer is empty and the
  // transport flushed.
  Result<bool> try_flush();
  // Pure wait for the transport to take bytes.
  asio::awaitable<Result<void>> wait_writable();

  // Encoded frames not yet written (carried across a live upgrade).
  std::string_view buffered() const { return output_.bytes(); }
  bool empty() const { return output_.empty(); }
  const ByteQueue& buffer() const { return output_; }

 private:
  std::unique_ptr<WriteHalf> half_;
  ByteQueue output_;
};

// `write_ctl_frame`, then `flush`; nothing is written when serializing fails.
asio::awaitable<Result<void>> send_ctl(FrameWriter& writer, const CtlMsg& message);
// The next control message: "connection closed" at end of stream, "`recv_ctl` got OUT frame".
asio::awaitable<Result<CtlMsg>> recv_ctl(FrameReader& reader);

// The client side of the hello exchange: sends `Hello::current()` and returns the runner's hello.
asio::awaitable<Result<Hello>> client_hello(FrameReader& reader, FrameWriter& writer);

}  // namespace zurno::protocol

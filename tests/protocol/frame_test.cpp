/*
 * Tests the framed protocol end to end: decoding a frame's length header, reading frames with
 * FrameReader, encoding and flushing with FrameWriter, the same traffic over a real local socket
 * pair, the FrameBudget that readers share, and the check on Unix socket paths. Most reader and
 * writer tests run over the in-memory FakeSource and FakeSink, whose credit, per-read and
 * per-write limits let a test force short reads, short writes and parked waits. Frames are built
 * with frame_bytes: a 4-byte big-endian length that counts the kind byte plus the payload, then
 * the kind, then the payload. The describe and read_all helpers flatten what a reader yields into
 * strings, so each test compares one list.
 */
#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>

#include "logging/logging.hpp"
#include "protocol/conn.hpp"
#include "protocol/fake_stream.hpp"

namespace zurno::protocol {
namespace {

using namespace testing;

const std::string kHelloJson = R"({"type":"hello","protocol":1,"version":"0.10.1","app":"zurno 0.10.1","features":[]})";
// Must match, byte for byte, what the writer produces for Bye{"quit", "", nullopt, nullopt}, since
// writer tests compare buffered bytes against ctl(kByeJson); kHelloJson likewise has to equal the
// encoding of Hello::current().
const std::string kByeJson = R"({"type":"bye","code":"quit"})";

// Kind 0 carries a control message and kind 1 carries output; for example out("ab") is the length
// 3 in four bytes, then kind 1, then "ab".
std::string ctl(std::string_view json) { return frame_bytes(0, json); }
std::string out(std::string_view bytes) { return frame_bytes(1, bytes); }

// What a reader yields, written down for comparison: "ctl:hello", "out:<bytes>", "end".
std::string describe(const Result<std::optional<Frame>>& r) {
  // The error is checked first because a failed read has no frame; an empty optional means end of
  // stream at a frame boundary.
  if (!r) return "error:" + r.error().full();
  if (!*r) return "end";
  if ((*r)->kind == FrameKind::Out) return "out:" + std::string((*r)->out);
  // A control frame is reduced to its message type, so these comparisons never look at its fields.
  return "ctl:" + std::string(type_name((*r)->ctl));
}

// Each read runs to completion on ctx; the list always ends with "end" or with the first error,
// which therefore sits last.
std::vector<std::string> read_all(asio::io_context& ctx, FrameReader& reader) {
  std::vector<std::string> seen;
  for (;;) {
    seen.push_back(describe(run(ctx, reader.read_frame())));
    if (seen.back() == "end" || seen.back().starts_with("error:")) return seen;
  }
}

// A header of 0 is refused because every frame needs at least its kind byte; 1 (kind only) and
// 16,777,216 are accepted, and anything larger is refused with its value in decimal.
TEST(DecodeFrame, LengthLimits) {
  struct Case {
    const char* name;
    std::string header;
    std::string error;  // empty: accepted (needs the rest of the frame)
  };
  const Case cases[] = {
      {"zero", std::string("\0\0\0\0", 4), "bad frame length: 0"},
      {"one", std::string("\0\0\0\1", 4), ""},
      {"largest", std::string("\x01\0\0\0", 4), ""},
      {"one past the largest", std::string("\x01\0\0\x01", 4), "bad frame length: 16777217"},
      {"largest u32", std::string("\xff\xff\xff\xff", 4), "bad frame length: 4294967295"},
  };
  for (const auto& c : cases) {
    ByteQueue q(c.header);
    auto r = decode_frame(q);
    // An accepted header alone yields success with no frame, since the body has not arrived yet.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_FALSE(*r) << c.name;
      // Leaving the header in the queue lets the next call read it again once the rest of the
      // frame is there.
      EXPECT_EQ(q.size(), 4u) << c.name << ": nothing consumed while the frame is incomplete";
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().full(), c.error) << c.name;
    }
  }
}

TEST(DecodeFrame, KnownLengthReservesTheWholeFrameAtOnce) {
  ByteQueue q(std::string("\0\x01\0\0", 4));  // 65,536
  ASSERT_TRUE(decode_frame(q));
  // Reserving the whole frame plus its 4-byte header as soon as the length is known avoids growing
  // the buffer step by step.
  EXPECT_GE(q.capacity(), 65536u + 4);
  ByteQueue fewer(std::string("\0\0", 2));
  ASSERT_TRUE(decode_frame(fewer));
  // With only 2 header bytes the length is still unknown, so nothing beyond the initial buffer is
  // reserved.
  EXPECT_EQ(fewer.capacity(), kInitialBuffer);
}

TEST(FrameReader, ReadsTheLargestFrameAndAnEmptyOne) {
  asio::io_context ctx;
  // With the kind byte added, this payload makes the length field exactly 16,777,216, the largest
  // accepted; marked first and last bytes catch a truncated or shifted copy.
  std::string big(kMaxFrameLength - 1, 'x');
  big.front() = 'a';
  big.back() = 'z';
  auto [reader, src] = reader_over(ctx, {out(big), out("")});
  auto first = run(ctx, reader.read_frame());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->kind, FrameKind::Out);
  EXPECT_EQ((*first)->out.size(), big.size());
  EXPECT_TRUE((*first)->out == big);
  // The buffer may hold the whole frame, its header and at most one initial buffer of slack.
  EXPECT_LE(reader.buffer().capacity(), kMaxFrameLength + 4 + kInitialBuffer);
  EXPECT_EQ(describe(run(ctx, reader.read_frame())), "out:");
  // A small frame read after the large one shrinks the buffer back to its initial size.
  EXPECT_EQ(reader.buffer().capacity(), kInitialBuffer) << "an emptied large buffer is given back";
  EXPECT_EQ(describe(run(ctx, reader.read_frame())), "end");
}

TEST(FrameReader, BadLengthOnTheWire) {
  asio::io_context ctx;
  for (auto [header, message] : {std::pair{std::string("\x01\0\0\x01", 4), "bad frame length: 16777217"},
                                 std::pair{std::string("\0\0\0\0", 4), "bad frame length: 0"}}) {
    // The bad header follows a valid bye, so bye comes out first; the reader fails on the header
    // and never treats "xxxx" as a payload.
    auto [reader, src] = reader_over(ctx, {ctl(kByeJson), header + "xxxx"});
    EXPECT_EQ(read_all(ctx, reader), (std::vector<std::string>{"ctl:bye", std::string("error:") + message}));
  }
}

TEST(FrameReader, EveryByteSplitYieldsTheSameFrames) {
  asio::io_context ctx;
  std::string wire = ctl(kHelloJson) + out("\x1b[1mhi") + ctl(kByeJson);
  // Splits run from 0 to wire.size() inclusive; reader_over drops the empty chunk at either end,
  // and every cut inside a header, kind byte or payload is covered.
  for (size_t split = 0; split <= wire.size(); ++split) {
    auto [reader, src] = reader_over(ctx, {wire.substr(0, split), wire.substr(split)});
    EXPECT_EQ(read_all(ctx, reader), (std::vector<std::string>{"ctl:hello", "out:\x1b[1mhi", "ctl:bye", "end"}))
        << "split at " << split;
  }
}

TEST(FrameReader, OneByteAtATime) {
  asio::io_context ctx;
  std::string wire = ctl(kHelloJson) + out("abc");
  auto [reader, src] = reader_over(ctx, {wire});
  src->per_read = 1;
  EXPECT_EQ(read_all(ctx, reader), (std::vector<std::string>{"ctl:hello", "out:abc", "end"}));
  // With one byte per read each byte costs one read, and the final read that reports end of stream
  // is counted too, giving wire.size() + 1.
  EXPECT_EQ(src->reads, wire.size() + 1);
}

TEST(FrameReader, TwoFramesInOneReadNeedOneRead) {
  asio::io_context ctx;
  auto [reader, src] = reader_over(ctx, {ctl(kHelloJson) + ctl(kByeJson)});
  // With the source left open, a second read would park until run gives up, so the second frame
  // can only come from the bytes already buffered by the first read.
  src->eof = false;
  EXPECT_EQ(describe(run(ctx, reader.read_frame())), "ctl:hello");
  EXPECT_EQ(describe(run(ctx, reader.read_frame())), "ctl:bye");
  EXPECT_EQ(src->reads, 1u);
}

TEST(FrameReader, SeededBytesComeFirstWithoutReading) {
  asio::io_context ctx;
  std::string second = ctl(kByeJson);
  // The seed holds all of hello and the first half of bye; the source holds only the second half.
  std::string seed = ctl(kHelloJson) + second.substr(0, second.size() / 2);
  auto [reader, src] = reader_over(ctx, {second.substr(second.size() / 2)}, seed);
  EXPECT_EQ(reader.buffered(), seed);
  EXPECT_EQ(describe(run(ctx, reader.read_frame())), "ctl:hello");
  // Hello comes entirely from the seed, so the source has not been read at all.
  EXPECT_EQ(src->reads, 0u);
  EXPECT_EQ(describe(run(ctx, reader.read_frame())), "ctl:bye");
  EXPECT_EQ(describe(run(ctx, reader.read_frame())), "end");
}

TEST(FrameReader, EndOfStream) {
  asio::io_context ctx;
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> seen;
  };
  // Ending between frames is a clean end; ending inside a header or payload is an error, e.g. 7
  // bytes of out("abcdef") are the 4 length bytes, the kind and 2 of 6 payload bytes.
  const Case cases[] = {
      {"between frames", ctl(kByeJson), {"ctl:bye", "end"}},
      {"nothing at all", "", {"end"}},
      {"after 2 length bytes", ctl(kByeJson) + std::string("\0\0", 2),
       {"ctl:bye", "error:connection closed in the middle of a frame"}},
      {"inside the payload", out("abcdef").substr(0, 7), {"error:connection closed in the middle of a frame"}},
  };
  for (const auto& c : cases) {
    auto [reader, src] = reader_over(ctx, {c.wire});
    EXPECT_EQ(read_all(ctx, reader), c.seen) << c.name;
  }
}

TEST(FrameReader, SkipsUnknownKindsAndMessageTypes) {
  asio::io_context ctx;
  logging::Capture log(logging::Level::Debug);
  // Kinds 7 and 255 and the control type "ping" are each skipped with a debug line; only bye
  // reaches the caller.
  auto [reader, src] = reader_over(ctx, {frame_bytes(7, "whatever") + ctl(R"({"type":"ping","n":1})") +
                                         frame_bytes(255, "") + ctl(kByeJson)});
  EXPECT_EQ(read_all(ctx, reader), (std::vector<std::string>{"ctl:bye", "end"}));
  EXPECT_TRUE(log.contains("DEBUG [lib::protocol::conn] skipping unknown frame kind 7"));
  EXPECT_TRUE(log.contains("DEBUG [lib::protocol::conn] skipping unknown frame kind 255"));
  EXPECT_TRUE(log.contains(R"(DEBUG [lib::protocol::conn] skipping unknown control message: {"type":"ping","n":1})"));
}

TEST(FrameReader, BadControlFramesEndTheStream) {
  asio::io_context ctx;
  struct Case {
    std::string payload;
    std::string error;
  };
  // Each bad control frame fails the first read, so the bye after it is never reached; only a
  // prefix of the message is compared.
  const Case cases[] = {
      {"", "invalid control frame: "},
      {R"({"type":"hello"})", "malformed control message: missing field `protocol`"},
      {R"({"type":5})", "malformed control message: type: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto [reader, src] = reader_over(ctx, {ctl(c.payload) + ctl(kByeJson)});
    auto r = run(ctx, reader.read_frame());
    ASSERT_FALSE(r) << c.payload;
    EXPECT_TRUE(r.error().full().starts_with(c.error)) << r.error().full();
  }
}

TEST(RecvCtl, RefusesOutputAndEnd) {
  asio::io_context ctx;
  auto [reader, src] = reader_over(ctx, {ctl(kByeJson) + out("screen bytes")});
  // recv_ctl returns the control message itself, fails on an output frame and reports end of
  // stream as "connection closed".
  auto bye = run(ctx, recv_ctl(reader));
  ASSERT_TRUE(bye);
  EXPECT_EQ(std::get<Bye>(*bye).code, "quit");
  auto r = run(ctx, recv_ctl(reader));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "`recv_ctl` got OUT frame");
  auto end = run(ctx, recv_ctl(reader));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().full(), "connection closed");
}

// A read abandoned while it waits, and started again, loses and repeats nothing.
TEST(FrameReader, CancelledReadsLoseNoByte) {
  asio::io_context ctx;
  std::string wire = ctl(kHelloJson) + out("xy") + out("") + ctl(kByeJson);
  auto src = std::make_shared<SourceState>(ctx);
  src->chunks = {wire};
  // With no credit nothing can be read; each step below hands out exactly one byte.
  src->gate.credit = 0;
  FrameReader reader(std::make_unique<FakeSource>(src), {});
  std::vector<std::string> seen;
  size_t cancels = 0;
  auto op = std::make_unique<Op<Result<std::optional<Frame>>>>(ctx, reader.read_frame());
  // Each step grants one byte; a read that completes a frame is recorded, any other is cancelled
  // mid-frame and replaced, so partial progress must survive in the reader's buffer across
  // cancellations.
  for (size_t step = 0; step <= wire.size() + 4 && seen.size() < 4; ++step) {
    pump(ctx);
    ASSERT_FALSE(op->done()) << "nothing completes without bytes";
    src->gate.credit = 1;
    src->gate.wake();
    pump(ctx);
    if (op->done()) {
      seen.push_back(describe(op->get()));
    } else {
      op->cancel();
      pump(ctx);
      ASSERT_TRUE(op->done());
      EXPECT_EQ(op->get().error().full(), "cancelled");
      ++cancels;
    }
    op = std::make_unique<Op<Result<std::optional<Frame>>>>(ctx, reader.read_frame());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ctl:hello", "out:xy", "out:", "ctl:bye"}));
  // Only four of the single-byte steps finish a frame, so most steps end in a cancel.
  EXPECT_GT(cancels, wire.size() / 2);
  // With the chunks used up, setting eof makes the source ready, so the read left waiting returns
  // end of stream.
  src->eof = true;
  src->gate.wake();
  pump(ctx);
  ASSERT_TRUE(op->done());
  EXPECT_EQ(describe(op->get()), "end");
}

TEST(FrameReader, WaitReadableIsImmediateWithAWholeFrameBuffered) {
  asio::io_context ctx;
  auto src = std::make_shared<SourceState>(ctx);
  src->chunks = {ctl(kHelloJson) + ctl(kByeJson)};
  FrameReader reader(std::make_unique<FakeSource>(src), {});
  // Both frames sit in the source's single chunk, so the wait completes without parking.
  EXPECT_TRUE(run(ctx, reader.wait_readable()));
  auto first = reader.poll_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, FramePoll::Kind::Frame);
  // The second frame is buffered: the wait does not touch the (now empty, open) source.
  Op<Result<void>> wait(ctx, reader.wait_readable());
  pump(ctx);
  // The second frame is already buffered, so this wait returns on its first run without parking.
  EXPECT_TRUE(wait.done());
  ASSERT_TRUE(reader.poll_frame());
  // With the buffer and the source both empty but open, a poll reports Pending instead of end.
  auto pending = reader.poll_frame();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->kind, FramePoll::Kind::Pending);
  Op<Result<void>> parked(ctx, reader.wait_readable());
  pump(ctx);
  EXPECT_FALSE(parked.done());
  // Cancelling sends the parked wait down the gate's cancelled path, so it ends before the test's
  // objects go out of scope.
  parked.cancel();
  pump(ctx);
}

// --- writer -----------------------------------------------------------------------------------------

TEST(FrameWriter, EncodesFramesWithoutIo) {
  asio::io_context ctx;
  auto [writer, sink] = writer_into(ctx);
  ASSERT_TRUE(writer.push_out("ab"));
  ASSERT_TRUE(writer.write_ctl_frame(Bye{"quit", "", std::nullopt, std::nullopt}));
  ASSERT_TRUE(writer.encode_frame(FrameKind::Out, ""));
  // Encoding only queues bytes; nothing reaches the transport until a flush.
  EXPECT_EQ(sink->writes, 0u);
  EXPECT_EQ(writer.buffered(), out("ab") + ctl(kByeJson) + out(""));
  // "ab" plus the kind byte makes the length 3, followed by kind 1.
  EXPECT_EQ(std::string(writer.buffered().substr(0, 5)), std::string("\0\0\0\x03\x01", 5));
}

TEST(FrameWriter, TooLargeLeavesTheBufferUnchanged) {
  asio::io_context ctx;
  auto [writer, sink] = writer_into(ctx);
  ASSERT_TRUE(writer.push_out("keep"));
  std::string before(writer.buffered());
  // A payload of kMaxFrameLength bytes gives a length of kMaxFrameLength + 1, i.e. 16,777,217,
  // which is refused.
  auto r = writer.push_out(std::string(kMaxFrameLength, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "frame too large: 16777217");
  EXPECT_EQ(writer.buffered(), before);
  // One byte less fits exactly, so the limit is inclusive.
  ASSERT_TRUE(writer.push_out(std::string(kMaxFrameLength - 1, 'x')));

  // A control message whose JSON text is 16,777,216 bytes long.
  auto [w2, s2] = writer_into(ctx);
  // The first encoding measures the JSON overhead around the params string; padding params by the
  // shortfall then makes the encoded text exactly kMaxFrameLength, one over once the kind byte is
  // counted.
  Event big{"e", Json(std::string(kMaxFrameLength - 40, 'y'))};
  auto text = encode_ctl(big);
  ASSERT_TRUE(text);
  big.params = std::string(kMaxFrameLength - 40 + (kMaxFrameLength - text->size()), 'y');
  ASSERT_EQ(encode_ctl(big)->size(), kMaxFrameLength);
  auto sent = run(ctx, send_ctl(w2, big));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().full(), "frame too large: 16777217");
  // The refused frame leaves nothing queued and nothing written.
  EXPECT_TRUE(w2.empty());
  EXPECT_EQ(s2->writes, 0u);
}

TEST(FrameWriter, InvalidUtf8IsRefusedBeforeAnythingIsQueued) {
  asio::io_context ctx;
  auto [writer, sink] = writer_into(ctx);
  // The invalid byte is refused while the message is encoded, before any frame bytes are queued.
  auto r = writer.write_ctl_frame(Bye{"quit", "bad \xff byte", std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("cannot encode control message: ")) << r.error().full();
  EXPECT_TRUE(writer.empty());
}

TEST(FrameWriter, SmallWritesCarryTheWholeBufferInOrder) {
  asio::io_context ctx;
  for (bool vectored : {false, true}) {
    auto [writer, sink] = writer_into(ctx);
    sink->per_write = 3;
    sink->vectored = vectored;
    std::string expected;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(writer.push_out(std::string(i * 7, char('a' + i))));
      expected += out(std::string(i * 7, char('a' + i)));
    }
    ASSERT_TRUE(run(ctx, writer.flush()));
    EXPECT_EQ(sink->written, expected);
    // Each write takes at most 3 bytes and the last takes the remainder, so the count is the size
    // divided by 3 rounded up, vectored or not.
    EXPECT_EQ(sink->writes, (expected.size() + 2) / 3);
    // A writer flush ends with exactly one transport flush.
    EXPECT_EQ(sink->flushes, 1u);
    EXPECT_TRUE(writer.empty());
  }
}

TEST(FrameWriter, AbandonedFlushIsCompletedByTheNext) {
  asio::io_context ctx;
  auto [writer, sink] = writer_into(ctx);
  sink->per_write = 3;
  // Five bytes of credit let the first flush write 3 then 2 bytes before it parks.
  sink->gate.credit = 5;
  std::string expected = ctl(kHelloJson) + out("0123456789");
  ASSERT_TRUE(writer.write_ctl_frame(Hello::current()));
  ASSERT_TRUE(writer.push_out("0123456789"));
  Op<Result<void>> first(ctx, writer.flush());
  pump(ctx);
  ASSERT_FALSE(first.done());
  EXPECT_EQ(sink->written, expected.substr(0, 5));
  first.cancel();
  pump(ctx);
  ASSERT_TRUE(first.done());
  // The cancelled flush fails, but the unwritten rest stays queued, starting at byte 5.
  EXPECT_FALSE(first.get());
  EXPECT_EQ(writer.buffered(), expected.substr(5));

  sink->gate.credit = kUnlimited;
  // The next flush, with credit restored, sends only the remainder, so the transport sees the
  // whole stream once and in order.
  ASSERT_TRUE(run(ctx, writer.flush()));
  EXPECT_EQ(sink->written, expected);
}

// A transport that takes nothing although it said it was ready.
class ZeroSink final : public WriteHalf {
 public:
  asio::awaitable<Result<void>> wait_writable() override { co_return Result<void>{}; }
  // Reporting 0 bytes after a ready wait must end the flush with an error instead of a retry loop.
  Result<std::optional<size_t>> try_write(std::span<const char>) override { return std::optional<size_t>(0); }
};

TEST(FrameWriter, ZeroByteWriteFails) {
  asio::io_context ctx;
  FrameWriter writer = FrameWriter::wrap(std::make_unique<ZeroSink>());
  ASSERT_TRUE(writer.push_out("x"));
  auto r = run(ctx, writer.flush());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "failed to write frame to transport");
}

TEST(FrameWriter, SeededOutputGoesFirst) {
  asio::io_context ctx;
  auto sink = std::make_shared<SinkState>(ctx);
  // These 4 bytes are only the length header of an output frame; the seeded writer must send them
  // unchanged ahead of anything it queues.
  std::string half_frame = out("abcdef").substr(0, 4);
  FrameWriter writer(std::make_unique<FakeSink>(sink), half_frame);
  ASSERT_TRUE(run(ctx, send_ctl(writer, Bye{"quit", "", std::nullopt, std::nullopt})));
  EXPECT_EQ(sink->written, half_frame + ctl(kByeJson));
}

// --- sockets ----------------------------------------------------------------------------------------

struct SocketPair {
  // Both ends are made non-blocking before being split, so a read or write with nothing to do
  // cannot stall the single thread that runs the loop.
  explicit SocketPair(asio::io_context& ctx) {
    asio::local::stream_protocol::socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    a.non_blocking(true);
    b.non_blocking(true);
    auto ha = split_socket(std::move(a));
    auto hb = split_socket(std::move(b));
    client_reader.emplace(FrameReader::wrap(std::move(ha.read)));
    client_writer.emplace(FrameWriter::wrap(std::move(ha.write)));
    runner_reader.emplace(FrameReader::wrap(std::move(hb.read)));
    runner_writer.emplace(FrameWriter::wrap(std::move(hb.write)));
  }
  // Held in optionals so a test can reset one half and so close that direction of the socket.
  std::optional<FrameReader> client_reader, runner_reader;
  std::optional<FrameWriter> client_writer, runner_writer;
};

TEST(Socket, FramesBothWaysAndHalfClose) {
  asio::io_context ctx;
  SocketPair p(ctx);
  ASSERT_TRUE(run(ctx, send_ctl(*p.client_writer, Hello::current())));
  auto hello = run(ctx, recv_ctl(*p.runner_reader));
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::get<Hello>(*hello), Hello::current());

  std::string screen(300000, 'q');
  ASSERT_TRUE(p.runner_writer->push_out(screen));
  // The writer and the reader run at once: the socket holds less than the frame.
  Op<Result<void>> flushing(ctx, p.runner_writer->flush());
  auto frame = run(ctx, p.client_reader->read_frame());
  ASSERT_TRUE(frame && *frame);
  EXPECT_TRUE((*frame)->out == screen);
  // The flush may still hold its final completion after the reader has the frame, so the loop runs
  // in bounded steps until it ends.
  for (int i = 0; i < 100 && !flushing.done(); ++i) ctx.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(flushing.done());
  EXPECT_TRUE(flushing.get());

  // Dropping the client's writer: the runner reads end of stream, and can still answer.
  p.client_writer.reset();
  auto end = run(ctx, recv_ctl(*p.runner_reader));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().full(), "connection closed");
  ASSERT_TRUE(run(ctx, send_ctl(*p.runner_writer, Bye{"quit", "", std::nullopt, std::nullopt})));
  auto bye = run(ctx, recv_ctl(*p.client_reader));
  ASSERT_TRUE(bye);
  EXPECT_EQ(std::get<Bye>(*bye).code, "quit");
}

TEST(Socket, CancelledReadLosesNothing) {
  asio::io_context ctx;
  SocketPair p(ctx);
  // Each round cancels a read that is waiting on an empty socket, then sends one frame; the next
  // read must yield exactly that frame.
  for (int round = 0; round < 3; ++round) {
    Op<Result<std::optional<Frame>>> waiting(ctx, p.runner_reader->read_frame());
    pump(ctx);
    EXPECT_FALSE(waiting.done());
    waiting.cancel();
    for (int i = 0; i < 100 && !waiting.done(); ++i) ctx.run_one_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(waiting.done());
    EXPECT_FALSE(waiting.get());
    ASSERT_TRUE(p.client_writer->push_out(std::to_string(round)));
    ASSERT_TRUE(run(ctx, p.client_writer->flush()));
    EXPECT_EQ(describe(run(ctx, p.runner_reader->read_frame())), "out:" + std::to_string(round));
  }
}

TEST(Socket, WritingToAGonePeerIsAnError) {
  asio::io_context ctx;
  SocketPair p(ctx);
  // Dropping both runner halves closes the peer, so the client's flush fails with the OS error
  // EPIPE.
  p.runner_reader.reset();
  p.runner_writer.reset();
  ASSERT_TRUE(p.client_writer->push_out("x"));
  auto r = run(ctx, p.client_writer->flush());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), Error::os(EPIPE).full());
}

// --- budget -----------------------------------------------------------------------------------------

// A reader with a budget over an open source that holds `bytes` (more may come).
struct Budgeted {
  Budgeted(asio::io_context& ctx, const FrameBudget& budget, std::string bytes)
      : src(std::make_shared<SourceState>(ctx)), reader(std::make_unique<FakeSource>(src), {}) {
    src->chunks.push_back(std::move(bytes));
    // The budget is set before the first poll, so every frame this reader sees is counted against
    // it.
    reader.set_budget(budget);
  }
  FramePoll::Kind poll() {
    auto polled = reader.poll_frame();
    EXPECT_TRUE(polled) << polled.error().full();
    // A failed poll is recorded as a test failure and mapped to End, so the helper never throws.
    return polled ? polled->kind : FramePoll::Kind::End;
  }
  std::shared_ptr<SourceState> src;
  FrameReader reader;
};

TEST(FrameBudget, LargeFramesWaitForTheirShareWhileSmallOnesPass) {
  asio::io_context ctx;
  // One 600 KiB frame fits in the 1 MiB limit but two (1,200 KiB) do not.
  constexpr size_t kLimit = 1024 * 1024;
  FrameBudget budget(kLimit);
  const std::string big(600 * 1024, 'x');
  // A frame's share is its whole size: header, kind byte and payload.
  const size_t whole = kFrameHeader + 1 + big.size();
  // Both big frames arrive but for their last byte; the small one whole.
  std::string partial = out(big);
  partial.pop_back();
  Budgeted a(ctx, budget, partial), b(ctx, budget, partial), c(ctx, budget, ctl(kHelloJson));

  // The first takes its share and is read a slice at a time.
  EXPECT_EQ(a.poll(), FramePoll::Kind::Pending);
  // The share is taken as soon as the header reveals the length, while only one slice has been
  // read.
  EXPECT_EQ(budget.held(), whole);
  EXPECT_EQ(a.reader.buffered().size(), kReadSlice);
  while (!a.src->chunks.empty()) EXPECT_EQ(a.poll(), FramePoll::Kind::Pending);
  // The second finds no room: it reads nothing past what told it the frame's size.
  EXPECT_EQ(b.poll(), FramePoll::Kind::Pending);
  // The second reader's share is refused, so what is held does not change.
  EXPECT_EQ(budget.held(), whole);
  EXPECT_LE(b.reader.buffer().capacity(), kUnbudgetedFrame);
  Op<Result<void>> waiting(ctx, b.reader.wait_readable());
  pump(ctx);
  // The refused reader's wait parks until another reader gives a share back.
  EXPECT_FALSE(waiting.done());
  // A small frame needs no share.
  EXPECT_EQ(c.poll(), FramePoll::Kind::Frame);

  // The first frame completes: its share goes back and the second may read on.
  a.src->chunks.push_back("x");
  // The last byte completes the first frame, which frees its share and wakes the parked wait.
  EXPECT_EQ(a.poll(), FramePoll::Kind::Frame);
  EXPECT_EQ(budget.held(), 0u);
  pump(ctx);
  EXPECT_TRUE(waiting.done());
  EXPECT_EQ(b.poll(), FramePoll::Kind::Pending);
  EXPECT_EQ(budget.held(), whole);
  // What the finished frame took is given back at the next poll.
  EXPECT_EQ(a.poll(), FramePoll::Kind::Pending);
  // The finished frame's large buffer is released at the next poll, leaving at most two unbudgeted
  // frames' worth.
  EXPECT_LE(a.reader.buffer().capacity(), 2 * kUnbudgetedFrame);
}

TEST(FrameBudget, AReaderThatGoesAwayGivesItsShareBack) {
  asio::io_context ctx;
  FrameBudget budget(1024 * 1024);
  std::string partial = out(std::string(200 * 1024, 'y'));
  partial.pop_back();
  {
    Budgeted a(ctx, budget, partial);
    EXPECT_EQ(a.poll(), FramePoll::Kind::Pending);
    EXPECT_GT(budget.held(), 0u);
  }
  // Destroying a reader mid-frame returns its share to the budget.
  EXPECT_EQ(budget.held(), 0u);
  // A frame above the whole limit still passes once nothing else is held.
  Budgeted huge(ctx, budget, out(std::string(2 * 1024 * 1024, 'z')));
  FramePoll::Kind kind;
  while ((kind = huge.poll()) == FramePoll::Kind::Pending) {
  }
  EXPECT_EQ(kind, FramePoll::Kind::Frame);
}

TEST(FrameBudget, ALargeControlMessageIsParsedOffTheLoop) {
  asio::io_context ctx;
  FrameBudget budget(64 * 1024 * 1024);
  // An app string of kInlineDecode bytes pushes the control JSON past the size decoded on the
  // loop, so polling yields it undecoded.
  std::string app(kInlineDecode, 'a');
  std::string json = R"({"type":"hello","protocol":1,"version":"0.10.1","app":")" + app + R"(","features":[]})";
  Budgeted a(ctx, budget, ctl(json) + ctl(kByeJson));
  FramePoll::Kind kind;
  while ((kind = a.poll()) == FramePoll::Kind::Pending) {
  }
  EXPECT_EQ(kind, FramePoll::Kind::Undecoded);
  // take_frame goes on past it with the next frame; read_frame parses such a frame on the pool.
  Budgeted b(ctx, budget, ctl(json) + ctl(kByeJson));
  EXPECT_EQ(describe(run(ctx, b.reader.read_frame())), "ctl:hello");
  auto next = run(ctx, b.reader.take_frame());
  ASSERT_TRUE(next);
  ASSERT_EQ(next->kind, FramePoll::Kind::Frame);
  EXPECT_EQ(type_name(next->frame.ctl), "bye");
  // The pool job's completion post must have returned before ctx is destroyed, so the loop is run
  // dry here.
  EXPECT_TRUE(drain(ctx)) << "work left on the loop";
}

TEST(UnixAddress, RefusesNulAndOverlongPaths) {
  EXPECT_TRUE(unix_address("/tmp/zurno/abc.sock"));
  // 107 bytes is the longest path accepted; one more byte is refused with ENAMETOOLONG.
  EXPECT_TRUE(unix_address(std::string(107, 'a')));
  auto long_path = unix_address(std::string(108, 'a'));
  ASSERT_FALSE(long_path);
  EXPECT_EQ(long_path.error().full(), Error::os(ENAMETOOLONG).full());
  // A NUL byte inside the path is refused with EINVAL.
  auto nul = unix_address(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().full(), Error::os(EINVAL).full());
}

}  // namespace
}  // namespace zurno::protocol

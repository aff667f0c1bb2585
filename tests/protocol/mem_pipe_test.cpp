/*
 * Tests the in-memory pipe that links a FrameWriter to a FrameReader. It checks three behaviours:
 * frames larger than the pipe's buffer still arrive whole and in order, reading ends cleanly once
 * the write end is gone, and a writer stalled on a full pipe fails when the read end is dropped.
 * Every asynchronous call runs on one io_context. pump lets pending work advance, and run waits
 * for a single result.
 */
#include "protocol/mem_pipe.hpp"

#include <gtest/gtest.h>

#include "protocol/fake_stream.hpp"

namespace zurno::protocol {
namespace {

using testing::Op;
using testing::pump;
using testing::run;

// Frames larger than the pipe's buffer travel whole, with the writer held back while it is full.
TEST(MemPipe, FramesPassThroughTheBoundedBufferInOrder) {
  asio::io_context ctx;
  auto pipe = mem_pipe();
  FrameWriter writer = FrameWriter::wrap(std::move(pipe.write));
  FrameReader reader = FrameReader::wrap(std::move(pipe.read));
  std::string big(100 * 1024, 'x');
  // A different final byte makes the comparison also check that the end of the frame arrives last.
  big.back() = 'y';
  ASSERT_TRUE(writer.push_out("first"));
  ASSERT_TRUE(writer.push_out(big));
  // The flush is started but not awaited, so the reader can drain the pipe while the writer is
  // parked.
  Op<Result<void>> flushing(ctx, writer.flush());
  pump(ctx);
  EXPECT_FALSE(flushing.done()) << "100 KiB went into an 8 KiB pipe nobody reads";
  auto first = run(ctx, reader.read_frame());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->out, "first");
  auto second = run(ctx, reader.read_frame());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->out, big);
  // Once both frames are read the writer has nothing left to push, and pumping lets its completion
  // run.
  pump(ctx);
  ASSERT_TRUE(flushing.done());
  EXPECT_TRUE(flushing.get());
}

TEST(MemPipe, EndOfStreamAfterTheWriterAndBrokenPipeAfterTheReader) {
  asio::io_context ctx;
  {
    auto pipe = mem_pipe();
    FrameReader reader = FrameReader::wrap(std::move(pipe.read));
    // The read starts before any writer exists, so it can only finish after the write end acts.
    Op<Result<std::optional<Frame>>> waiting(ctx, reader.read_frame());
    pump(ctx);
    EXPECT_FALSE(waiting.done());
    {
      // The inner scope destroys the writer after its flush, which closes the write end.
      FrameWriter writer = FrameWriter::wrap(std::move(pipe.write));
      ASSERT_TRUE(writer.push_out("last"));
      ASSERT_TRUE(run(ctx, writer.flush()));
    }
    // The buffered frame first, then the end.
    pump(ctx);
    ASSERT_TRUE(waiting.done());
    ASSERT_TRUE(waiting.get() && *waiting.get());
    EXPECT_EQ((*waiting.get())->out, "last");
    // A read after the close succeeds with an empty optional, so end of stream is not an error.
    auto end = run(ctx, reader.read_frame());
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
  {
    // The 16-byte buffer guarantees that the 64-byte frame cannot fit, so the flush must wait.
    auto pipe = mem_pipe(16);
    FrameWriter writer = FrameWriter::wrap(std::move(pipe.write));
    ASSERT_TRUE(writer.push_out(std::string(64, 'z')));
    Op<Result<void>> blocked(ctx, writer.flush());
    pump(ctx);
    EXPECT_FALSE(blocked.done());
    // Dropping the read end while the writer waits must wake the writer.
    pipe.read.reset();
    pump(ctx);
    ASSERT_TRUE(blocked.done()) << "a writer waiting on a full pipe must see its reader go";
    ASSERT_FALSE(blocked.get());
    EXPECT_EQ(blocked.get().error().full(), Error::os(EPIPE).full());
  }
}

}  // namespace
}  // namespace zurno::protocol

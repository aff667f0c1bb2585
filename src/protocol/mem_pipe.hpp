#pragma once
// An in-memory one-way byte stream with a bounded buffer, for a connection whose two ends live in
// one process (legacy mode joins the attach client and the runner's connection code with two of
// them). The halves are the protocol's transports, so frame readers and writers run over them
// exactly as over a socket: a writer waits while the buffer is full, a reader while it is empty,
// and the reader sees the end of stream once the write half is gone and the buffer drained;
// writing after the read half is gone fails with EPIPE.
//
// Threads: the two halves may be used from different threads; the shared buffer is behind one
// mutex held only to copy bytes. Waits are pure waits (they take nothing).
#include <cstddef>
#include <memory>

#include "protocol/conn.hpp"

namespace zurno::protocol {

inline constexpr size_t kMemPipeCapacity = 8192;

struct MemPipe {
  std::unique_ptr<ReadHalf> read;
  std::unique_ptr<WriteHalf> write;
};
MemPipe mem_pipe(size_t capacity = kMemPipeCapacity);

}  // namespace zurno::protocol

#pragma once
// A thread with a stack of a chosen size, for work whose depth the default 8 MiB cannot hold (the
// script engine's nested calls: each of its WebAssembly calls nests one C frame).
//
// `run_on_large_stack` runs `fn` on a new thread whose stack is `bytes` long and returns when it
// has ended, passing on what it threw. The stack is reserved address space: only the pages a
// call reaches are ever touched. Where no such thread can be made (an address-space limit), `fn`
// runs on the calling thread instead: depth-bounded code must ask `stack_room` rather than assume.
#include <cstddef>
#include <functional>

namespace zurno::rt {

void run_on_large_stack(size_t bytes, const std::function<void()>& fn);

// The bytes of stack left below the caller's frame on the calling thread.
size_t stack_room();

}  // namespace zurno::rt

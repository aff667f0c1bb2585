#pragma once
// Counts the heap this test binary holds through operator new, so a test can bound the memory an
// operation needs (at rest and at its peak) by bytes rather than by a clock or the process's RSS.
// Single-threaded use: the tests that read it run nothing else meanwhile.
#include <cstddef>

namespace zurno::testing {

std::size_t live_heap_bytes();
// The highest live_heap_bytes() since the last reset_heap_peak().
std::size_t peak_heap_bytes();
void reset_heap_peak();
// Blocks allocated through operator new so far.
std::size_t heap_allocations();

}  // namespace zurno::testing

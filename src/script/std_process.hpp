#pragma once
// std.process: `exec` (a program run without a shell, both output streams gathered at once, each
// up to the engine's longest string: a longer one kills the child, which is reaped, and rejects
// with the engine's RangeError), `cwd`, `exit`, and the process's `argv` and `pid`.
#include <cstddef>
#include <cstdint>
#include <span>

#include "script/engine.hpp"

namespace zurno::script {

// Whether execve would fail with E2BIG for these strings (the arguments and the environment; their
// lengths without the NULs) under a stack limit of `stack_limit` bytes, counted as the kernel
// counts them: a string of more than 32 pages with its NUL, or all of them, with their NULs and a
// pointer each, past a quarter of the stack limit (at most 6 MiB, at least 128 KiB). What it finds
// too long surely is; the program's path, which the kernel counts too, is left to the spawn.
bool exec_args_too_long(std::span<const size_t> lengths, uint64_t stack_limit);

JSValue build_process_module(Engine& e);

}  // namespace zurno::script

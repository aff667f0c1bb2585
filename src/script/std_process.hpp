#pragma once
// std.process: `exec` (a program run without a shell, both output streams gathered whole),
// `cwd`, `exit`, and the process's `argv` and `pid`.
#include "script/engine.hpp"

namespace zurno::script {

JSValue build_process_module(Engine& e);

}  // namespace zurno::script

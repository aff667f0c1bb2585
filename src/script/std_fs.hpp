#pragma once
// std.fs: nine promise-returning file operations, each run on the blocking pool and settled on the
// script's task. Rejections read "fs.<fn>: " and the failing operation's text.
#include "script/engine.hpp"

namespace zurno::script {

JSValue build_fs_module(Engine& e);

}  // namespace zurno::script

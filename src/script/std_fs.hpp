#pragma once
// std.fs: nine promise-returning file operations, each run on the blocking pool and settled on the
// script's task. Rejections read "fs.<fn>: " and the failing operation's text.
#include <expected>
#include <string>

#include "script/engine.hpp"

namespace zurno::script {

// The whole file as UTF-8 text, or the failure's text ("<strerror> (os error N)", or "stream did
// not contain valid UTF-8").
std::expected<std::string, std::string> read_utf8_file(const std::string& path);

JSValue build_fs_module(Engine& e);

}  // namespace zurno::script

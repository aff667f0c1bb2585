#pragma once
// std.fs: nine promise-returning file operations, each run on the blocking pool and settled on the
// script's task. Rejections read "fs.<fn>: " and the failing operation's text.
#include <expected>
#include <string>

#include "script/engine.hpp"

namespace zurno::script {

// Why a file's text was not read: the failure's text ("<strerror> (os error N)", or "stream did
// not contain valid UTF-8"), or that it is longer than the limit.
struct ReadFailure {
  std::string text;
  bool too_long = false;
};

// The whole file as UTF-8 text, of at most `limit` bytes. A regular file longer than that is
// refused by its size before it is read; any other (a pipe, a device) is read no further than one
// byte past the limit.
std::expected<std::string, ReadFailure> read_utf8_file(const std::string& path, size_t limit);

JSValue build_fs_module(Engine& e);

}  // namespace zurno::script

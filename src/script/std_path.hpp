#pragma once
// std.path and std.env: Unix paths taken apart and joined as text, with nothing looked up on disk
// (but `resolve`'s current directory), and environment variables read at the call. The pure
// functions are public so they can be tested without an engine.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "script/engine.hpp"

namespace zurno::script {

// Each part pushed in turn: an absolute part replaces the text, any other is appended after a `/`.
std::string path_join(std::string_view start, std::span<const std::string> parts);
// The same join as the pieces of its text, borrowed from `start`, `parts` and a static "/", so that
// its size is known before anything is copied.
std::vector<std::string_view> path_join_pieces(std::string_view start, std::span<const std::string_view> parts);
std::string path_dirname(std::string_view path);
std::string path_basename(std::string_view path);
std::string path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);
// The current directory as UTF-8 (invalid sequences replaced); empty when it can't be read.
std::string current_dir_lossy();

JSValue build_path_module(Engine& e);
JSValue build_env_module(Engine& e);

}  // namespace zurno::script

#pragma once
// A fuzz target's own temporary directory, made once per process (in memory when /dev/shm is
// there: a target writes files on every run) and removed with everything in it at exit.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace zurno::fuzzing {

inline const std::filesystem::path& private_dir(std::string_view stem) {
  namespace fs = std::filesystem;
  // Never destroyed: the clean-up at exit still reads it.
  static const fs::path* dir = [stem] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*dir, ec);
    });
    return new fs::path(tmpl);
  }();
  return *dir;
}

}  // namespace zurno::fuzzing

#pragma once
// Runs the built executable as a child with the test's environment and collects what it printed.
#include <filesystem>
#include <string>
#include <vector>

namespace zurno::testing {

struct Ran {
  int status = -1;  // the exit status, or 128 + the signal
  std::string out;
  std::string err;
};

// `program` defaults to the built zurno; `cwd` to the test's own directory.
Ran run_zurno(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
              const std::string& program = ZURNO_BINARY);

}  // namespace zurno::testing

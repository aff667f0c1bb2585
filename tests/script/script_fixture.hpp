#pragma once
// Script tests run the built `zurno` on a script written into a temporary directory that stands
// in for the home and XDG directories (outside every project).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_zurno.hpp"
#include "support/temp_env.hpp"

namespace zurno::script::testing {

using ::zurno::testing::Ran;

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Writes `source` as s.mjs in the environment's root and runs `zurno s.mjs extra...` there.
inline Ran run_js(const ::zurno::testing::TempEnv& env, std::string_view source,
                  const std::vector<std::string>& extra = {}) {
  write_text(env.root() / "s.mjs", source);
  std::vector<std::string> args{"s.mjs"};
  args.insert(args.end(), extra.begin(), extra.end());
  return ::zurno::testing::run_zurno(args, env.root());
}

}  // namespace zurno::script::testing

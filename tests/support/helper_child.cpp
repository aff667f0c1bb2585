/*
 * Keeps a name-to-function table of helpers, filled during static initialisation through the
 * header's macro. main runs one of them when the binary starts as `<exe> --zurno-helper <name>
 * args...`, and helper_argv builds that command line from /proc/self/exe.
 */
#include "support/helper_child.hpp"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string_view>

namespace zurno::testing {

namespace {
// A function-local static, so a registration running from another file's static initialiser finds
// the map already constructed, whatever the order of initialisation.
std::map<std::string, HelperFn>& registry() {
  static std::map<std::string, HelperFn> helpers;
  return helpers;
}
}  // namespace

bool register_helper(const std::string& name, HelperFn fn) {
  registry()[name] = std::move(fn);
  // The result only feeds the macro's static constant, whose initialisation is what performs the
  // registration.
  return true;
}

int run_helper_if_asked(int argc, char** argv) {
  // -1 tells main to go on to GoogleTest. Fewer than three arguments never selects a helper.
  if (argc < 3 || std::string_view(argv[1]) != "--zurno-helper") return -1;
  auto it = registry().find(argv[2]);
  if (it == registry().end()) {
    std::fprintf(stderr, "unknown helper %s\n", argv[2]);
    return 127;
  }
  std::vector<std::string> args(argv + 3, argv + argc);
  return it->second(args);
}

std::string self_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> helper_argv(const std::string& name, std::vector<std::string> args) {
  std::vector<std::string> argv{self_exe(), "--zurno-helper", name};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return argv;
}

}  // namespace zurno::testing

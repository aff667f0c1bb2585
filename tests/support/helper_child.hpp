#pragma once
// Child-process tests re-execute the test binary as a helper child:
//   `<test binary> --zurno-helper <name> [args...]` runs the helper registered under <name>
// and exits with its return value, before GoogleTest sees the command line.
#include <functional>
#include <string>
#include <vector>

namespace zurno::testing {

using HelperFn = std::function<int(const std::vector<std::string>& args)>;

// Registers a helper; use the ZURNO_TEST_HELPER macro at namespace scope.
bool register_helper(const std::string& name, HelperFn fn);

// If argv asks for a helper, runs it and returns its status; otherwise returns -1.
int run_helper_if_asked(int argc, char** argv);

// The running test binary (from /proc/self/exe).
std::string self_exe();

// argv that re-executes this binary as the named helper.
std::vector<std::string> helper_argv(const std::string& name, std::vector<std::string> args = {});

}  // namespace zurno::testing

#define ZURNO_TEST_HELPER_CAT2(a, b) a##b
#define ZURNO_TEST_HELPER_CAT(a, b) ZURNO_TEST_HELPER_CAT2(a, b)
#define ZURNO_TEST_HELPER(name)                                                                \
  static int ZURNO_TEST_HELPER_CAT(zurno_helper_fn_, name)(const std::vector<std::string>& args); \
  static const bool ZURNO_TEST_HELPER_CAT(zurno_helper_reg_, name) =                          \
      ::zurno::testing::register_helper(#name, ZURNO_TEST_HELPER_CAT(zurno_helper_fn_, name));  \
  static int ZURNO_TEST_HELPER_CAT(zurno_helper_fn_, name)([[maybe_unused]] const std::vector<std::string>& args)

#pragma once
// Runs the built executable as a child with the test's environment and collects what it printed.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zurno::testing {

struct Ran {
  int status = -1;  // the exit status, or 128 + the signal
  std::string out;
  std::string err;
};

// A command that hangs fails the test instead of hanging it: this long without a byte or its exit
// ends it with SIGKILL. Beyond the longest wait a command makes (a runner's start, 15 s); a
// sanitized build's every process start takes seconds, several in a row for a command that starts
// a runner.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kRunSilence{90'000};
#else
inline constexpr std::chrono::milliseconds kRunSilence{20'000};
#endif

// A resource limit (`setrlimit`, soft and hard) the command runs under.
struct Limit {
  int resource;
  rlim_t value;
};

// `program` defaults to the built zurno; `cwd` to the test's own directory.
Ran run_zurno(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
              const std::string& program = ZURNO_BINARY, std::chrono::milliseconds silence = kRunSilence,
              const std::vector<Limit>& limits = {});

}  // namespace zurno::testing

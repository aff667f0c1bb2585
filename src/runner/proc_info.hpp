#pragma once
// Listing processes from /proc. Short blocking reads; a process that ends while it is being read is
// left out. (The start information of one pid is declared beside the runner files.)
#include <sys/types.h>

#include <span>
#include <vector>

#include "error/error.hpp"
#include "runner/lockfile.hpp"

namespace zurno::runner {

struct ProcessEntry {
  pid_t pid = 0;
  ProcessStartInfo info;
};

// Every process, zombies included, in /proc's order: "cannot list the processes in /proc: {}".
Result<std::vector<ProcessEntry>> all_processes();
// The same, zombies left out.
Result<std::vector<ProcessEntry>> live_processes();
// The live processes in any of `sessions` but `excluded`, zombies left out, in /proc's order.
Result<std::vector<pid_t>> session_processes(std::span<const pid_t> sessions, pid_t excluded);

}  // namespace zurno::runner

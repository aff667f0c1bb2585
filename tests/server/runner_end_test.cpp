// The parent tree a runner walks when it ends: every process below it, however deep, and nothing
// beside it.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/runner_end.hpp"

namespace zurno::server {
namespace {

runner::ProcessEntry entry(pid_t pid, pid_t ppid) {
  runner::ProcessEntry e;
  e.pid = pid;
  e.info.ppid = ppid;
  return e;
}

std::vector<pid_t> pids(const std::vector<runner::ProcessEntry>& entries) {
  std::vector<pid_t> out;
  for (const auto& e : entries) out.push_back(e.pid);
  return out;
}

TEST(DescendantsOf, EveryLevelBelowTheRootAndNothingBeside) {
  // 10 is the runner: 11 a task, 12 its child, 13 a daemon the runner adopted, 14 the daemon's
  // child; 20 and 21 belong to another parent, 1 is init.
  std::vector<runner::ProcessEntry> table = {entry(1, 0),   entry(14, 13), entry(20, 1),  entry(12, 11),
                                             entry(10, 1),  entry(11, 10), entry(21, 20), entry(13, 10)};
  auto found = pids(descendants_of(10, table));
  // Parents come before their children.
  EXPECT_EQ(found, (std::vector<pid_t>{11, 13, 12, 14}));
  EXPECT_TRUE(descendants_of(21, table).empty());
  // A cycle in a listing taken while pids were reused does not loop.
  std::vector<runner::ProcessEntry> cycle = {entry(30, 31), entry(31, 30), entry(32, 10)};
  EXPECT_EQ(pids(descendants_of(30, cycle)), (std::vector<pid_t>{31}));
}

}  // namespace
}  // namespace zurno::server

#pragma once
// Tests of tasks that start real children: the event loop and the child reaper of
// `ReaperTest`, and a check after every test that no child of the test process is left and no
// process survives in the sessions and groups of the children the test started.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "process/process_fixture.hpp"

namespace zurno::task::testing {

using process::testing::kBound;

// What /proc says of one process.
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = 0;
  std::string comm;
};

std::optional<ProcInfo> proc_info(pid_t pid);
// Gone, or a zombie.
bool is_dead(pid_t pid);
// The whole content of a file (empty when it cannot be read).
std::string slurp(const std::filesystem::path& path);

// Every process of the machine that /proc shows now.
std::vector<ProcInfo> list_processes();

// The live (not zombie) processes in session or process group `id`.
std::vector<ProcInfo> members_of(pid_t id);

class TaskTest : public process::testing::ReaperTest {
 protected:
  void TearDown() override;

  // A child whose session or group must be empty when the test ends.
  void track(pid_t leader) { tracked_.insert(leader); }

  std::set<pid_t> tracked_;
};

}  // namespace zurno::task::testing

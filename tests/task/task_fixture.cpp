/*
 * Reads /proc to find which processes exist and uses that view when a task test ends. proc_info
 * parses one stat line, list_processes applies it to every numeric /proc entry, and is_dead and
 * members_of filter the result. TaskTest::TearDown waits up to five seconds for two sets to empty:
 * the test's own children and every process in a tracked session or group. It then reports
 * whatever is left, SIGKILLs the tracked part of it, and only after that runs the base fixture's
 * teardown.
 */
#include "task/task_fixture.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/send_signal.hpp"

namespace zurno::task::testing {

// Binary mode returns the bytes unchanged. A file that cannot be opened gives an empty rdbuf, so
// the result is an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<ProcInfo> proc_info(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name sits in parentheses and may itself hold spaces or ')', so its end is the last
  // ')'. For example, "12 (a b) S 1 12 12" gives comm "a b", state 'S', ppid 1, pgrp 12 and
  // session 12.
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcInfo p;
  p.pid = pid;
  p.comm = stat.substr(open + 1, close - open - 1);
  // The offset close + 2 skips the ')' and the space after it. Fields the stream cannot read keep
  // their zero defaults.
  std::istringstream rest(stat.substr(close + 2));
  rest >> p.state >> p.ppid >> p.pgrp >> p.session;
  return p;
}

std::vector<ProcInfo> list_processes() {
  std::vector<ProcInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (auto* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are wholly a positive number are processes, so entries such as '.' and
    // 'self' are skipped. A process that exits between readdir and proc_info makes getline fail
    // and is dropped.
    if (*end != '\0' || pid <= 0) continue;
    if (auto p = proc_info(static_cast<pid_t>(pid))) out.push_back(*p);
  }
  ::closedir(dir);
  return out;
}

bool is_dead(pid_t pid) {
  auto p = proc_info(pid);
  // A zombie has exited and only waits to be reaped, so it counts as dead.
  return !p || p->state == 'Z';
}

std::vector<ProcInfo> members_of(pid_t id) {
  std::vector<ProcInfo> out;
  // Matching either field catches a tracked leader whether it began a new session or only a new
  // process group. Zombies are left out because they no longer run.
  for (const auto& p : list_processes())
    if ((p.session == id || p.pgrp == id) && p.state != 'Z') out.push_back(p);
  return out;
}

void TaskTest::TearDown() {
  // Whatever a test left running gets the reaper's normal handling first; then nothing may be left.
  bool clean = process::testing::ReaperTest::eventually([&] {
    // Zombies are listed here too, so a child that exited but was not yet reaped still holds the
    // check open.
    for (const auto& p : list_processes()) {
      if (p.ppid == ::getpid()) return false;
      if (tracked_.contains(p.session) || tracked_.contains(p.pgrp)) return false;
    }
    return true;
  }, std::chrono::seconds(5));
  // Survivors are all named in a single failure. Only those in tracked sessions or groups are
  // killed; a leftover direct child outside them is only reported.
  if (!clean) {
    std::string left;
    for (const auto& p : list_processes())
      if (p.ppid == ::getpid() || tracked_.contains(p.session) || tracked_.contains(p.pgrp))
        left += " " + std::to_string(p.pid) + "(" + p.comm + "," + p.state + ")";
    ADD_FAILURE() << "processes left behind:" << left;
    for (const auto& p : list_processes())
      if (tracked_.contains(p.session) || tracked_.contains(p.pgrp)) zurno::testing::send_signal(p.pid, SIGKILL);
  }
  // The base teardown runs last, after the leftovers have been waited for, reported and killed.
  process::testing::ReaperTest::TearDown();
}

}  // namespace zurno::task::testing

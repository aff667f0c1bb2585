// Process start times and states from /proc: the state letter of /proc/<pid>/stat and its start
// time in clock ticks after boot, placed on the wall clock by the boot time of /proc/stat.
#include <unistd.h>

#include <filesystem>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "runner/lockfile.hpp"
#include "runner/proc_info.hpp"

namespace zurno::runner {

namespace {

// The status words callers compare with: idle 1, running 2, sleeping 3, stopped 4, zombie 5.
constexpr uint32_t kIdle = 1;
constexpr uint32_t kRunning = 2;
constexpr uint32_t kSleeping = 3;
constexpr uint32_t kStopped = 4;
constexpr uint32_t kZombie = kZombieStatus;

uint32_t status_word(char state) {
  switch (state) {
    case 'R': return kRunning;
    case 'T':
    case 't': return kStopped;
    case 'Z':
    case 'X':
    case 'x': return kZombie;
    case 'S':
    case 'D':
    case 'I':
    case 'W':
    case 'P':
    case 'K': return kSleeping;
    default: return kIdle;
  }
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Seconds since the epoch at which the system booted. It never changes while the system runs, so
// a process's start time read from it never changes while the process lives.
Result<uint64_t> boot_time() {
  static const Result<uint64_t> cached = []() -> Result<uint64_t> {
    std::string text = TRY(config::read_regular_file("/proc/stat"));
    std::string_view rest = text;
    while (!rest.empty()) {
      auto eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (!line.starts_with("btime ")) continue;
      uint64_t secs = 0;
      if (parse_number(line.substr(6), secs)) return secs;
    }
    return fail("no boot time in /proc/stat");
  }();
  return cached;
}

}  // namespace

Result<ProcessStartInfo> process_start_info(pid_t pid) {
  auto error = [&](Error cause) { return failf("no process info for pid {}: {}", pid, cause.full()); };
  if (pid <= 0) return error(Error::os(ESRCH));
  auto text = config::read_regular_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return error(text.error());
  // The command name in parentheses may hold spaces and parentheses of its own.
  auto close = text->rfind(')');
  if (close == std::string::npos) return error(Error("unexpected /proc format"));
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // Fields after the name, counted from 3 (the state); the start time is field 22.
  constexpr int kStateField = 3;
  constexpr int kParentField = 4;
  constexpr int kSessionField = 6;
  constexpr int kUserTimeField = 14;
  constexpr int kSystemTimeField = 15;
  constexpr int kStartField = 22;
  int field = kStateField;
  char state = 0;
  std::string_view start_ticks, parent, session, user_ticks, system_ticks;
  size_t pos = 0;
  while (pos < rest.size() && field <= kStartField) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view word = rest.substr(pos, end - pos);
    if (field == kStateField && !word.empty()) state = word[0];
    if (field == kParentField) parent = word;
    if (field == kSessionField) session = word;
    if (field == kUserTimeField) user_ticks = word;
    if (field == kSystemTimeField) system_ticks = word;
    if (field == kStartField) start_ticks = word;
    ++field;
    pos = end;
  }
  uint64_t ticks = 0, user = 0, system = 0;
  pid_t ppid = 0, sid = 0;
  if (state == 0 || !parse_number(start_ticks, ticks) || !parse_number(parent, ppid) || !parse_number(session, sid) ||
      !parse_number(user_ticks, user) || !parse_number(system_ticks, system))
    return error(Error("unexpected /proc format"));
  auto btime = boot_time();
  if (!btime) return error(btime.error());
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  uint64_t start = *btime * 1'000'000 + ticks / uint64_t(hz) * 1'000'000 + ticks % uint64_t(hz) * 1'000'000 / uint64_t(hz);
  return ProcessStartInfo{status_word(state), start, ppid, sid, user + system};
}

Result<uint64_t> process_start_time(pid_t pid) {
  return TRY(process_start_info(pid)).start_time;
}

Result<std::vector<ProcessEntry>> live_processes() {
  auto all = TRY(all_processes());
  std::erase_if(all, [](const ProcessEntry& p) { return p.info.status == kZombie; });
  return all;
}

Result<std::vector<ProcessEntry>> all_processes() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  auto failed = [&] { return fail(Error::os(ec.value()).context("cannot list the processes in /proc")); };
  if (ec) return failed();
  std::vector<ProcessEntry> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    pid_t pid = 0;
    if (!parse_number(it->path().filename().native(), pid) || pid <= 0) continue;
    // A pid whose information cannot be read has ended meanwhile.
    auto info = process_start_info(pid);
    if (!info) continue;
    out.push_back({pid, *info});
  }
  if (ec) return failed();
  return out;
}

Result<std::vector<pid_t>> session_processes(std::span<const pid_t> sessions, pid_t excluded) {
  std::vector<pid_t> out;
  for (const auto& p : TRY(live_processes()))
    if (p.pid != excluded && std::find(sessions.begin(), sessions.end(), p.info.sid) != sessions.end())
      out.push_back(p.pid);
  return out;
}

}  // namespace zurno::runner

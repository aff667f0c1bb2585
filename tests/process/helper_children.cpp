// Programs the tests start: this test binary re-executed as a helper child.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <asio/io_context.hpp>

#include "process/unix_process.hpp"
#include "support/helper_child.hpp"

namespace {

std::string fd_target(int fd) {
  char buf[512];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "closed";
}

std::string status_field(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) {
      auto value = line.substr(key.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  return "?";
}

std::string open_fds() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "?";
  int own = ::dirfd(dir);
  while (auto* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    out += (out.empty() ? "" : ",") + std::string(e->d_name);
  }
  ::closedir(dir);
  return out;
}

// Writes all of `text` to the descriptor.
void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

// report <out path or "-"> [env names...]: what the child inherited, one "key=value" a line.
ZURNO_TEST_HELPER(report) {
  std::ostringstream facts;
  std::string fds = open_fds();  // before anything of ours is opened
  facts << "fds=" << fds << "\n";
  facts << "sig_blocked=" << status_field("SigBlk") << "\n";
  facts << "sig_ignored=" << status_field("SigIgn") << "\n";
  facts << "session_leader=" << (::getsid(0) == ::getpid()) << "\n";
  facts << "group_leader=" << (::getpgrp() == ::getpid()) << "\n";
  facts << "ctty=" << (::tcgetpgrp(0) == ::getpgrp()) << "\n";
  struct winsize ws {};
  if (::ioctl(0, TIOCGWINSZ, &ws) == 0)
    facts << "size=" << ws.ws_row << "x" << ws.ws_col << "\n";
  else
    facts << "size=none\n";
  char cwd[4096];
  facts << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
  for (int fd = 0; fd < 3; ++fd) facts << "fd" << fd << "=" << fd_target(fd) << "\n";
  for (size_t i = 1; i < args.size(); ++i) {
    const char* v = std::getenv(args[i].c_str());
    facts << "env:" << args[i] << "=" << (v ? v : "<unset>") << "\n";
  }
  if (args.empty() || args[0] == "-") {
    write_all(1, facts.str());
  } else {
    std::ofstream out(args[0]);
    out << facts.str();
  }
  return 0;
}

// flood <n>: n bytes of a printable pattern on standard output, then exit at once.
ZURNO_TEST_HELPER(flood) {
  size_t n = std::stoul(args.at(0));
  std::string data(n, ' ');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(33 + i % 94);
  write_all(1, data);
  return 0;
}

// sink <n>: raw terminal, "ready", then reads n bytes and reports their count and byte sum.
ZURNO_TEST_HELPER(sink) {
  size_t n = std::stoul(args.at(0));
  struct termios t {};
  ::tcgetattr(0, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(0, TCSANOW, &t);
  write_all(1, "ready\n");
  uint64_t sum = 0;
  size_t got = 0;
  char buf[4096];
  while (got < n) {
    ssize_t r = ::read(0, buf, sizeof buf);
    if (r <= 0) break;
    for (ssize_t i = 0; i < r; ++i) sum += static_cast<unsigned char>(buf[i]);
    got += static_cast<size_t>(r);
  }
  write_all(1, "got=" + std::to_string(got) + " sum=" + std::to_string(sum) + "\n");
  return 0;
}

// size_echo: answers each line "size" with the window size; "quit" ends it.
ZURNO_TEST_HELPER(size_echo) {
  for (;;) {
    std::string line = read_line(0);
    if (line == "quit" || line.empty()) return 0;
    if (line == "size") {
      struct winsize ws {};
      ::ioctl(0, TIOCGWINSZ, &ws);
      write_all(1, "size=" + std::to_string(ws.ws_row) + "x" + std::to_string(ws.ws_col) + "\n");
    }
  }
}

// group_sleeper: leaves a grandchild (deaf to SIGHUP) in its process group, reports its pid
// as "gc=<pid>", and waits forever.
ZURNO_TEST_HELPER(group_sleeper) {
  ::signal(SIGHUP, SIG_IGN);  // before the fork: the grandchild must never miss it
  pid_t gc = ::fork();
  if (gc == 0) {
    for (;;) ::pause();
  }
  write_all(1, "gc=" + std::to_string(gc) + "\n");
  for (;;) ::pause();
}

// spawn_without_processes: as the user nobody, allowed no further process, tries both spawns and
// prints "<kind>: <error>" (or "<kind>: started") for each.
ZURNO_TEST_HELPER(spawn_without_processes) {
  rlimit none{0, 0};
  if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) return 3;
  auto plain = zurno::process::spawn_plain({"/bin/true"}, {}, {});
  write_all(1, "plain: " + (plain ? std::string("started") : plain.error().full()) + "\n");
  asio::io_context io;
  auto pty = zurno::process::spawn_pty(io.get_executor(), zurno::process::ProcessSpec::from_argv({"/bin/true"}), 24,
                                       80, {});
  write_all(1, "pty: " + (pty ? std::string("started") : pty.error().full()) + "\n");
  ::_exit(0);  // LeakSanitizer's check at exit starts a thread, which the limit refuses
}

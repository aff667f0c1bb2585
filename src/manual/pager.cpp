#include "manual/pager.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "cli/output.hpp"
#include "logging/logging.hpp"
#include "runtime/fd.hpp"
#include "runtime/pipe_write.hpp"

extern char** environ;

namespace zurno::manual {

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::vector<std::string> pager_words(std::optional<std::string_view> pager) {
  std::istringstream in{std::string(pager.value_or("less"))};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (!words.empty() && words.front() == "cat") words.clear();
  return words;
}

Result<> page_output(std::string_view text) {
  const char* env = std::getenv("PAGER");
  std::optional<std::string_view> pager;
  if (env && valid_utf8(env)) pager = env;
  auto words = pager_words(pager);
  if (words.empty()) return cli::print_out(text);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return cli::print_out(text);
  rt::Fd read_end(fds[0]), write_end(fds[1]);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  if (!std::getenv("LESS")) env_strings.emplace_back("LESS=FRX");
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, argv.front(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return cli::print_out(text);
  read_end.reset();

  // A pager that quits early closes the pipe: what it did not take is dropped.
  log_err(rt::write_all_to_pipe(write_end.get(), text));
  write_end.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::from_errno("waiting for the pager"));
  }
  return {};
}

}  // namespace zurno::manual

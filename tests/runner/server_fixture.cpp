/*
 * Implements the black-box fixture: `RawClient` writes and reads length-prefixed frames over a
 * Unix socket with deadlines built on poll, the process helpers wait for a pid through a pidfd and
 * list this process's children from /proc, and `ServerTest` runs the built zurno in a project
 * directory under a fresh temporary environment. `SetUp` makes this process a child subreaper, so
 * detached runners and their tasks reparent here; `TearDown` first asks a recorded runner to quit,
 * then kills and reaps every child still left and fails the test if there was any. The polling
 * helpers rerun zurno commands until the output matches or `kWait` passes.
 */
#include "runner/server_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/runner_identity.hpp"
#include "support/send_signal.hpp"

namespace zurno::server::testing {

namespace {

// Clamped at 0, since poll blocks without end on a negative timeout; 0 makes it return at once.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

}  // namespace

// --- RawClient --------------------------------------------------------------------------------

RawClient::RawClient(const fs::path& sock) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied into the zero-initialised address, so sun_path
  // stays terminated.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // -1 marks a failed connect, which `connected()` reports.
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send_bytes(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test binary.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // An interrupted send retries; a partial send loops on the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

void RawClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }
void RawClient::shutdown_both() { ::shutdown(fd_, SHUT_RDWR); }

bool RawClient::send_frame(uint8_t kind, std::string_view payload) {
  // The length counts the kind byte plus the payload, big-endian: a kind 0 frame with payload "{}"
  // has length 3 and bytes 00 00 00 03 00 '{' '}'.
  uint32_t len = uint32_t(payload.size() + 1);
  std::string frame{char(len >> 24), char(len >> 16), char(len >> 8), char(len), char(kind)};
  frame.append(payload);
  return send_bytes(frame);
}

std::optional<std::string> RawClient::read_exact(size_t n, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    // One deadline covers every iteration; a timeout or poll error ends the read.
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
    char buf[65536];
    // Asks for no more than the bytes still missing, so nothing of the next frame is consumed.
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    // 0 means the stream ended before n bytes arrived.
    if (got <= 0) return std::nullopt;
    out.append(buf, size_t(got));
  }
  return out;
}

std::optional<RawFrame> RawClient::recv_frame(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  // Header and payload share one deadline, so the bound holds for the whole frame.
  auto header = read_exact(5, deadline);
  if (!header) return std::nullopt;
  // The cast to unsigned char keeps bytes of 0x80 and above from sign-extending into the high bits
  // of the length.
  auto b = [&](int i) { return uint32_t(static_cast<unsigned char>((*header)[size_t(i)])); };
  uint32_t len = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  // A zero length cannot hold the kind byte, so it counts as no frame.
  if (len == 0) return std::nullopt;
  auto payload = read_exact(len - 1, deadline);
  if (!payload) return std::nullopt;
  return RawFrame{uint8_t(b(4)), std::move(*payload)};
}

std::optional<std::string> RawClient::recv_ctl(std::chrono::milliseconds bound) {
  auto frame = recv_frame(bound);
  // Kind 0 is control; any other kind gives nullopt.
  if (!frame || frame->kind != 0) return std::nullopt;
  return std::move(frame->payload);
}

std::optional<std::string> RawClient::until_closed(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::string out;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives nullopt because the connection is still open.
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    // End of stream, or an error, returns the bytes gathered so far.
    if (got <= 0) return out;
    out.append(buf, size_t(got));
  }
}

std::optional<std::string> RawClient::hello() {
  if (!send_ctl(R"({"type":"hello","protocol":1,"version":"0.0.1","app":"raw test"})")) return std::nullopt;
  return recv_ctl();
}

std::optional<std::string> RawClient::call(std::string_view request_json) {
  // The hello is sent and answered before the request, on the same connection.
  if (!hello() || !send_ctl(request_json)) return std::nullopt;
  return recv_ctl();
}

// --- processes --------------------------------------------------------------------------------

bool wait_gone(pid_t pid, std::chrono::milliseconds bound) {
  // If pidfd_open fails, only ESRCH (no such process) counts as gone.
  int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  pollfd p{pidfd, POLLIN, 0};
  // The pidfd becomes readable when the process exits.
  bool gone = ::poll(&p, 1, int(bound.count())) == 1;
  ::close(pidfd);
  // Reaps it when it is our child; WNOHANG keeps a pid that is not our child from blocking.
  if (gone) ::waitpid(pid, nullptr, WNOHANG);
  return gone;
}

bool wait_owner_gone(const fs::path& lock) {
  auto owner = runner::read_owner_info(lock);
  // No readable owner in the lock file gives false.
  return owner && wait_gone(pid_t(owner->pid));
}

std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    // Only numeric entries in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    // The state and parent pid follow the closing parenthesis of the command.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid()) out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

// --- fixture ----------------------------------------------------------------------------------

void ServerTest::SetUp() {
  // The temporary environment lives from SetUp until TearDown resets it.
  env_.emplace();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  root_ = fs::canonical(env_->root()) / "project";
  fs::create_directories(root_);
}

void ServerTest::TearDown() {
  // The runner is stopped the normal way first, so only processes left behind remain children.
  if (record()) stop_runner();
  // Whatever is still our child was left behind by a runner or a task.
  auto left = children_of_this_process();
  for (pid_t pid : left) {
    // Each leftover is killed and reaped with a blocking wait, so none outlive the test.
    zurno::testing::send_signal(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) left behind";
  env_.reset();
}

void ServerTest::write_config(std::string_view yaml) { std::ofstream(root_ / "zurno.yaml") << yaml; }

Ran ServerTest::zurno(const std::vector<std::string>& args) { return ::zurno::testing::run_zurno(args, root_); }

runner::RunnerPaths ServerTest::paths() const {
  return runner::RunnerPaths::for_runner(config::RunnerIdentity{root_, config::RunnerKind::Project});
}

std::optional<runner::RunnerRecord> ServerTest::record() const { return runner::read_runner_record(paths().record); }

runner::RunnerRecord ServerTest::start_runner() {
  Ran up = zurno({"up"});
  EXPECT_EQ(up.status, 0) << up.err;
  auto rec = record();
  EXPECT_TRUE(rec) << "no record after `zurno up`";
  // Without a record the EXPECT above has already failed, and an empty record is returned.
  return rec.value_or(runner::RunnerRecord{});
}

void ServerTest::stop_runner() {
  auto rec = record();
  // Nothing to stop when there is no record or the runner is not live.
  if (!rec || !runner::runner_is_live(paths().live)) return;
  RawClient client(paths().sock);
  // `call` sends hello, then the quit command; the answer must name stop_within_ms.
  auto answer = client.call(R"({"type":"request","id":1,"method":"command","params":{"command":"quit"}})");
  EXPECT_TRUE(answer && answer->find("stop_within_ms") != std::string::npos) << answer.value_or("<no answer>");
  EXPECT_TRUE(wait_gone(pid_t(rec->owner.pid))) << "the runner did not end";
}

std::string ServerTest::ls_line(const std::string& task) {
  Ran ls = zurno({"ls", task});
  if (ls.status != 0) return "<ls failed: " + ls.err + ">";
  auto tab = ls.out.find('\t');
  // Takes the text after the tab and drops the final newline: "web\tidle\n" has its tab at 3, so
  // substr(4, 9 - 3 - 2) is "idle".
  return tab == std::string::npos ? ls.out : ls.out.substr(tab + 1, ls.out.size() - tab - 2);
}

bool ServerTest::screen_shows(const std::string& task, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (zurno({"screen", task}).out.find(text) != std::string::npos) return true;
    // 10 ms between polls of the screen.
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool ServerTest::wait_state(const std::string& task, const std::string& state) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    Ran ls = zurno({"ls", "--json", task});
    if (ls.status == 0) {
      // Parsing with exceptions off yields a discarded value on bad output, which is not an
      // object, so the loop polls again.
      auto doc = nlohmann::json::parse(ls.out, nullptr, false);
      if (doc.is_object() && doc["tasks"].size() == 1 && doc["tasks"][0]["state"] == state) return true;
    }
  }
  return false;
}

}  // namespace zurno::server::testing

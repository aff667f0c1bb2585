#include "resume/resume_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/runner_identity.hpp"
#include "kernel/target.hpp"
#include "protocol/conn.hpp"
#include "protocol/message.hpp"
#include "protocol/rpc.hpp"
#include "runner/lockfile.hpp"
#include "server/server.hpp"
#include "snapshot/task_record.hpp"
#include "support/helper_child.hpp"
#include "upgrade/snapshot_document.hpp"

namespace zurno::resume::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 30s;

// _exit skips atexit handlers and stdio flushing, which is why stderr is flushed by hand first.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "resume_harness: %s\n", why.c_str());
  std::fflush(stderr);
  ::_exit(3);
}

// Clamps to 0 once the deadline has passed, so poll returns at once instead of taking a negative
// timeout, which would mean waiting forever.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Reads what is there (waiting up to the bound for something); false at end of stream.
bool read_some(int fd, std::string& into, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  // A timeout or poll error ends the harness, so false is returned only for a read of end of
  // stream or error.
  if (::poll(&p, 1, ms_left(deadline)) <= 0) die("timed out reading");
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, size_t(n));
  return true;
}

// Frame layout: a 4-byte big-endian length, a zero byte, then the payload, the length counting the
// zero byte too. A 10-byte payload gives 0,0,0,11,0 followed by its 10 bytes.
std::string frame(const protocol::CtlMsg& msg) {
  auto payload = protocol::encode_ctl(msg);
  if (!payload) die("cannot encode a message");
  uint32_t len = uint32_t(payload->size() + 1);
  std::string out = {char(len >> 24), char(len >> 16), char(len >> 8), char(len), char(0)};
  return out + *payload;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes; the loop carries on from where it stopped, and any
    // result of 0 or less is fatal.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) die("write failed");
    bytes.remove_prefix(size_t(n));
  }
}

// The next control message of a client; `buffer` keeps what follows it.
protocol::CtlMsg next_message(int fd, protocol::ByteQueue& buffer, Clock::time_point deadline) {
  // Bytes are read only when buffer holds no whole frame, so anything a client sent ahead stays in
  // buffer for the caller.
  for (;;) {
    auto raw = protocol::decode_frame(buffer);
    if (!raw) die("bad frame");
    if (*raw) {
      auto msg = protocol::decode_ctl_payload((*raw)->payload);
      if (!msg || !*msg) die("bad control message");
      return std::move(**msg);
    }
    std::string more;
    if (!read_some(fd, more, deadline)) die("client closed");
    buffer.append(more);
  }
}

protocol::Request next_request(int fd, protocol::ByteQueue& buffer, Clock::time_point deadline) {
  auto msg = next_message(fd, buffer, deadline);
  auto* request = std::get_if<protocol::Request>(&msg);
  if (!request) die("expected a request");
  return *request;
}

// One client served as its flow says; its snapshot record.
upgrade::Connection serve_flow(int listener, const std::string& flow, Clock::time_point deadline) {
  // The shared deadline bounds the wait for a client as well as every read that follows.
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, ms_left(deadline)) <= 0) die("no client connected");
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) die("accept failed");
  upgrade::Connection record;
  record.fd = fd;
  protocol::ByteQueue buffer;
  auto hello = next_message(fd, buffer, deadline);
  if (!std::holds_alternative<protocol::Hello>(hello)) die("expected a hello");
  record.hello = std::get<protocol::Hello>(hello);
  std::string reply = frame(protocol::Hello::current());
  // For 'half', the reply hello is framed but never written. The harness waits until at least one
  // byte beyond the client's hello has arrived, so the carried input is never empty; both sides go
  // to the resumed runner through the record.
  if (flow == "half") {
    while (buffer.empty()) {
      std::string more;
      if (!read_some(fd, more, deadline)) die("client closed");
      buffer.append(more);
    }
    record.buffered_input = std::string(buffer.bytes());
    record.buffered_output = reply;
    record.kind = upgrade::RpcConnection{};
    return record;
  }
  write_all(fd, reply);
  auto request = next_request(fd, buffer, deadline);
  // Any bytes read past the request also go into the record, so the resumed runner reads them
  // first.
  record.buffered_input = std::string(buffer.bytes());
  if (flow == "upgrade") {
    // The request's id is kept with the connection, so the pending upgrade can be answered under
    // it after the exec.
    record.kind = upgrade::RpcConnection{request.id};
    return record;
  }
  auto parsed = protocol::parse_request(request.method, request.params);
  // Any flow other than half and upgrade must be an attach request.
  if (!parsed || !std::holds_alternative<protocol::AttachParams>(parsed->value)) die("expected an attach request");
  const auto& params = std::get<protocol::AttachParams>(parsed->value);
  write_all(fd, frame(protocol::Response::ok(request.id, protocol::Json::object())));
  // The 2 matches the counter's task id below; size and until_exit come from the client's request.
  record.kind = upgrade::AttachConnection{2, params.width, params.height, params.until_exit};
  return record;
}

constexpr const char* kCounterScript =
    "i=0; while [ $i -lt 60 ]; do i=$((i+1)); echo \"line $i\"; sleep 0.05; done; "
    "read x; echo \"got $x\"; exec sleep 1000";

// The counter child on a pty of kCounterRows rows, in a session and process group of its own.
pid_t spawn_counter(int& master) {
  winsize size{};
  size.ws_row = kCounterRows;
  size.ws_col = 80;
  // forkpty gives the child its own session with the pty as its controlling terminal, sized
  // kCounterRows by 80. The master is made close-on-exec, and survives the exec into zurno only
  // because harness clears that flag on carried descriptors.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) die("forkpty failed");
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", kCounterScript, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  return pid;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

int harness(const std::vector<std::string>& args) {
  if (args.size() < 2) die("usage: <root> <flows> [<bad fd>]");
  // A runner starts with nothing open but its standard streams (a detached start closes the rest),
  // so whatever the resumed image holds beyond them is carried or its own.
  ::close_range(3, ~0U, 0);
  auto deadline = Clock::now() + kBound;
  auto identity = config::RunnerIdentity::project(args[0]);
  if (!identity) die(identity.error().full());
  auto lock = runner::RunnerLock::acquire(*identity);
  if (!lock) die(lock.error().full());
  auto listener = server::bind_runner_socket(lock->paths.sock);
  if (!listener) die(listener.error().full());
  if (auto r = runner::write_runner_record(*lock, *identity, {}); !r) die(r.error().full());

  int master = -1;
  pid_t child = spawn_counter(master);
  std::vector<upgrade::Connection> connections;
  // Flows are served one after another in accept order, so the first client to connect gets the
  // first flow.
  for (const auto& flow : split(args[1])) connections.push_back(serve_flow(listener->get(), flow, deadline));

  // The task's screen up to "line 5"; everything the child writes later stays in the pty.
  term::Screen screen(kCounterRows, 80, 0);
  std::string seen;
  // Each read is fed to the screen, so the snapshot's screen holds exactly the bytes taken from
  // the pty so far; replies the screen produces are discarded.
  while (seen.find("line 5\r\n") == std::string::npos) {
    std::string more;
    if (!read_some(master, more, deadline)) die("the counter ended");
    seen += more;
    std::vector<term::ScreenReply> replies;
    screen.feed(more, replies);
  }

  // The decoy is close-on-exec and absent from the snapshot, so the resumed image must not hold
  // it.
  int decoy = ::open((std::string(args[0]) + "/" + std::string(kDecoyFile)).c_str(),
                     O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (decoy < 0) die("cannot open the decoy");

  upgrade::Snapshot snap;
  snap.pid = uint32_t(::getpid());
  snap.runner = upgrade::SnapshotRunner::of(*identity);
  snap.started_at = lock->started_at;
  // These are descriptor numbers, valid after the exec only because their close-on-exec flag is
  // cleared below.
  snap.lock_fd = lock->lock_fd.get();
  snap.live_fd = lock->live_fd.get();
  snap.listener_fd = listener->get();
  // Ids 1 and 2 are taken by the console and counter tasks below.
  snap.next_task_id = 3;

  snapshot::Task console;
  console.id = kernel::TaskId{1};
  console.space = "zurno";
  console.path = "console";
  console.pinned = true;
  console.state = kernel::TaskState::of(kernel::TaskState::Kind::Running);
  console.kind = snapshot::TaskKind::console();
  snap.tasks.push_back(console);

  auto process = std::make_shared<snapshot::ProcessTask>();
  process->spec.prog = "/bin/sh";
  process->spec.args = {"-c", kCounterScript};
  process->scrollback_len = 0;
  process->mouse_scroll_speed = 5;
  process->screen = screen;
  snapshot::Instance instance;
  instance.pid = child;
  instance.master_fd = master;
  process->instance = instance;
  snapshot::Task counter;
  counter.id = kernel::TaskId{2};
  counter.path = std::string(kCounterTask);
  counter.pinned = true;
  counter.state = kernel::TaskState::of(kernel::TaskState::Kind::Running);
  counter.kind = snapshot::TaskKind::of_process(process);
  snap.tasks.push_back(counter);
  snap.connections = connections;
  // The bad fd is listed as an RPC connection with no pending request and no carried bytes; it is
  // never opened here.
  if (args.size() > 2) {
    upgrade::Connection closed;
    closed.fd = std::stoi(args[2]);
    closed.kind = upgrade::RpcConnection{};
    snap.connections.push_back(closed);
  }

  if (auto r = upgrade::write_snapshot_file(lock->paths.snapshot, snap); !r) die(r.error().full());
  // Only carried descriptors lose close-on-exec, so the decoy and everything else opened with
  // O_CLOEXEC closes at the exec; set_cloexec errors are ignored.
  for (int fd : snap.carried_fds()) (void)upgrade::set_cloexec(std::span<const int>(&fd, 1), false);
  std::string path = lock->paths.snapshot.string();
  ::execl(ZURNO_BINARY, "zurno", "runner", "resume", "--snapshot", path.c_str(), static_cast<char*>(nullptr));
  // Reached only if execl fails.
  die("exec failed");
}

}  // namespace

// The helper's arguments are <root>, <flows> and an optional bad fd, as harness checks.
ZURNO_TEST_HELPER(resume_harness) { return harness(args); }

}  // namespace zurno::resume::testing

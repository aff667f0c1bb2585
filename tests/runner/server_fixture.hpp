#pragma once
// Black-box runner tests: the built `zurno` runs in a temporary home and runtime directory, a
// project directory holds the test's `zurno.yaml`, and a raw socket client speaks the frame
// protocol byte by byte. This process is the subreaper of everything it starts, so a runner or
// task that outlives its test is found (it becomes our child) and fails the test.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/lockfile.hpp"
#include "support/run_zurno.hpp"
#include "support/temp_env.hpp"

namespace zurno::server::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::zurno::testing::Ran;

inline constexpr auto kWait = 20s;

struct RawFrame {
  uint8_t kind = 0;
  std::string payload;
};

// One connection to a runner's socket that sends and reads frames as raw bytes.
class RawClient {
 public:
  explicit RawClient(const fs::path& sock);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send_bytes(std::string_view bytes);
  // A frame: its length (kind byte plus payload), the kind byte, the payload.
  bool send_frame(uint8_t kind, std::string_view payload);
  bool send_ctl(std::string_view json) { return send_frame(0, json); }
  // Half-closes: the runner reads the end of the stream.
  void shutdown_send();
  // Ends both directions: a writer blocked on this client returns.
  void shutdown_both();
  // The next frame, or nullopt at the end of the stream or after the bound.
  std::optional<RawFrame> recv_frame(std::chrono::milliseconds bound = kWait);
  // The next control frame's JSON text (others are a failure), or nullopt.
  std::optional<std::string> recv_ctl(std::chrono::milliseconds bound = kWait);
  // The exact bytes that arrive until the runner closes the connection (bounded); nullopt when
  // it is still open at the bound.
  std::optional<std::string> until_closed(std::chrono::milliseconds bound = kWait);
  // Sends this client's hello and returns the runner's answer.
  std::optional<std::string> hello();
  // hello, one request, its response.
  std::optional<std::string> call(std::string_view request_json);

 private:
  std::optional<std::string> read_exact(size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const fs::path& root() const { return root_; }
  void write_config(std::string_view yaml);
  Ran zurno(const std::vector<std::string>& args);

  // Starts the project's runner detached through `zurno up`; its record afterwards.
  runner::RunnerRecord start_runner();
  runner::RunnerPaths paths() const;
  std::optional<runner::RunnerRecord> record() const;
  // Asks the runner to quit and waits (bounded) until its process is gone.
  void stop_runner();
  // Polls `zurno ls --json` until the task reaches the state (bounded).
  bool wait_state(const std::string& task, const std::string& state);
  // The state text of one task as `zurno ls` prints it.
  std::string ls_line(const std::string& task);
  // Polls `zurno screen` until the task's screen shows the text (bounded). A task is ready (with
  // no ready check) or seen running before its first output reaches its screen.
  bool screen_shows(const std::string& task, const std::string& text);

 private:
  std::optional<::zurno::testing::TempEnv> env_;
  fs::path root_;
};

// Waits until the process is gone (reaping it when it is our child); false after the bound.
bool wait_gone(pid_t pid, std::chrono::milliseconds bound = kWait);
// Waits for the end of the runner that owns (or owned) the lock file.
bool wait_owner_gone(const fs::path& lock);
// The processes whose parent is this test process.
std::vector<pid_t> children_of_this_process();

}  // namespace zurno::server::testing

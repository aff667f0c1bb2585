// Commands under the limits that refuse a process its threads: an address-space limit that leaves
// room for the event loop's large stack but not for every worker's stack, and a process limit. A
// command works with the threads it gets (or none), or fails at once with the cause; none waits
// for a thread that never comes.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/server_fixture.hpp"

namespace zurno::server::testing {
namespace {

using ::zurno::testing::Limit;

class ThreadLimitTest : public ServerTest {
 protected:
  Ran limited(const std::vector<std::string>& args, Limit limit) {
    return ::zurno::testing::run_zurno(args, root(), ZURNO_BINARY, ::zurno::testing::kRunSilence, {limit});
  }

  // `ls --json` under the limit until the task's state is `state` (bounded).
  bool limited_state(const std::string& task, const std::string& state, Limit limit) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      Ran ls = limited({"ls", "--json", task}, limit);
      if (ls.status != 0) return false;
      auto doc = nlohmann::json::parse(ls.out, nullptr, false);
      if (doc.is_object() && doc["tasks"].size() == 1 && doc["tasks"][0]["state"] == state) return true;
    }
    return false;
  }
};

// The limits swept: from below the event loop's 256 MiB stack, which then runs on the main thread,
// to room for it and every worker, in steps smaller than a worker's stack.
std::vector<rlim_t> address_space_limits() {
  std::vector<rlim_t> limits;
  for (rlim_t mib = 248; mib <= 336; mib += 4) limits.push_back(mib << 20);
  return limits;
}

TEST_F(ThreadLimitTest, AScriptAnswersAtEveryAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  std::ofstream(root() / "x.mjs") << "std.log(await std.fs.exists(\".\"));\n";
  for (rlim_t bytes : address_space_limits()) {
    SCOPED_TRACE(std::to_string(bytes >> 20) + " MiB");
    Ran run = limited({"x.mjs"}, {RLIMIT_AS, bytes});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "true\n");  // std.log writes to standard error
  }
}

TEST_F(ThreadLimitTest, UpLsAndDownWorkAtEveryAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  write_config("tasks:\n  one:\n    cmd: [sleep, '1000']\n    autostart: true\n");
  // Every other limit of the sweep: each start of a runner takes a while on a loaded machine.
  auto limits = address_space_limits();
  for (size_t i = 0; i < limits.size(); i += 2) {
    rlim_t bytes = limits[i];
    SCOPED_TRACE(std::to_string(bytes >> 20) + " MiB");
    Limit limit{RLIMIT_AS, bytes};
    Ran up = limited({"up"}, limit);
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(up.out, "Started 1 task.\n");
    auto rec = record();
    ASSERT_TRUE(rec);
    EXPECT_TRUE(limited_state("one", "ready", limit)) << "the task never ran";
    Ran down = limited({"down"}, limit);
    EXPECT_EQ(down.status, 0) << down.err;
    ASSERT_TRUE(wait_gone(pid_t(rec->owner.pid))) << "the runner did not end";
  }
}

// Root is not held to a process limit; there the pool's own tests stand in with a refusing starter.
TEST_F(ThreadLimitTest, UnderAProcessLimitAScriptRunsWithoutThreadsAndUpFailsWithTheCause) {
  if (::geteuid() == 0) GTEST_SKIP() << "a process limit does not hold for root";
  // The user runs at least this process: every thread and child is refused.
  Limit limit{RLIMIT_NPROC, 1};
  std::ofstream(root() / "x.mjs") << "std.log(await std.fs.exists(\".\"));\n";
  Ran run = limited({"x.mjs"}, limit);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "true\n");

  write_config("tasks:\n  one:\n    cmd: [sleep, '1000']\n    autostart: true\n");
  Ran up = limited({"up"}, limit);
  EXPECT_EQ(up.status, 1);
  EXPECT_TRUE(up.err.starts_with("Error: ")) << up.err;
  EXPECT_NE(up.err.find("Resource temporarily unavailable (os error 11)"), std::string::npos) << up.err;
  EXPECT_FALSE(record());
}

}  // namespace
}  // namespace zurno::server::testing

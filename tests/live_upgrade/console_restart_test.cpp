// A console attached on a real terminal (a tmux pane) while its runner is restarted live: the
// session carries over, the keys still move the selection, and the client never exits.
#include <fstream>

#include "attach/attach_fixture.hpp"

namespace zurno::attach::testing {
namespace {

constexpr const char* kPane = "main";

class ConsoleRestartTest : public AttachTest {
 protected:
  // The pane shows `shown` in the focused task's screen and not `hidden`.
  bool shows(const std::string& shown, const std::string& hidden) {
    return wait_pane(kPane, [&](const std::string& text) {
             return text.find(shown) != std::string::npos && text.find(hidden) == std::string::npos;
           }).has_value();
  }
};

TEST_F(ConsoleRestartTest, AnAttachedConsoleKeepsWorkingAcrossRestarts) {
  std::ofstream(project() / "zurno.yaml") << "tasks:\n"
                                             "  alpha:\n"
                                             "    cmd: [sh, -c, 'echo alpha-screen-text; exec sleep 600']\n"
                                             "  beta:\n"
                                             "    cmd: [sh, -c, 'echo beta-screen-text; exec sleep 600']\n";
  ASSERT_EQ(zurno({"start", "alpha"}).status, 0);
  ASSERT_EQ(zurno({"start", "beta"}).status, 0);
  auto runner = runner_pid();
  ASSERT_TRUE(runner);
  shell(kPane, zurno_path());
  ASSERT_TRUE(wait_text(kPane, "Tasks"));
  ASSERT_TRUE(shows("alpha-screen-text", "beta-screen-text")) << capture(kPane);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Ran restarted = zurno({"runner", "restart"});
    ASSERT_EQ(restarted.status, 0) << restarted.err;
    EXPECT_EQ(restarted.out, "Runner restarted live (zurno 0.10.1).\n");
    EXPECT_EQ(runner_pid(), runner);
    // The next task and back: each key reaches the console, whose frame follows it.
    type(kPane, "j", false);
    EXPECT_TRUE(shows("beta-screen-text", "alpha-screen-text")) << capture(kPane);
    type(kPane, "k", false);
    EXPECT_TRUE(shows("alpha-screen-text", "beta-screen-text")) << capture(kPane);
    EXPECT_EQ(pane_format(kPane, "#{alternate_on}"), "1") << "the console left the terminal";
    EXPECT_FALSE(status_in(capture(kPane))) << "the console exited";
  }
}

}  // namespace
}  // namespace zurno::attach::testing

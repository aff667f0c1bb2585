/*
 * Checks that each CommandError kind gives the expected user message, that formatting it with fmt
 * prints that same message, and that debug_form names only the kind. Every registration error
 * shares the debug form Register, while its message comes from the wrapped RegisterError, so the
 * table covers each RegisterError constructor used here.
 */
#include "command_exec/command_error.hpp"

#include <gtest/gtest.h>

#include "kernel/target.hpp"
#include "kernel/task_path.hpp"

namespace zurno::command_exec {
namespace {

using kernel::parse_target;
using kernel::RegisterError;
using kernel::TaskKey;
using kernel::TaskPath;
using kernel::TaskSpaceId;

TEST(CommandError, MessagesAndDebugForms) {
  // deep sits directly under top in the default space; path_nested reports the deeper key first,
  // and default-space keys print without a space prefix.
  TaskKey deep{TaskSpaceId(), *TaskPath::parse("a/b")};
  TaskKey top{TaskSpaceId(), *TaskPath::parse("a")};
  // ops lives in a named space, so the path_taken message shows it as '@ops/web'.
  TaskKey ops{*TaskSpaceId::parse("ops"), *TaskPath::parse("web")};
  struct Case {
    CommandError error;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {CommandError::invalid_target("invalid target: bad tag '+'"), "invalid target: bad tag '+'", "InvalidTarget"},
      {CommandError::invalid_command("missing field `x`"), "missing field `x`", "InvalidCommand"},
      {CommandError::registration(RegisterError::id_taken()), "task id is already registered", "Register"},
      {CommandError::registration(RegisterError::reserved_space(TaskSpaceId::reserved())),
       "space '@zurno' is reserved", "Register"},
      {CommandError::registration(RegisterError::path_taken(ops)), "a task already exists at '@ops/web'", "Register"},
      {CommandError::registration(RegisterError::path_nested(deep, top)),
       "a task can't have tasks under it: 'a/b' is under 'a'", "Register"},
      {CommandError::registration(RegisterError::missing_dep(*parse_target("@*/+db")->into_local())),
       "dep '@*/+db' matches no task", "Register"},
      {CommandError::kernel_closed(), "kernel closed the reply channel", "KernelClosed"},
  };
  // Each case checks three views of one error: message(), the fmt formatter and debug_form().
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_EQ(c.error.debug_form(), c.debug);
  }
}

}  // namespace
}  // namespace zurno::command_exec

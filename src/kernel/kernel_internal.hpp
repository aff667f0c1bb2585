#pragma once
// Shared between the kernel's source files only.
#include "kernel/kernel.hpp"

namespace zurno::kernel {

inline constexpr const char* kKernelLog = "lib::kernel::kernel";

struct Kernel::Freeze {
  enum class Mode { Upgrade, Save, Finished };
  Mode mode = Mode::Save;
  rt::ReplySender<std::expected<FrozenTasks, std::string>> upgrade_reply;
  rt::ReplySender<StopReply> save_reply;  // the `down` that waits for the save's outcome
  std::vector<KernelEnvelope> deferred;
  std::unordered_set<TaskId> pending;
  std::unordered_map<TaskId, snapshot::TaskKind> frozen;
  uint64_t generation = 0;
  std::optional<TaskId> first_stopped;  // a task whose handler had ended when the freeze began
};

struct Kernel::OrderKey {
  bool positioned = false;
  const TaskSpaceId* space = nullptr;
  std::vector<uint64_t> positions;  // each component's rank among its siblings: compares as its place
  TaskId id;
  bool operator<(const OrderKey& o) const;
};

}  // namespace zurno::kernel

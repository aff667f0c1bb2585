#pragma once
// Shared between the kernel's source files only.
#include "kernel/kernel.hpp"

namespace zurno::kernel {

inline constexpr const char* kKernelLog = "lib::kernel::kernel";

// The kernel's time limits, one name per meaning: several are equal today, none because of another.
// How long a killed task has to report its exit before the kernel stops waiting for it.
inline constexpr rt::Duration kKillLimit = std::chrono::seconds(10);
// How long a save freeze waits for every task's record before the save is given up.
inline constexpr rt::Duration kSaveDeadline = std::chrono::seconds(10);
// The first back-off before a restart; each further failed attempt doubles it, up to the cap.
inline constexpr rt::Duration kBackoffFirst = std::chrono::milliseconds(100);
inline constexpr rt::Duration kBackoffCap = std::chrono::seconds(30);
// A task ready for longer than this before an exit nobody asked for starts its back-off over.
inline constexpr rt::Duration kStableRun = std::chrono::seconds(10);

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

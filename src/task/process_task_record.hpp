#pragma once
// A process task's run-time settings as snapshot records and back. Writing never fails; reading
// back interprets what the records keep as written (an http url is parsed again here, so a saved
// task whose url no longer parses fails its own restore, not the whole snapshot).
#include "error/error.hpp"
#include "process/process_spec.hpp"
#include "snapshot/process_record.hpp"
#include "snapshot/task_record.hpp"
#include "task/process_task_spec.hpp"

namespace zurno::task {

snapshot::ProcessSpec spec_record(const process::ProcessSpec& spec);
snapshot::LogSpec log_record(const LogSpec& log);
snapshot::ReadyProbe probe_record(const ReadyProbe& probe);
// Signal with its name, Keys as send_keys, Cmd as program.
snapshot::StopSignal stop_record(const StopMethod& stop);

// Environment pairs are collected by name; a name given twice keeps its last value.
process::ProcessSpec spec_from_record(const snapshot::ProcessSpec& record);
LogSpec log_from_record(const snapshot::LogSpec& record);
Result<ReadyProbe> probe_from_record(const snapshot::ReadyProbe& record);
// shutdown and kill are SIGTERM and SIGKILL to the group; cmd runs through /bin/sh -c.
Result<StopMethod> stop_from_record(const snapshot::StopSignal& record);

}  // namespace zurno::task

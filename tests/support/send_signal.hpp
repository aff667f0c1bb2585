#pragma once
// Signals from tests. A test whose setup failed holds 0 or -1 where a pid should be, which kill(2)
// reads as "this process group" or "every process we may signal": the signal would take the test
// runner and everything it started. Such a target fails the test and nothing is sent.
#include <sys/types.h>

namespace zurno::testing {

// kill(pid, sig) for one process, pid > 0; 0 or -1 with errno as kill(2).
int send_signal(pid_t pid, int sig);
// The same for every process of the group `pgid` (> 0).
int signal_group(pid_t pgid, int sig);

}  // namespace zurno::testing

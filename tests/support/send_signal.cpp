/*
 * Wraps kill(2) so that a target of zero or below is never sent anything. Such a target fails the
 * test and returns -1 with errno EINVAL.
 */
#include "support/send_signal.hpp"

#include <signal.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace zurno::testing {

namespace {

int checked_kill(pid_t id, bool group, int sig) {
  if (id <= 0) {
    ADD_FAILURE() << "refused to send signal " << sig << " to " << (group ? "group " : "pid ") << id;
    errno = EINVAL;
    return -1;
  }
  return ::kill(group ? -id : id, sig);
}

}  // namespace

int send_signal(pid_t pid, int sig) { return checked_kill(pid, false, sig); }

int signal_group(pid_t pgid, int sig) { return checked_kill(pgid, true, sig); }

}  // namespace zurno::testing

#pragma once
// posix_spawn's attribute and file actions, owned and destroyed on every path. The child starts
// with every signal at its default disposition and none blocked, whatever the spawning thread had:
// a program must not inherit the runner's handlers' absence or its blocked signals.
#include <signal.h>
#include <spawn.h>

namespace zurno::process {

struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;

  SpawnSetup() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    add_flags(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void add_flags(short flags) {
    short now = 0;
    ::posix_spawnattr_getflags(&attr, &now);
    ::posix_spawnattr_setflags(&attr, short(now | flags));
  }
};

}  // namespace zurno::process

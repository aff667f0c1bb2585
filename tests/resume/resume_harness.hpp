#pragma once
// A stand-in for a runner on its way out of a live upgrade. Run as the helper child
// `resume_harness <root> <flows> [<bad fd>]`, it takes the project's lock files, listens on the
// runner's socket, publishes a record naming itself, starts a pty child that prints "line 1" to
// "line 60" (one every 50 ms) and then types back what it reads ("got <text>"), and serves one
// connection per comma-separated flow, in the order clients connect:
//   half     the client's hello is read with whatever else it sent (a request cut in half), and
//            the runner's hello is encoded but not sent: carried as unread input and output;
//   upgrade  hello answered, then an `upgrade` request read and left pending;
//   attach   hello answered, then an `attach` request answered and recorded as a session.
// Once it has shown "line 5" on the task's screen it holds a close-on-exec decoy file open,
// writes the snapshot with its own pid (console 1, the counter task 2 running, next id 3) and
// execs `zurno runner resume`. With a bad fd, the snapshot also lists a connection on that
// descriptor, which is not open, so the resume must fail after taking the children over.
#include <string_view>

namespace zurno::resume::testing {

inline constexpr std::string_view kHarness = "resume_harness";
inline constexpr std::string_view kCounterTask = "counter";
inline constexpr std::string_view kDecoyFile = "decoy";
inline constexpr int kCounterLines = 60;
inline constexpr int kCounterRows = 200;

}  // namespace zurno::resume::testing

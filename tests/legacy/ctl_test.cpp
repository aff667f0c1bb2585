#include "legacy/ctl.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "legacy/app_event.hpp"

namespace zurno::legacy {
namespace {

TEST(SendCtlEvent, RefusesBeforeConnecting) {
  EXPECT_EQ(send_ctl_event("{c: quit}", std::nullopt).error().full(), "Server address is not defined.");
  // YAML that is no event fails with the event reader's message (after printing what it read).
  EXPECT_EQ(send_ctl_event("{x: 1}", "127.0.0.1:1").error().full(), "missing field `c`");
  EXPECT_FALSE(send_ctl_event("{c: [", "127.0.0.1:1"));
}

// The event travels as its YAML text, alone on its connection, which the client then closes.
TEST(SendCtlEvent, WritesTheEventAndCloses) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::string received;
  std::thread server([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received.append(buf, size_t(n));
    ::close(fd);
  });
  auto sent = send_ctl_event("c: add-proc\ncmd: make test\n", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  server.join();
  ::close(listener);
  ASSERT_TRUE(sent) << sent.error().full();
  auto event = AppEvent::from_yaml_text(received);
  ASSERT_TRUE(event) << received;
  EXPECT_EQ(event->kind, AppEvent::Kind::AddProc);
  EXPECT_EQ(event->cmd, "make test");
  EXPECT_EQ(received, event->serialize());

  // Nobody listening: the system's refusal.
  EXPECT_EQ(send_ctl_event("{c: quit}", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))).error().full(),
            Error::os(ECONNREFUSED).full());
}

}  // namespace
}  // namespace zurno::legacy

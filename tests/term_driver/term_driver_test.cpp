#include "term_driver/term_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "logging/logging.hpp"

namespace zurno::term_driver {
namespace {

using namespace std::chrono_literals;
using term::KeyCode;
using M = term::KeyModifiers;

constexpr std::string_view kSetup =
    "\x1b" "7" "\x1b[?1049h" "\x1b[2J"
    "\x1b[?1000h" "\x1b[?1002h" "\x1b[?1003h" "\x1b[?1015h" "\x1b[?1006h" "\x1b[?2004h"
    "\x1b[?u" "\x1b[c";
constexpr std::string_view kRestoreModes =
    "\x1b[?2004l" "\x1b[?1006l" "\x1b[?1015l" "\x1b[?1003l" "\x1b[?1002l" "\x1b[?1000l" "\x1b[?1049l"
    "\x1b[?25h" "\x1b" "8";

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// A pseudo-terminal whose slave plays the user's terminal; the test is the terminal emulator on
// the master side.
class TermDriverPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::tcgetattr(slave_, &original_), 0);
    ASSERT_TRUE(original_.c_lflag & ICANON) << "a fresh pty starts cooked";
  }
  void TearDown() override {
    driver_.reset();
    ::close(master_);
    ::close(slave_);
  }

  void create() {
    auto d = TermDriver::create(TtyFds{slave_, slave_});
    ASSERT_TRUE(d.has_value()) << d.error().full();
    driver_ = std::move(*d);
    EXPECT_EQ(read_bytes(kSetup.size()), kSetup);
  }

  // What the terminal received, once `n` bytes have arrived (or 5 s have passed).
  std::string read_bytes(size_t n) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  // The terminal answers or the user types.
  void answer(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  InputEvent next_event() {
    auto e = driver_->events().recv_blocking(5s);
    EXPECT_TRUE(e.has_value()) << "no event within 5 s";
    if (!e) return PrimaryDeviceAttributes{};
    EXPECT_TRUE(e->has_value()) << e->error().full();
    return e->has_value() ? **e : InputEvent{PrimaryDeviceAttributes{}};
  }

  // Feeds the next input event through the driver; returns what it passes on.
  std::optional<term::TermEvent> filter_next() {
    auto r = driver_->filter_event(next_event());
    EXPECT_TRUE(r.has_value()) << r.error().full();
    return r ? *r : std::nullopt;
  }

  void drop_and_expect_restore(std::string_view protocol_pop) {
    driver_.reset();
    std::string want = std::string(protocol_pop) + std::string(kRestoreModes);
    EXPECT_EQ(read_bytes(want.size()), want);
    termios now{};
    ASSERT_EQ(::tcgetattr(slave_, &now), 0);
    EXPECT_TRUE(same_settings(now, original_)) << "terminal settings are back as they were";
    EXPECT_TRUE(blocking(slave_));
  }

  int master_ = -1;
  int slave_ = -1;
  termios original_{};
  std::unique_ptr<TermDriver> driver_;
};

TEST_F(TermDriverPty, SetsUpRawModeAndRestoresEverything) {
  create();
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave_, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_TRUE(blocking(slave_));
  EXPECT_EQ(driver_->mode(), KeyboardMode::None);
  ASSERT_TRUE(driver_->timer_deadline().has_value());
  EXPECT_LE(*driver_->timer_deadline(), std::chrono::steady_clock::now() + kAnswerTimeLimit);
  drop_and_expect_restore("");
}

TEST_F(TermDriverPty, KittyFlagsAnswerSelectsKitty) {
  create();
  answer("\x1b[?0u");
  EXPECT_FALSE(filter_next().has_value());
  EXPECT_EQ(driver_->mode(), KeyboardMode::Kitty);
  EXPECT_EQ(read_bytes(6), "\x1b[>15u");

  // The later device-attributes answer changes nothing and writes nothing.
  answer("\x1b[?62;22c");
  EXPECT_FALSE(filter_next().has_value());
  EXPECT_EQ(driver_->mode(), KeyboardMode::Kitty);
  EXPECT_FALSE(driver_->timer_deadline().has_value());
  // Nor does a second flags answer push the flags again.
  answer("\x1b[?15u");
  EXPECT_FALSE(filter_next().has_value());
  EXPECT_TRUE(driver_->use_modify_other_keys().has_value());
  EXPECT_EQ(driver_->mode(), KeyboardMode::Kitty);
  drop_and_expect_restore("\x1b[<1u");
}

TEST_F(TermDriverPty, DeviceAttributesFirstSelectsModifyOtherKeys) {
  create();
  answer("\x1b[?62;22c");
  EXPECT_FALSE(filter_next().has_value());
  EXPECT_EQ(driver_->mode(), KeyboardMode::ModifyOtherKeys);
  EXPECT_FALSE(driver_->timer_deadline().has_value());
  EXPECT_EQ(read_bytes(7), "\x1b[>4;2m");
  drop_and_expect_restore("\x1b[>4;0m");
}

TEST_F(TermDriverPty, NoAnswerFallsBackAndALateFlagsAnswerStillSwitches) {
  create();
  // The answer timer fired with no answer.
  ASSERT_TRUE(driver_->use_modify_other_keys().has_value());
  EXPECT_EQ(driver_->mode(), KeyboardMode::ModifyOtherKeys);
  EXPECT_EQ(read_bytes(7), "\x1b[>4;2m");
  // Disarmed: a client that waits on the timer must not find it due again and again.
  EXPECT_FALSE(driver_->timer_deadline().has_value());
  ASSERT_TRUE(driver_->use_modify_other_keys().has_value());  // once only

  answer("\x1b[?1u");
  EXPECT_FALSE(filter_next().has_value());
  EXPECT_EQ(driver_->mode(), KeyboardMode::Kitty);
  EXPECT_EQ(read_bytes(6), "\x1b[>15u");
  // modifyOtherKeys was turned on once, so it is turned off at exit as well.
  drop_and_expect_restore("\x1b[<1u\x1b[>4;0m");
}

TEST_F(TermDriverPty, PassesUserInputAndConsumesAnswers) {
  create();
  answer("\x1b[1;5A");
  auto e = filter_next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::get<Key>(*e), (Key{KeyCode::Up, M::CONTROL}));

  answer("\x1b[5;10R");  // a cursor position report is dropped
  EXPECT_FALSE(filter_next().has_value());

  answer("\x1b[<0;3;4M\x1b[200~hi\x1b[201~\x1b[I\x1b[O");
  e = filter_next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::get<term::MouseEvent>(*e),
            (term::MouseEvent{{term::MouseEventKind::Down, term::MouseButton::Left}, 2, 3, {}}));
  e = filter_next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::get<term::Paste>(*e).text, "hi");
  e = filter_next();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(std::holds_alternative<term::FocusGained>(*e));
  e = filter_next();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(std::holds_alternative<term::FocusLost>(*e));
  EXPECT_EQ(driver_->mode(), KeyboardMode::None);
  drop_and_expect_restore("");
}

TEST_F(TermDriverPty, RestoresWhenAnErrorUnwindsPastIt) {
  try {
    create();
    answer("\x1b[?62;22c");
    EXPECT_FALSE(filter_next().has_value());
    EXPECT_EQ(read_bytes(7), "\x1b[>4;2m");
    throw std::runtime_error("attach failed");
  } catch (const std::runtime_error&) {
    // Only the fixture's handle still holds the driver; the error path drops it like any other.
  }
  drop_and_expect_restore("\x1b[>4;0m");
}

TEST_F(TermDriverPty, SetUpFailingHalfwayUndoesWhatItDid) {
  // Output that cannot be written: the read end of a pipe.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  auto d = TermDriver::create(TtyFds{slave_, pipe_fds[0]});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "writing to the terminal");
  termios now{};
  ASSERT_EQ(::tcgetattr(slave_, &now), 0);
  EXPECT_TRUE(same_settings(now, original_));
  EXPECT_TRUE(blocking(slave_));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(TermDriverPty, RefusesInputThatIsNotATerminal) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  auto d = TermDriver::create(TtyFds{pipe_fds[0], slave_});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "Stdin is not a tty.");
  // Nothing was written to the terminal.
  pollfd p{master_, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(TermDriverPty, TheInputThreadEndsWhenTheTerminalGoesAway) {
  create();
  logging::Capture log(logging::Level::Debug);
  ::close(master_);
  master_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // keeps TearDown's close harmless
  // The hang-up ends the input with an error or at end of input; either way the channel closes.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !driver_->events().is_closed() && std::chrono::steady_clock::now() < deadline;)
    driver_->events().recv_blocking(100ms);
  EXPECT_TRUE(driver_->events().is_closed());
  driver_.reset();  // restoring a terminal that went away is logged, not fatal
  const std::string eio = Error::os(EIO).message();
  EXPECT_TRUE(log.contains("DEBUG [lib::error] Error: writing to the terminal: " + eio));
  EXPECT_TRUE(log.contains("DEBUG [lib::error] Error: restoring the terminal settings: " + eio));
}

TEST_F(TermDriverPty, AFailedRestoreWriteIsLoggedAndTheRestStillHappens) {
  // Control sequences go to a second terminal, which goes away while the driver runs.
  int out_master = -1, out_slave = -1;
  ASSERT_EQ(::openpty(&out_master, &out_slave, nullptr, nullptr, nullptr), 0);
  auto d = TermDriver::create(TtyFds{slave_, out_slave});
  ASSERT_TRUE(d.has_value()) << d.error().full();
  driver_ = std::move(*d);
  ::close(out_master);

  logging::Capture log(logging::Level::Debug);
  driver_.reset();
  EXPECT_TRUE(log.contains("DEBUG [lib::error] Error: writing to the terminal: " + Error::os(EIO).message()));
  // The input thread was still woken and joined, and the settings applied again.
  termios now{};
  ASSERT_EQ(::tcgetattr(slave_, &now), 0);
  EXPECT_TRUE(same_settings(now, original_));
  EXPECT_EQ(log.lines().size(), 1u) << "only the write failed";
  ::close(out_slave);
}

TEST(TermDriverSequences, ModifyOtherKeysLevels) {
  std::string out;
  write_modify_other_keys(out, 2);
  write_modify_other_keys(out, 0);
  EXPECT_EQ(out, "\x1b[>4;2m\x1b[>4;0m");
}

}  // namespace
}  // namespace zurno::term_driver

/*
 * Tests the kernel commands in two ways. kernel_status_text and downloaders are called directly,
 * while the KernelCommandsTest fixture runs the built binary through run_zurno in a temporary
 * environment with a project that has a config file. Its tests rewrite that config, the
 * default-kernel file and the install record under the data directory, and place fake curl or wget
 * scripts in a private PATH. They then compare stdout, stderr and the exit status. SetUp saves
 * PATH and clears ZURNO_INSTALL_URL, and TearDown restores PATH and clears the URL again, so every
 * test starts from the same environment.
 */
#include "client/kernel_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/run_zurno.hpp"
#include "support/temp_env.hpp"

namespace zurno::cli {
namespace {

namespace fs = std::filesystem;
using testing::run_zurno;

// A KernelStatus holds the selection result, the active kernel, the registered default and an
// optional note, in that order. The text shows not running and not registered for absent values
// and adds the note as a last line. The JSON sorts its keys. A failed selection prints its context
// and then its cause, and in JSON it sets selected to null and moves that text to selection_error.
TEST(KernelStatusOutput, TextAndJsonForEachSelection) {
  const Result<fs::path> broken = std::unexpected(Error("no such file").context("invalid zurno binary `x`"));
  struct Case {
    const char* name;
    KernelStatus status;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"nothing running, nothing registered",
       {fs::path("/opt/zurno"), std::nullopt, std::nullopt, std::nullopt},
       "Selected: /opt/zurno\nActive:   not running\nDefault:  not registered\n",
       R"({"active":null,"default":null,"restart_required":false,"selected":"/opt/zurno","selection_error":null})"},
      {"running another kernel",
       {fs::path("/opt/new"), fs::path("/opt/old"), fs::path("/opt/new"), "Selected kernel is /opt/new; switch."},
       "Selected: /opt/new\nActive:   /opt/old\nDefault:  /opt/new\nSelected kernel is /opt/new; switch.\n",
       R"({"active":"/opt/old","default":"/opt/new","restart_required":true,"selected":"/opt/new","selection_error":null})"},
      {"selection failed",
       {broken, fs::path("/opt/old"), std::nullopt, std::nullopt},
       "Selected: error (invalid zurno binary `x`: no such file)\nActive:   /opt/old\nDefault:  not registered\n",
       R"({"active":"/opt/old","default":null,"restart_required":false,"selected":null,"selection_error":"invalid zurno binary `x`: no such file"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kernel_status_text(c.status, false), c.text);
    EXPECT_EQ(kernel_status_text(c.status, true), c.json + "\n");
  }
}

// There are two downloaders, curl first and then wget, each with flags that write the download to
// stdout. Strict mode appends the options that limit each one to HTTPS.
TEST(KernelDownloaders, CurlFirstAndHttpsOnlyForTheDefaultAddress) {
  auto plain = downloaders(false);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].program, "curl");
  EXPECT_EQ(plain[0].args, (std::vector<std::string>{"-fsSL"}));
  EXPECT_EQ(plain[1].program, "wget");
  EXPECT_EQ(plain[1].args, (std::vector<std::string>{"-qO-"}));
  auto strict = downloaders(true);
  EXPECT_EQ(strict[0].args, (std::vector<std::string>{"-fsSL", "--proto", "=https"}));
  EXPECT_EQ(strict[1].args, (std::vector<std::string>{"-qO-", "--https-only"}));
}

// Black-box: the built zurno in a temporary home. PATH is replaced per test so that which
// downloaders exist is the test's choice; it is restored afterwards.
class KernelCommandsTest : public ::testing::Test {
 protected:
  // Saves PATH for TearDown, clears any inherited install URL, and creates the project with an
  // empty task map so the binary finds a config to load.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::unsetenv("ZURNO_INSTALL_URL");
    project_ = env_.root() / "project";
    fs::create_directories(project_);
    write(project_ / "zurno.yaml", "tasks: {}\n");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("ZURNO_INSTALL_URL");
  }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Writes the file and gives only the owner read, write and execute, so it can stand in for a
  // kernel or a downloader.
  static fs::path executable(const fs::path& path, const std::string& text) {
    write(path, text);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // XDG_DATA_HOME is read each time this is called, so the path follows the variable as TempEnv
  // set it.
  fs::path data_dir() const { return fs::path(std::getenv("XDG_DATA_HOME")) / "zurno"; }
  fs::path default_file() const { return data_dir() / "default-kernel"; }

  // A directory of programs that stands as the whole PATH: `sh` and the tools the fake
  // downloaders use, plus whatever the test adds.
  fs::path bin() {
    // The directory is filled only on the first call, by linking sh, cat and printf from /usr/bin
    // or /bin, whichever exists first. Every call resets PATH to this directory alone, so only
    // these tools and the fakes a test adds can be found.
    fs::path dir = env_.root() / "bin";
    if (!fs::exists(dir)) {
      fs::create_directories(dir);
      for (const char* tool : {"sh", "cat", "printf"}) {
        for (const char* where : {"/usr/bin/", "/bin/"}) {
          fs::path real = fs::path(where) / tool;
          if (fs::exists(real) && !fs::exists(dir / tool)) fs::create_symlink(real, dir / tool);
        }
      }
    }
    ::setenv("PATH", dir.c_str(), 1);
    return dir;
  }
  // The install record names the built zurno, so `update` accepts it.
  void record_install() { write(data_dir() / "install", fs::canonical(ZURNO_BINARY).string() + "\n"); }

  // env_ is constructed before SetUp runs, so its root and data home are ready there.
  testing::TempEnv env_;
  fs::path project_;
  std::string old_path_;
};

// With no runner, pin or default, the selection falls back to this binary's canonical path. The
// find(...) == 0 check shows the JSON starts with its null keys in sorted order.
TEST_F(KernelCommandsTest, StatusWithoutARunner) {
  auto ran = run_zurno({"kernel", "status"}, project_);
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::string own = fs::canonical(ZURNO_BINARY).string();
  EXPECT_EQ(ran.out, "Selected: " + own + "\nActive:   not running\nDefault:  not registered\n");

  auto json = run_zurno({"--json", "kernel", "status"}, project_);
  ASSERT_EQ(json.status, 0) << json.err;
  auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(json.out.find("{\"active\":null,\"default\":null,\"restart_required\":false,\"selected\":"), 0u);
  EXPECT_EQ(j["selected"], own);
  EXPECT_TRUE(j["selection_error"].is_null());
}

TEST_F(KernelCommandsTest, StatusWithPinsAndRegisteredDefaults) {
  // A path pin selects that executable.
  fs::path pinned = executable(project_ / "bin" / "zurno", "#!/bin/sh\n");
  write(project_ / "zurno.yaml", "kernel: {path: bin/zurno}\n");
  auto ran = run_zurno({"kernel", "status"}, project_);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("Selected: " + fs::canonical(pinned).string() + "\n"), std::string::npos) << ran.out;

  // A pin that cannot be resolved: the error line, the other lines, still success.
  write(project_ / "zurno.yaml", "kernel: {path: bin/missing}\n");
  // rfind(prefix, 0) == 0 is a starts-with check: the selection error comes first, and the status
  // is still 0.
  ran = run_zurno({"kernel", "status"}, project_);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out.rfind("Selected: error (", 0), 0u) << ran.out;
  EXPECT_NE(ran.out.find("Active:   not running\nDefault:  not registered\n"), std::string::npos) << ran.out;
  auto json = run_zurno({"--json", "kernel", "status"}, project_);
  ASSERT_EQ(json.status, 0) << json.err;
  auto j = nlohmann::json::parse(json.out);
  EXPECT_TRUE(j["selected"].is_null());
  EXPECT_TRUE(j["selection_error"].is_string());

  // A registered default serves the project without a pin; one that is gone is still shown.
  write(project_ / "zurno.yaml", "tasks: {}\n");
  fs::path registered = executable(env_.root() / "opt" / "zurno-2", "#!/bin/sh\n");
  write(default_file(), registered.string() + "\n");
  ran = run_zurno({"kernel", "status"}, project_);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Selected: " + registered.string() + "\nActive:   not running\nDefault:  " +
                         registered.string() + "\n");
  // After the registered file is deleted, status still prints its path as the default and exits 0.
  fs::remove(registered);
  ran = run_zurno({"kernel", "status"}, project_);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("Default:  " + registered.string() + "\n"), std::string::npos) << ran.out;
}

TEST_F(KernelCommandsTest, StatusWithAnNpmPin) {
  // The npm pin needs node on PATH. The test lays out node_modules with the main package and a
  // scoped package that holds bin/zurno, and the selection must be that script's canonical path.
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "no node on PATH";
  write(project_ / "zurno.yaml", "kernel: npm\n");
  write(project_ / "node_modules/zurno/package.json", R"({"name": "zurno", "version": "0.10.1"})");
  fs::path pkg = project_ / "node_modules/@zurno/zurno-linux-x64";
  write(pkg / "package.json", R"({"name": "@zurno/zurno-linux-x64", "version": "0.10.1"})");
  fs::path exe = executable(pkg / "bin/zurno", "#!/bin/sh\n");
  auto ran = run_zurno({"--json", "kernel", "status"}, project_);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(nlohmann::json::parse(ran.out)["selected"], fs::canonical(exe).string());
}

TEST_F(KernelCommandsTest, StatusOfARunningRunner) {
  auto started = run_zurno({"runner", "start"}, project_);
  // The runner is stopped whatever the checks below find.
  struct Stop {
    // Stop holds project_ by reference, which outlives it as a fixture member. It is declared
    // right after the start, so the stop command runs even when an ASSERT below returns early.
    const fs::path& dir;
    ~Stop() { run_zurno({"runner", "stop"}, dir); }
  } stop{project_};
  ASSERT_EQ(started.status, 0) << started.err;
  std::string own = fs::canonical(ZURNO_BINARY).string();
  auto ran = run_zurno({"kernel", "status"}, project_);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Selected: " + own + "\nActive:   " + own + "\nDefault:  not registered\n");

  // Selecting another kernel than the one running asks for a restart.
  fs::path other = executable(env_.root() / "opt" / "zurno-next", "#!/bin/sh\n");
  write(default_file(), other.string() + "\n");
  auto json = run_zurno({"--json", "kernel", "status"}, project_);
  ASSERT_EQ(json.status, 0) << json.err;
  auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["active"], own);
  EXPECT_EQ(j["selected"], other.string());
  EXPECT_EQ(j["restart_required"], true);
}

// set-default writes the canonical path followed by a newline and leaves the file at mode 0600. A
// missing path and a file that is not executable both fail with status 1 and an Error: line naming
// the path.
TEST_F(KernelCommandsTest, SetAndClearTheDefault) {
  // Refusals leave the earlier registration in place.
  fs::path good = executable(env_.root() / "opt" / "zurno", "#!/bin/sh\n");
  auto ran = run_zurno({"kernel", "set-default", good.string()}, project_);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Default zurno kernel: " + good.string() + "\n");
  EXPECT_EQ(read(default_file()), good.string() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(default_file().c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, leaving out the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::path plain = env_.root() / "opt" / "plain";
  write(plain, "x");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  for (const fs::path& bad : {env_.root() / "opt" / "missing", plain}) {
    ran = run_zurno({"kernel", "set-default", bad.string()}, project_);
    EXPECT_EQ(ran.status, 1) << bad;
    EXPECT_EQ(ran.err.rfind("Error: ", 0), 0u) << ran.err;
    EXPECT_NE(ran.err.find(bad.string()), std::string::npos) << ran.err;
    EXPECT_EQ(read(default_file()), good.string() + "\n");
  }

  // A relative path is taken from the current directory and registered canonical.
  ran = run_zurno({"kernel", "set-default", "../opt/./zurno"}, project_);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(read(default_file()), good.string() + "\n");

  // No path: this executable.
  ran = run_zurno({"kernel", "set-default"}, project_);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(read(default_file()), fs::canonical(ZURNO_BINARY).string() + "\n");

  // Clearing twice checks that the second call, with no file left, still succeeds and prints the
  // same message.
  for (int i = 0; i < 2; ++i) {
    ran = run_zurno({"kernel", "clear-default"}, project_);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "Default zurno kernel cleared.\n");
    EXPECT_FALSE(fs::exists(default_file()));
  }
}

TEST_F(KernelCommandsTest, MissingVerb) {
  auto ran = run_zurno({"kernel"}, project_);
  // The missing verb is reported with status 1 and an Error: line, not as a usage error with
  // status 2.
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "Error: expected `status`, `set-default`, or `clear-default` after `zurno kernel`\n");
}

// The fake curl writes the marker only if it runs. update must refuse first, both with no install
// record and with one naming another path.
TEST_F(KernelCommandsTest, UpdateRefusesAnInstallItDidNotMake) {
  fs::path marker = env_.root() / "downloaded";
  executable(bin() / "curl", "#!/bin/sh\nprintf x > '" + marker.string() + "'\n");
  for (bool with_other_record : {false, true}) {
    if (with_other_record) write(data_dir() / "install", "/opt/elsewhere/zurno\n");
    auto ran = run_zurno({"update"}, project_);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, fmt::format("Error: this zurno was not installed by the install script ({}); update it the "
                                   "way you installed it, then run `zurno runner upgrade --all`\n",
                                   kProductSite));
    EXPECT_FALSE(fs::exists(marker)) << "a downloader ran";
  }
}

TEST_F(KernelCommandsTest, UpdateDownloadsRunsTheInstallerThenUpgradesTheRunners) {
  record_install();
  fs::path script = env_.root() / "install.sh";
  fs::path seen = env_.root() / "installer-saw";
  write(script, "printf '%s %s' \"$ZURNO_VERSION\" \"$ZURNO_INSTALL_DIR\" > '" + seen.string() +
                    "'\nprintf 'INSTALLER SAYS HI\\n'\n");
  // The fake curl fetches a file:// address and records its arguments.
  fs::path args = env_.root() / "curl-args";
  executable(bin() / "curl", "#!/bin/sh\nprintf '%s ' \"$@\" > '" + args.string() +
                                 "'\nfor a; do u=$a; done\ncat \"${u#file://}\"\n");
  std::string url = "file://" + script.string();
  ::setenv("ZURNO_INSTALL_URL", url.c_str(), 1);

  // What `runner upgrade --all` ends with on its own, in the same home: update hands that on.
  bin();
  auto upgrade = run_zurno({"runner", "upgrade", "--all"}, project_);
  auto upgrade_json = run_zurno({"--json", "runner", "upgrade", "--all"}, project_);

  // The version argument reaches the installer as ZURNO_VERSION, and the install directory is the
  // directory of the running binary.
  auto ran = run_zurno({"update", "1.2.3"}, project_);
  EXPECT_EQ(ran.status, upgrade.status) << ran.err;
  EXPECT_EQ(read(args), "-fsSL " + url + " ");
  EXPECT_EQ(read(seen), "1.2.3 " + fs::canonical(ZURNO_BINARY).parent_path().string());
  EXPECT_NE(ran.out.find("INSTALLER SAYS HI\n"), std::string::npos) << ran.out;
  // 18 is the length of INSTALLER SAYS HI plus its newline, so everything after that line must be
  // exactly the upgrade output.
  EXPECT_EQ(ran.out.substr(ran.out.find("INSTALLER SAYS HI\n") + 18), upgrade.out);
  // A failing last step is not reported again by update itself.
  EXPECT_EQ(ran.err, upgrade.err);

  // Without a release: latest. With --json the installer's output goes to standard error and
  // standard output carries only the upgrade's JSON.
  ran = run_zurno({"--json", "update"}, project_);
  EXPECT_EQ(ran.status, upgrade_json.status) << ran.err;
  // Without a version argument, the installer sees latest.
  EXPECT_EQ(read(seen).rfind("latest ", 0), 0u);
  EXPECT_EQ(ran.out, upgrade_json.out);
  EXPECT_NE(ran.err.find("INSTALLER SAYS HI\n"), std::string::npos) << ran.err;
}

TEST_F(KernelCommandsTest, UpdateDownloaderChoiceAndFailures) {
  record_install();
  fs::path script = env_.root() / "install.sh";
  write(script, "exit 0\n");
  std::string url = "file://" + script.string();
  ::setenv("ZURNO_INSTALL_URL", url.c_str(), 1);
  fs::path dir = bin();
  fs::path wget_args = env_.root() / "wget-args";
  fs::path wget_script = dir / "wget";

  // No downloader at all.
  auto ran = run_zurno({"update"}, project_);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "Error: curl or wget is needed to download " + url + "\n");

  // wget alone is used with -qO-; an installer that fails is reported.
  executable(wget_script, "#!/bin/sh\nprintf '%s ' \"$@\" > '" + wget_args.string() + "'\nprintf 'exit 3\\n'\n");
  ran = run_zurno({"update"}, project_);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(read(wget_args), "-qO- " + url + " ");
  EXPECT_EQ(ran.err, "Error: the installer failed; zurno was not updated\n");

  // curl that fails: "could not download", and wget is not tried after it.
  fs::remove(wget_args);
  // wget_args was removed first, so its absence afterwards shows that wget is not tried after curl
  // exits with an error.
  executable(dir / "curl", "#!/bin/sh\nexit 22\n");
  ran = run_zurno({"update"}, project_);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "Error: could not download " + url + "\n");
  EXPECT_FALSE(fs::exists(wget_args));

  // An empty download is no script either.
  executable(dir / "curl", "#!/bin/sh\nexit 0\n");
  ran = run_zurno({"update"}, project_);
  EXPECT_EQ(ran.err, "Error: could not download " + url + "\n");

  // The default address is fetched over HTTPS only.
  ::unsetenv("ZURNO_INSTALL_URL");
  fs::path curl_args = env_.root() / "curl-args";
  executable(dir / "curl", "#!/bin/sh\nprintf '%s ' \"$@\" > '" + curl_args.string() + "'\nexit 6\n");
  ran = run_zurno({"update"}, project_);
  // Without ZURNO_INSTALL_URL the address is kProductSite followed by kInstallPath, and curl
  // receives --proto =https before it.
  std::string address = fmt::format("{}{}", kProductSite, kInstallPath);
  EXPECT_EQ(read(curl_args), "-fsSL --proto =https " + address + " ");
  EXPECT_EQ(ran.err, "Error: could not download " + address + "\n");
}

}  // namespace
}  // namespace zurno::cli

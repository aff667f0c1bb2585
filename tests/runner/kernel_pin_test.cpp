#include <sys/utsname.h>

#include <cstdlib>

#include "runner/kernel_pin.hpp"
#include "runner/runner_fixture.hpp"

namespace zurno::runner::testing {
namespace {

class KernelPinTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // An unset PATH is saved as an empty string, so TearDown then sets PATH to empty rather than
    // unsetting it.
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    RunnerTest::TearDown();
  }

  // The expected fallback kernel; canonical follows the /proc/self/exe link to the real file, as
  // resolve_kernel's result is compared by path.
  fs::path self() { return fs::canonical("/proc/self/exe"); }
  // Owner read, write and execute replace any other bits, which is enough for
  // validate_kernel_binary to accept the file; the default text is a bare shebang.
  fs::path executable(const fs::path& path, const std::string& text = "#!/bin/sh\n") {
    write_file(path, text);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Where the default-kernel registration is read, under the XDG_DATA_HOME the fixture provides.
  fs::path data_dir() { return fs::path(std::getenv("XDG_DATA_HOME")) / "zurno"; }

  std::string old_path_;
};

TEST_F(KernelPinTest, PinsSelectTheKernel) {
  fs::path root = make_dir("p");
  EXPECT_EQ(resolve_kernel(root).value(), self());  // no project file, nothing registered

  write_file(root / "zurno.yaml", "tasks: {}\n");
  EXPECT_EQ(resolve_kernel(root).value(), self());  // no kernel key

  // The pin is relative and is expected to resolve against the project root, not the working
  // directory.
  fs::path pinned = executable(root / "bin" / "zurno");
  write_file(root / "zurno.yaml", "kernel:\n  path: bin/zurno\n");
  EXPECT_EQ(resolve_kernel(root).value(), pinned);

  // Only the kernel key is expanded: a script directive elsewhere does not stop the resolution.
  write_file(root / "zurno.yaml", "kernel: {path: <CONFIG_DIR>/bin/zurno}\ntasks: {$js: 'x'}\n");
  EXPECT_EQ(resolve_kernel(root).value(), pinned);

  // A registered default kernel serves projects without a pin.
  fs::path registered = executable(make_dir("opt") / "zurno-2");
  // The surrounding spaces and newline are expected to be trimmed when the registration is read.
  write_file(data_dir() / "default-kernel", "  " + registered.string() + "\n");
  write_file(root / "zurno.yaml", "tasks: {}\n");
  EXPECT_EQ(resolve_kernel(root).value(), registered);
  EXPECT_EQ(read_default_kernel().value(), registered);

  // A registered kernel that is gone: a warning, then the running executable.
  fs::remove(registered);
  ::testing::internal::CaptureStderr();
  auto fallback = resolve_kernel(root);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fallback.value(), self());
  EXPECT_EQ(err, fmt::format("zurno: registered default kernel does not exist: {}; using this binary\n",
                             registered.string()));
}

TEST_F(KernelPinTest, BadPinsAndKernels) {
  fs::path root = make_dir("p");
  fs::path file = root / "zurno.yaml";
  fs::path not_exec = root / "bin" / "plain";
  write_file(not_exec, "x");
  fs::permissions(not_exec, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    std::string yaml;  // empty: zurno.yaml is a directory
    std::string message;
  };
  const Case cases[] = {
      {"unknown kernel word", "kernel: latest\n",
       "unknown kernel 'latest'; expected 'npm' or {path: ...} at <config>.kernel"},
      {"neither string nor mapping", "kernel: 5\n", "expected object at <config>.kernel"},
      {"another key in the mapping", "kernel: {path: x, version: 2}\n", "unknown field 'version' at <config>.kernel"},
      {"path missing", "kernel: {}\n", "missing required field 'path' at <config>.kernel"},
      {"script directive", "kernel: {$js: '\"npm\"'}\n", "$js directive found but no JS evaluator is configured"},
      {"not a mapping", "- a\n- b\n", "config root must be an object"},
      {"not YAML", "kernel: [\n", fmt::format("failed to parse {}", file.string())},
      {"missing kernel", "kernel: {path: nowhere}\n", fmt::format("zurno binary does not exist: {}", (root / "nowhere").string())},
      {"not executable", "kernel: {path: bin/plain}\n", fmt::format("zurno binary is not executable: {}", not_exec.string())},
      {"unreadable project file", "", fmt::format("failed to load {}: Is a directory (os error 21)", file.string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears either a plain file or the directory left by the previous case.
    fs::remove_all(file);
    if (c.yaml.empty())
      fs::create_directory(file);
    else
      write_file(file, c.yaml);
    auto r = resolve_kernel(root);
    // `*r` is only streamed when the assertion fails, that is, when a path was unexpectedly
    // resolved.
    ASSERT_FALSE(r) << *r;
    // The parser's own detail follows the prefix after ": ", so only the prefix is fixed.
    if (std::string_view(c.name) == "not YAML")
      EXPECT_TRUE(r.error().full().starts_with(c.message + ": ")) << r.error().full();
    else
      EXPECT_EQ(r.error().full(), c.message);
  }
}

TEST_F(KernelPinTest, ValidateKernelBinary) {
  fs::path dir = make_dir("k");
  fs::path exe = executable(dir / "zurno");
  fs::create_symlink(exe, dir / "link");
  // A symlink is reported as its target, not as the link path.
  EXPECT_EQ(validate_kernel_binary(dir / "link").value(), exe);
  // Only group execute is set here, yet the binary is accepted.
  fs::permissions(exe, fs::perms::owner_read | fs::perms::group_exec);  // one execute bit is enough
  EXPECT_EQ(validate_kernel_binary(exe).value(), exe);
  fs::permissions(exe, fs::perms::owner_read);
  EXPECT_EQ(validate_kernel_binary(exe).error().full(), fmt::format("zurno binary is not executable: {}", exe.string()));
  // A relative path that does not exist is reported as given, not made absolute.
  EXPECT_EQ(validate_kernel_binary("rel/none").error().full(), "zurno binary does not exist: rel/none");
  // Byte 0xff cannot occur in UTF-8, so this name fails the UTF-8 check even though the file
  // exists and is executable.
  fs::path bad = dir / "bad\xff";
  executable(bad);
  EXPECT_EQ(validate_kernel_binary(bad).error().full(), fmt::format("zurno binary path is not valid UTF-8: {}", bad.string()));
}

TEST_F(KernelPinTest, NpmPinRunsTheResolverUnderNode) {
  fs::path root = make_dir("web");
  write_file(root / "zurno.yaml", "kernel: npm\n");

  // Not installed: Node's own error between the two lines.
  auto missing = resolve_kernel(root);
  ASSERT_FALSE(missing);
  const std::string head = "kernel is pinned to npm, but the project's native zurno package could not be resolved\n";
  const std::string tail = "\nRun the project's package-manager install command.";
  EXPECT_TRUE(missing.error().full().starts_with(head)) << missing.error().full();
  EXPECT_TRUE(missing.error().full().ends_with(tail)) << missing.error().full();
  // Node's own resolution error sits between the fixed head and tail.
  EXPECT_NE(missing.error().full().find("Cannot find module 'zurno/package.json'"), std::string::npos);

  utsname u{};
  ::uname(&u);
  // The native package name carries linux-x64, so this check only runs on x86_64 hosts.
  if (std::string_view(u.machine) == "x86_64") {
    write_file(root / "node_modules/zurno/package.json", R"({"name": "zurno", "version": "0.10.1"})");
    fs::path pkg = root / "node_modules/@zurno/zurno-linux-x64";
    write_file(pkg / "package.json", R"({"name": "@zurno/zurno-linux-x64", "version": "0.10.1"})");
    fs::path exe = executable(pkg / "bin/zurno");
    EXPECT_EQ(resolve_kernel(root).value(), exe);
  }

  // A stand-in `node` shows the arguments: the Plug'n'Play loader first, then the program and root.
  fs::path fake_bin = make_dir("fakebin");
  fs::path target = executable(make_dir("pnp") / "zurno");
  executable(fake_bin / "node", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\nprintf '%s' '{}'\n",
                                            (tmp() / "node-args").string(), target.string()));
  // An existing .pnp.cjs in the root makes the resolver load it with --require before --eval.
  write_file(root / ".pnp.cjs", "");
  ::setenv("PATH", fake_bin.c_str(), 1);
  EXPECT_EQ(resolve_kernel(root).value(), target);
  std::string args = read_file(tmp() / "node-args");
  EXPECT_TRUE(args.starts_with(fmt::format("--require\n{}\n--eval\n", (root / ".pnp.cjs").string()))) << args;
  EXPECT_TRUE(args.ends_with("\n" + root.string() + "\n")) << args;

  // Output that is not UTF-8.
  executable(fake_bin / "node", "#!/bin/sh\nprintf '\\377'\n");
  EXPECT_EQ(resolve_kernel(root).error().message(), "npm returned a non-UTF-8 zurno binary path");

  ::setenv("PATH", make_dir("empty").c_str(), 1);
  EXPECT_EQ(resolve_kernel(root).error().full(),
            "kernel is pinned to npm, but Node.js could not be started: No such file or directory (os error 2)");
}

TEST_F(KernelPinTest, DataDirectoryNeedsAnAbsoluteVariableOrHome) {
  std::string data = std::getenv("XDG_DATA_HOME");
  std::string home = std::getenv("HOME");
  EXPECT_EQ(default_kernel_file().value(), fs::path(data) / "zurno/default-kernel");
  ::setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(user_data_dir().value(), fs::path(home) / ".local/share/zurno");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(user_data_dir().value(), fs::path(home) / ".local/share/zurno");
  ::unsetenv("HOME");
  // With the variable relative and HOME unset, there is no data directory, and read_default_kernel
  // reports the same error.
  EXPECT_EQ(user_data_dir().error().full(), "could not determine the user data directory");
  EXPECT_EQ(read_default_kernel().error().full(), "could not determine the user data directory");
  ::setenv("HOME", home.c_str(), 1);
  // XDG_DATA_HOME is still relative, so the lookup uses HOME's data directory, where nothing is
  // registered, giving nullopt rather than an error.
  EXPECT_EQ(read_default_kernel().value(), std::nullopt);
}

}  // namespace
}  // namespace zurno::runner::testing

/*
 * Builds a runner's configuration: defaults and the user config first, then the project file and,
 * recursively, every fragment its `load` entries name through globs. `load_config_file`
 * canonicalizes each file, refuses one outside the root, a cycle found through the shared
 * `LoadProgress` stack, or a run past `kMaxConfigFiles`, then parses the file's sections and tasks
 * before descending into its fragments, so a file's own tasks come before its fragments' tasks.
 * Mount paths accumulate through `join_mount_path` as fragments nest. Once the whole tree is read,
 * `load_config` checks the rules that need every task path at once.
 */
#include "config/config.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/load_glob.hpp"
#include "config/user_dir.hpp"
#include "kernel/task_path.hpp"

namespace zurno::config {

namespace fs = std::filesystem;

namespace {

// The only top-level keys `check_keys` lets through in a project file; `tui` and `keymap` pass
// here but are ignored with a warning.
constexpr std::array<std::string_view, 9> kProjectKeys = {"kernel", "load", "log", "defaults", "on_init",
                                                          "on_idle", "tasks", "tui", "keymap"};
// A fragment may only pull in more fragments and declare tasks.
constexpr std::array<std::string_view, 2> kFragmentKeys = {"load", "tasks"};
constexpr std::array<std::string_view, 2> kLoadItemKeys = {"file", "at"};
constexpr std::array<std::string_view, 2> kLogKeys = {"level", "file"};

}  // namespace

// `realpath` resolves links, `.` and `..`, and needs a caller buffer of `PATH_MAX` bytes; `errno`
// is read straight after its failure.
Result<fs::path> canonical_path(const fs::path& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::unexpected(Error::os(errno));
  return fs::path(buf);
}

// The whole file; a directory, FIFO or device is refused rather than read (a FIFO would block).
Result<std::string> read_regular_file(const fs::path& path) {
  // With `O_NONBLOCK`, opening a FIFO that has no writer returns at once, so the `S_ISREG` check
  // below refuses it instead of hanging in `open`.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(Error::os(errno));
  struct stat st {};
  std::string text;
  // Every branch assigns `result` instead of returning, so the single `close` below runs on every
  // path.
  Result<std::string> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(Error::os(errno));
  } else if (S_ISDIR(st.st_mode)) {
    result = std::unexpected(Error::os(EISDIR));
  } else if (!S_ISREG(st.st_mode)) {
    result = fail("not a regular file");
  } else {
    // Read straight into the text, sized from the file and not zero-filled: a saved-tasks file can
    // be hundreds of MB, and growing by copies costs more than the read. A file that grows
    // meanwhile (or, as in /proc, reports no size) is read whole.
    constexpr size_t kMinRead = 65536;
    size_t filled = 0;
    // The operation returns `k`, keeping all `k` new bytes uninitialized; only the first `filled`
    // bytes are ever kept.
    auto grow_to = [&text](size_t n) { text.resize_and_overwrite(n, [](char*, size_t k) { return k; }); };
    // One byte beyond the reported size lets the read that returns 0 happen without a grow: a
    // 100-byte file gets 101 bytes, reads 100, and the next read returns 0 with `filled` 100.
    grow_to(size_t(st.st_size) + 1);
    for (;;) {
      // Grows only when full, doubling but by at least 64 KiB: a file reporting size 0 starts at 1
      // byte, fills it, then grows to max(2, 65537) = 65537.
      if (filled == text.size()) grow_to(std::max(text.size() * 2, filled + kMinRead));
      ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = std::unexpected(Error::os(errno));
        break;
      }
      if (n == 0) {
        // Drops the unused tail, including the extra byte from the initial size.
        text.resize(filled);
        result = std::move(text);
        break;
      }
      filled += size_t(n);
    }
  }
  ::close(fd);
  return result;
}

namespace {

// Compares whole components, so `/a/bc/x` is not under `/a/b` even though the text is a prefix;
// both paths are expected canonical.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// The directory as a glob that matches only itself.
std::string escape_glob(std::string text) {
  // Each glob metacharacter becomes a one-character class: `a[1]` turns into `a[[]1[]]`, which
  // matches only the literal name.
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']') out += std::string("[") + c + "]";
    else out += c;
  }
  return out;
}

// Each `load` item is a pattern string or `{file, at}`; its pattern is resolved against the
// declaring file's directory, and every match is loaded as a fragment, in the sorted order
// `expand_glob` returns.
Result<void> load_fragments(Config& config, const fs::path& root, const fs::path& self, const cfg::CfgMap& file,
                            const fs::path& base, const std::string& mount, LoadProgress& progress) {
  auto node = file.get("load");
  if (!node) return {};
  auto seq = TRY(node->seq());
  for (size_t i = 0; i < seq.size(); ++i) {
    auto item = seq.item(i);
    std::string pattern, at;
    if (const auto* s = item.value().as_string()) {
      pattern = *s;
    } else {
      auto map = TRY(item.object());
      TRY(map.check_keys(kLoadItemKeys));
      pattern = TRY(map.required_string("file"));
      at = TRY(map.opt_string("at", ""));
    }
    std::string item_mount = join_mount_path(mount, at);
    // An empty mount means tasks land at the top level, so only a non-empty one is validated.
    if (!item_mount.empty())
      if (auto problem = kernel::TaskPath::check(item_mount))
        return std::unexpected(item.error(fmt::format("invalid load mount '{}': {}", item_mount, *problem)));
    std::replace(pattern.begin(), pattern.end(), '\\', '/');
    // Only the user's pattern acts as a glob; the escaped base matches its own directory even if
    // its name contains `*` or `[`.
    std::string full = escape_glob(base.string()) + "/" + pattern;
    auto matches = expand_glob(full);
    if (!matches) {
      // A malformed pattern is reported at the item; a failed walk, such as an unreadable
      // directory, is reported without a location.
      if (matches.error().bad_pattern)
        return std::unexpected(item.error(fmt::format("invalid load pattern: {}", matches.error().message)));
      return fail(matches.error().message);
    }
    if (matches->empty()) return std::unexpected(item.error(fmt::format("load pattern matched no files: {}", full)));
    for (const auto& match : *matches) {
      auto canon = TRY_CONTEXT(canonical_path(match), fmt::format("failed to load config {}", match.string()));
      if (canon == self) continue;  // `load: ['*.yaml']` does not load its own file
      // The match, not `canon`, is passed on; `load_config_file` canonicalizes it again for its
      // root and cycle checks.
      TRY(load_config_file(config, root, match, item_mount, false, progress));
    }
  }
  return {};
}

}  // namespace

Config Config::make_default() {
  Config c;
  c.keymap = default_keymaps();
  return c;
}

// ("web", "api") gives "web/api", ("", "api") gives "api", and two empty parts give "".
std::string join_mount_path(std::string_view mount, std::string_view path) {
  if (!mount.empty() && !path.empty()) return fmt::format("{}/{}", mount, path);
  return std::string(mount.empty() ? path : mount);
}

// `extension()` keeps the dot and only the last one: `a.tar.js` is a script, `a.JS` is not.
bool is_js_script(const fs::path& path) {
  auto ext = path.extension().string();
  return ext == ".js" || ext == ".mjs";
}

Result<fs::path> user_config_dir() { return user_dir("config", "XDG_CONFIG_HOME", ".config"); }

Result<cfg::YamlValue> read_yaml_file(const fs::path& path, const cfg::JsExpansion& ctx) {
  auto doc = TRY(cfg::parse_yaml(TRY(read_regular_file(path))));
  return cfg::expand_js_directives(doc, ctx);
}

void load_user_config(Config& config) {
  auto dir = user_config_dir();
  // Without a user config directory the user settings keep their defaults and no warning is added.
  if (!dir) return;
  fs::path file = *dir / "config.yaml";
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return;  // a file that cannot be looked at is read for its warning
  read_user_config_file(file, config.tui, config.keymap, config.warnings);
}

Result<void> parse_project_sections(Config& config, const cfg::CfgMap& project, const fs::path& base) {
  if (auto log = project.get("log")) {
    auto map = TRY(log->object());
    TRY(map.check_keys(kLogKeys));
    config.log.level = TRY(map.opt_string("level"));
    if (auto file = map.get("file")) {
      // A relative log file resolves against the directory of the project file.
      config.log.file = cfg::resolve_config_path(base, TRY(file->as_str()));
    }
  }
  if (auto defaults = project.get("defaults")) {
    auto map = TRY(defaults->object());
    // Refused keys are checked before `check_keys`, so they get their explanatory message rather
    // than a generic unknown-key error.
    TRY(map.refuse_keys(kSharedRefusals));
    const std::pair<std::string_view, std::string_view> ready[] = {
        {"ready", "a ready check belongs to a task, not 'defaults'"},
        {"ready_log", "'ready_log' is now 'ready: {log: ...}', and a ready check belongs to a task, not 'defaults'"}};
    TRY(map.refuse_keys(ready));
    TRY(map.check_keys(kSettingsKeys));
    config.defaults = TaskConfig::merge_defaults(config.defaults, TRY(parse_task_settings(map, base)));
  }
  for (auto key : {"on_init", "on_idle"}) {
    (std::string_view(key) == "on_init" ? config.on_init : config.on_idle) = TRY(parse_hook(project, key));
  }
  return {};
}

Result<void> load_config_file(Config& config, const fs::path& root, const fs::path& file, const std::string& mount,
                              bool is_project, LoadProgress& progress) {
  auto& stack = progress.stack;
  // Canonicalizing first makes the file-name, root, cycle and self checks all compare one spelling
  // of the file.
  const fs::path canon = TRY_CONTEXT(canonical_path(file), fmt::format("failed to load config {}", file.string()));
  if (!is_project && canon.filename() == "zurno.yaml")
    return failf("{} is a project declaration, not a config fragment; use a name such as zurno.fragment.yaml",
                 canon.string());
  if (!lies_under(canon, root)) return failf("config fragment escapes the project root: {}", canon.string());
  // The reported chain starts at the first occurrence: with stack [a, b, c] and `c` loading `b`,
  // the message reads "b -> c -> b".
  if (auto it = std::find(stack.begin(), stack.end(), canon); it != stack.end()) {
    std::string chain;
    for (; it != stack.end(); ++it) chain += it->string() + " -> ";
    return failf("config load cycle: {}", chain + canon.string());
  }
  // Counted before reading and never decremented, so a fragment loaded again from another place
  // counts each time.
  if (++progress.files_read > kMaxConfigFiles)
    return failf("config load reads more than {} files; is a fragment loaded from many places? {}", kMaxConfigFiles,
                 canon.string());
  // Popped only after this file's fragments are loaded, so a sibling may load the same file again
  // without it being taken for a cycle.
  stack.push_back(canon);
  const fs::path base = canon.parent_path();

  // `$js` directives run relative to the file's own directory.
  auto doc =
      TRY_CONTEXT(read_yaml_file(canon, cfg::JsExpansion{base, {}}), fmt::format("failed to load {}", canon.string()));
  auto root_node = cfg::CfgNode::root(doc);
  auto map = TRY(root_node.object());

  // Grouped so that the context below prefixes every section and task error with this file;
  // fragment errors carry their own file instead.
  auto sections = [&]() -> Result<void> {
    if (is_project) {
      for (auto key : {"tui", "keymap"})
        if (map.get(key))
          config.warnings.push_back(fmt::format(
              "'{}' in {} is ignored; presentation settings moved to the user config.yaml", key, canon.string()));
      TRY(map.check_keys(kProjectKeys));
      TRY(parse_kernel_pin(map, base));
      TRY(parse_project_sections(config, map, base));
    } else {
      TRY(map.check_keys(kFragmentKeys));
    }
    // Tasks are joined under `mount`, and their paths go into `task_paths` for the nesting check
    // in `load_config`.
    return parse_tasks(config, map, base, mount, progress.task_paths);
  };
  TRY_CONTEXT(sections(), fmt::format("in {}", canon.string()));

  TRY(load_fragments(config, root, canon, map, base, mount, progress));
  stack.pop_back();
  return {};
}

Result<Config> load_config(const fs::path& root) {
  Config config = Config::make_default();
  load_user_config(config);
  fs::path candidate = root / "zurno.yaml";
  std::error_code ec;
  // Only a missing file means "no project"; one that cannot be looked at fails the load.
  if (!fs::exists(candidate, ec) && !ec) return config;
  // The root is canonicalized so `lies_under` compares it with canonical file paths.
  auto canon_root = TRY(canonical_path(root));
  LoadProgress progress;
  TRY(load_config_file(config, canon_root, candidate, "", true, progress));
  const auto& paths = progress.task_paths;

  for (const auto& task : config.tasks) {
    // Tries each proper prefix ending before a slash: for "a/b/c" it checks "a" and then "a/b".
    for (size_t slash = task.path.find('/'); slash != std::string::npos; slash = task.path.find('/', slash + 1)) {
      std::string prefix = task.path.substr(0, slash);
      if (paths.contains(prefix))
        return failf("a task can't have tasks under it: '{}' is under '{}'", task.path, prefix);
    }
  }
  // A job that does not set `autorestart` itself would inherit `always` from `defaults`, so the
  // load refuses it.
  if (config.defaults.autorestart == kernel::Restart::Always) {
    for (const auto& task : config.tasks)
      if (task.type == TaskType::Job && !task.autorestart)
        return failf("task '{}' is a job and can't use 'autorestart: always' from defaults", task.path);
  }
  return config;
}

}  // namespace zurno::config

#pragma once
// The `kernel` verbs (`status`, `set-default`, `clear-default`) and `update`. All run in the
// dispatch's one task and work locally; only `update`'s last step reaches runners, through a child
// (`runner upgrade --all`). `update` blocks that task while its children (downloader, installer,
// upgrade) run, one after another.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace zurno::cli {

inline constexpr std::string_view kKernelVerbMissing =
    "expected `status`, `set-default`, or `clear-default` after `zurno kernel`";

// What `kernel status` reports of the default runner.
struct KernelStatus {
  Result<std::filesystem::path> selected;       // the kernel the root selects, or why not
  std::optional<std::filesystem::path> active;  // the running runner's executable
  std::optional<std::filesystem::path> registered;  // the registered default kernel
  std::optional<std::string> note;              // the kernel switch note of a running runner
};
// Four kinds of line ("Selected:", "Active:", "Default:", the note), or one JSON object with its
// keys in byte order.
std::string kernel_status_text(const KernelStatus& status, bool json);

Result<> kernel_status_command(const std::optional<std::filesystem::path>& chdir, bool json);
// "Default zurno kernel: {}" with the canonical path written to the default-kernel file.
Result<> kernel_set_default_command(const std::optional<std::string>& path);
// "Default zurno kernel cleared."; nothing to remove is no error.
Result<> kernel_clear_default_command();

// A program that fetches an address to its standard output.
struct Downloader {
  std::string program;
  std::vector<std::string> args;  // before the address
};
// curl, then wget; the default address is fetched over HTTPS only (an explicit address is the
// user's own choice).
std::vector<Downloader> downloaders(bool https_only);

// The product's own address and its installer; `ZURNO_INSTALL_URL` overrides the latter.
inline constexpr std::string_view kProductSite = "https://zurno.dev";
inline constexpr std::string_view kInstallPath = "/install.sh";

// `update [RELEASE]`: reinstalls this executable through the install script, then switches every
// runner of it with `runner upgrade --all`. The status is that last step's (0 on success).
Result<int> update_command(const std::optional<std::string>& release, bool json);

}  // namespace zurno::cli

#include "agent/tools/runtime_environment.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "agent/runs/utf8_text.h"
#include "platform/machine_info.h"
#include "util/text.h"

namespace norva::agent {
namespace {

std::string os_label(const std::string& type) {
  if (type == "windows") return "Windows";
  if (type == "macos") return "macOS";
  if (type == "linux") return "Linux";
  return type;
}

std::string guidance(const std::string& type) {
  if (type == "windows") {
    return "Use PowerShell syntax for `shell` commands. Do not call `bash`, `sh`, or use "
           "POSIX-only syntax unless the user explicitly provides such an environment.";
  }
  if (type == "macos") {
    return "Use POSIX `sh` syntax for `shell` commands; commands are executed with `sh -c`. "
           "macOS ships BSD userland tools, so do not assume GNU-only command flags.";
  }
  if (type == "linux") {
    return "Use POSIX `sh` syntax for `shell` commands; commands are executed with `sh -c`. Do "
           "not assume Bash-only syntax unless `bash` is explicitly invoked and available.";
  }
  return "Use the reported shell and its native syntax for `shell` commands. Do not assume "
         "shell-specific extensions unless their interpreter is explicitly invoked and available.";
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  const char* path_env = std::getenv("PATH");
  if (!path_env) return std::nullopt;
  for (const auto& entry : text::split(path_env, ":")) {
    std::filesystem::path dir(entry);
    if (dir.is_relative()) dir = cwd / dir;
    const auto candidate = dir / std::string(name);
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    auto canonical = std::filesystem::canonical(candidate, ec);
    return ec ? candidate : canonical;
  }
  return std::nullopt;
}

const std::filesystem::path& shell_location() {
  static const std::filesystem::path location = find_on_path("sh").value_or("sh");
  return location;
}

std::string runtime_environment_prompt() {
  const platform::MachineInfo& machine = platform::machine_info();
  std::vector<std::string> parts;
  std::string os = "os=" + os_label(machine.os_type);
  const std::string_view version = utf8::trim(machine.os_version);
  if (!version.empty()) os += fmt::format(" {}", version);
  parts.push_back(std::move(os));
  parts.push_back("arch=" + machine.arch);
  const std::string_view kernel = utf8::trim(machine.os_kernel_version);
  if (!kernel.empty() && kernel != version) parts.push_back(fmt::format("kernel={}", kernel));
  parts.push_back("shell=sh");
  const auto& shell = shell_location();
  parts.push_back(shell.is_absolute() ? "shell_path=" + shell.string()
                                      : "shell_command=" + shell.string());
  return fmt::format("Runtime environment: {}. {}", text::join(parts, "; "),
                     guidance(machine.os_type));
}

}  // namespace norva::agent

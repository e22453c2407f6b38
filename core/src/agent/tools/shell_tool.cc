#include "agent/tools/shell_tool.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "agent/runs/utf8_text.h"
#include "agent/tools/file_tools.h"
#include "agent/tools/shell_sandbox.h"
#include "platform/process.h"
#include "util/error.h"
#include "util/log.h"

namespace norva::agent {
namespace {

// Far more than the 16,000 characters the model sees, yet bounded, so a
// command that floods its output can't exhaust memory.
constexpr std::size_t kMaxCapturedBytes = 1 << 20;

auto shell_tool_log() { return log::logger("norva_core::agent::shell"); }

std::chrono::milliseconds timeout_from(const nlohmann::json& input) {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(ShellTool::kMaxTimeout.count());
  const auto it = input.find("timeout_ms");
  if (it != input.end()) {
    if (it->is_number_unsigned()) {
      const auto ms = it->get<std::uint64_t>();
      return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxMs)));
    }
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      return std::chrono::milliseconds(std::min(it->get<std::int64_t>(), ShellTool::kMaxTimeout.count()));
    }
  }
  return ShellTool::kDefaultTimeout;
}

// What a writable folder holds: each file that is not a folder, by path,
// with its size and change time.
struct FolderFile {
  std::uintmax_t size = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FolderFile&) const = default;
};
using FolderListing = std::map<std::filesystem::path, FolderFile>;

FolderListing list_folders(const std::vector<std::filesystem::path>& folders) {
  FolderListing out;
  for (const std::filesystem::path& folder : folders) {
    std::error_code ec;
    // Links are listed, never followed.
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      out[it->path()] = {static_cast<std::uintmax_t>(st.st_size),
                         std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
    }
  }
  return out;
}

// norva's own records in a conversation or run folder, which it may write
// while a command runs (a turn's folder is one level down).
bool is_norva_record(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders) {
  constexpr std::string_view kRecords[] = {"conversation.json", "session.json", "notes.json", "run.json",
                                           "trace.json",        "report.md",    "llm",        "tools"};
  for (const std::filesystem::path& folder : folders) {
    const std::filesystem::path relative = path.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") continue;
    int depth = 0;
    for (auto part = relative.begin(); part != relative.end() && depth < 2; ++part, ++depth) {
      if (std::find(std::begin(kRecords), std::end(kRecords), part->string()) != std::end(kRecords)) return true;
    }
  }
  return false;
}

std::uintmax_t total_size(const FolderListing& listing) {
  std::uintmax_t total = 0;
  for (const auto& [path, file] : listing) total += file.size;
  return total;
}

// Over the cap after a call, what the call wrote or changed (but norva's
// own records) is removed, so none of it can be published or handed on: a
// note for the result.
std::optional<std::string> hold_writable_cap(const FolderListing& before,
                                             const std::vector<std::filesystem::path>& folders) {
  const FolderListing after = list_folders(folders);
  const std::uintmax_t total = total_size(after);
  if (total <= kSandboxMaxWritableBytes) return std::nullopt;
  std::vector<std::string> removed;
  for (const auto& [path, file] : after) {
    const auto earlier = before.find(path);
    if (earlier != before.end() && earlier->second == file) continue;
    if (is_norva_record(path, folders)) continue;
    std::error_code ec;
    if (std::filesystem::remove(path, ec)) removed.push_back(path.filename().string());
  }
  shell_tool_log()->warn("shell command passed the writable folder cap bytes={} removed={}", total, removed.size());
  std::string shown;
  for (std::size_t i = 0; i < removed.size() && i < 10; ++i) shown += (i == 0 ? "" : ", ") + removed[i];
  if (removed.size() > 10) shown += fmt::format(" and {} more", removed.size() - 10);
  return fmt::format("[the run folder held {} bytes after this command, more than its {} GiB cap; the {} files it "
                     "wrote or changed were removed and cannot be published{}]",
                     total, kSandboxMaxWritableBytes >> 30, removed.size(), shown.empty() ? "" : ": " + shown);
}

std::string trim_decimal(std::string text) {
  if (text.find('.') == std::string::npos) return text;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::string format_compact_duration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms == 0) return "0ns";
  if (ms < 1000) return fmt::format("{}ms", ms);
  return trim_decimal(fmt::format("{}.{:03}", ms / 1000, ms % 1000)) + "s";
}

std::string ShellTool::description() const {
  return "Run a shell command with `sh -c` and return its stdout/stderr and exit code. Working "
         "directory is the current run dir, so relative paths land there; use absolute paths for "
         "other user-requested locations. Use this to write output files, list/search artifacts, "
         "create directories, etc. Scope: stay within files relevant to the user's task \u2014 do "
         "not run destructive, networked, or system-wide commands.";
}

nlohmann::json ShellTool::input_schema() const {
  return {{"type", "object"},
          {"required", {"command"}},
          {"properties",
           {{"command",
             {{"type", "string"},
              {"description",
               "Platform-native shell command: PowerShell on Windows, `sh -c` elsewhere."}}},
            {"timeout_ms",
             {{"type", "integer"},
              {"description", "Optional timeout in milliseconds (default 120000)."}}}}}};
}

ToolResult ShellTool::call(nlohmann::json input, const ToolContext& context) {
  std::string command;
  if (input.is_object()) {
    if (const auto it = input.find("command"); it != input.end() && it->is_string()) {
      command = std::string(utf8::trim(it->get_ref<const std::string&>()));
    }
  }
  if (command.empty()) throw Error("shell requires a non-empty `command`");
  const auto timeout = timeout_from(input);

  const std::filesystem::path cwd = tool_base_dir(context);
  platform::ProcessResult result;
  const bool sandboxed = shell_sandbox_mode() == ShellSandboxMode::On;
  const std::vector<std::filesystem::path> writable = sandboxed ? sandbox_writable_dirs(context.run_dir())
                                                                : std::vector<std::filesystem::path>{};
  const FolderListing before = list_folders(writable);
  std::optional<std::string> over_cap;
  try {
    if (sandboxed) {
      // Checked however the call ends: a time-out too leaves what was written.
      struct CapCheck {
        const FolderListing& before;
        const std::vector<std::filesystem::path>& writable;
        std::optional<std::string>& note;
        ~CapCheck() {
          try {
            note = hold_writable_cap(before, writable);
          } catch (const std::exception& e) {
            shell_tool_log()->warn("writable folder cap not checked: {}", e.what());
          }
        }
      } check{before, writable, over_cap};
      result = run_sandboxed(command, cwd, writable, timeout, context.stop_token(), kMaxCapturedBytes);
    } else {
      shell_tool_log()->warn("shell command runs unconfined (NORVA_SHELL_SANDBOX=off) cwd={}", cwd.string());
      platform::ProcessOptions options;
      options.argv = {"sh", "-c", command};
      options.cwd = cwd;
      options.env = platform::environment_without_secrets();
      // A command must not outlive norva: killed with it, even by SIGKILL.
      options.die_with_parent = true;
      result = platform::run_process(options, timeout, context.stop_token(), kMaxCapturedBytes);
    }
  } catch (const Error& e) {
    throw Error(fmt::format("failed to run command: {}", e.what()));
  }
  if (result.timed_out) {
    throw Error(fmt::format("command timed out after {}{}", format_compact_duration(timeout),
                            over_cap ? " " + *over_cap : std::string()));
  }
  if (result.cancelled) throw Cancelled("shell command cancelled");

  const std::string out = utf8::to_valid_lossy(result.stdout_text);
  const std::string err = utf8::to_valid_lossy(result.stderr_text);
  std::vector<std::string> parts;
  if (!utf8::trim(out).empty()) parts.push_back(out);
  if (!utf8::trim(err).empty()) parts.push_back("[stderr]\n" + err);
  if (result.exit_code != 0) parts.push_back(fmt::format("[exit {}]", result.exit_code));
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) text.push_back('\n');
    text.append(parts[i]);
  }
  if (parts.empty()) text = "(no output)";
  if (utf8::char_count(text) > kMaxOutputChars) {
    text = fmt::format("{}\n\u2026[output truncated at {} chars]",
                       utf8::take_chars(text, kMaxOutputChars), kMaxOutputChars);
  }
  if (over_cap) text += (text.ends_with('\n') ? "" : "\n") + *over_cap;
  ToolResult outcome = ToolResult::text(std::move(text), result.exit_code != 0 || over_cap.has_value());
  if (result.exit_code != 0) {
    outcome.failure = fmt::format("the command ended with exit code {}", result.exit_code);
  } else if (over_cap) {
    outcome.failure = *over_cap;
  }
  return outcome;
}

}  // namespace norva::agent

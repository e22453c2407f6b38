#include "agent/tools/shell_tool.h"

#include <algorithm>
#include <functional>
#include <set>
#include <regex>
#include <mutex>

#include <fmt/format.h>

#include "agent/runs/run_layout.h"
#include "agent/runs/utf8_text.h"
#include "agent/tools/file_tools.h"
#include "agent/sandbox/protected_files.h"
#include "agent/sandbox/shell_sandbox.h"
#include "agent/sandbox/tool_view.h"
#include "agent/sandbox/visible_set.h"
#include "agent/sandbox/write_bound.h"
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

namespace {

// The last line of `text` that holds more than white space, trimmed and cut
// to a row's length.
std::string_view last_line(std::string_view text) {
  constexpr std::size_t kFailureLineChars = 300;
  while (!text.empty()) {
    const std::size_t cut = text.find_last_of('\n');
    const std::string_view line = utf8::trim(cut == std::string_view::npos ? text : text.substr(cut + 1));
    if (!line.empty()) return utf8::take_chars(line, kFailureLineChars);
    if (cut == std::string_view::npos) break;
    text = text.substr(0, cut);
  }
  return {};
}

// What a failed command's error output says of a path the sandbox does not
// show: a shared folder that is withheld, with why (the innermost one named,
// never "/"), or the home, with how the person shares a folder. Nothing when
// it names neither.
std::optional<CodedText> unseen_path_note(std::string_view err, const ToolVisibleSet& set) {
  const WithheldFolder* named = nullptr;
  for (const WithheldFolder& folder : set.withheld) {
    if (folder.path == folder.path.root_path() || err.find(folder.path.string()) == std::string_view::npos) continue;
    if (named == nullptr || folder.path.native().size() > named->path.native().size()) named = &folder;
  }
  if (named != nullptr) return named->note;
  if (set.home && err.find(set.home->string() + "/") != std::string_view::npos) {
    return CodedText{fmt::format("commands see the person's home empty but for their tools and the folders they "
                                 "share. {}",
                                 kShareHint),
                     Coded{"shell.home_hidden"}};
  }
  return std::nullopt;
}

// The notes of the folders the person listed in shell.readable that are not
// shared, said once in each run (with its first call that finds them), so
// that a person who believes a folder shared learns it is not before a
// command needs it.
std::vector<CodedText> unshared_folder_notes(const std::filesystem::path& run_dir, const ToolVisibleSet& set) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> told;  // guarded by mutex: (run, note)
  std::vector<CodedText> notes;
  std::lock_guard lock(mutex);
  if (told.size() > 4096) told.clear();
  for (const WithheldFolder& folder : set.withheld) {
    if (told.insert({run_dir.native(), folder.note.text}).second) notes.push_back(folder.note);
  }
  return notes;
}

// The one sentence a failed LibreOffice conversion gets: it exits without a
// word when the sandbox refuses the Unix socket it makes for itself.
std::optional<CodedText> refused_program_note(const std::string& command) {
  static const std::regex office(R"((^|[^A-Za-z0-9_.-])(soffice|libreoffice)($|[^A-Za-z0-9_-]))");
  if (!std::regex_search(command, office)) return std::nullopt;
  return CodedText{"LibreOffice cannot run in the sandbox: it makes a Unix socket for itself, which the sandbox "
                   "refuses to commands; the person can convert the document in LibreOffice outside norva",
                   Coded{"shell.libreoffice"}};
}

// A note as the answer holds it, on a line of its own.
void append_note(std::string& text, std::string_view note) {
  text += (text.ends_with('\n') ? "" : "\n");
  text += note;
}

// The run's own record files, as the layout names them: "report.md, run.json, ...".
std::string run_record_files() {
  std::string names;
  for (const RunFolderEntry& entry : kRunFolderLayout) {
    if (!entry.run_record || entry.kind == RunEntryKind::Folder) continue;
    if (!names.empty()) names += ", ";
    names += entry.name;
  }
  return names;
}

}  // namespace

std::string ShellTool::description() const {
  // The model's first `> report.md` would otherwise meet a read-only file.
  std::string text =
      "Run a shell command with `sh -c` and return its stdout/stderr and exit code. Working directory is the "
      "current run dir, so relative paths land there. Use this to write output files, list/search artifacts, "
      "create directories, etc. The run dir's " +
      run_record_files() +
      " are norva's own records of the run: commands cannot write them and publish_artifact refuses them, so give "
      "your files other names. ";
  if (shell_sandbox_mode() == ShellSandboxMode::On) {
    text +=
        "Commands run in a sandbox without network and see this task's folder (the conversation's run dirs, "
        "earlier turns included), the system's programs read-only, the user's tools on PATH, and the folders the "
        "user chose to share (`shell.readable` in ~/.norva/config.json), read-only; nothing else of the user's "
        "files or drives. The home is an empty private folder for each call: what a command writes there is gone "
        "after it. ";
  } else {
    text +=
        "The sandbox is turned off on this computer (NORVA_SHELL_SANDBOX=off): commands run unconfined, with the "
        "user's rights, files and network. ";
  }
  return text +
         "Scope: stay within files relevant to the user's task \u2014 do not run destructive, networked, or "
         "system-wide commands.";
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
  // Why the write bound's watch ended the command, or that the run's bound
  // is spent (agent/sandbox/write_bound.h).
  std::optional<CodedText> bound_note;
  bool ended_by_bound = false;
  // What the command sees: held until it is done, so that the copy of /etc
  // it sees stays on disk.
  std::optional<ToolView> view;
  try {
    if (sandboxed) {
      view.emplace(tool_view(cwd, writable));
      std::optional<WriteWatch> watch;
      std::error_code ec;
      const std::filesystem::path run_folder = std::filesystem::canonical(context.run_dir(), ec);
      if (!writable.empty() && !ec) watch.emplace(run_folder, writable);
      // The watch ends the command the way a stop does; the task's own stop
      // still reaches it.
      std::stop_source end;
      const std::stop_callback forward(context.stop_token(), [&end] { end.request_stop(); });
      // The counters are read before the sandbox starts: what it takes from
      // then on is the call's.
      if (watch) {
        watch->prepare();
        watch->start([&end] { end.request_stop(); });
      }
      result = run_sandboxed(command, *view, timeout, end.get_token(), kMaxCapturedBytes);
      if (watch) {
        bound_note = watch->finish();
        ended_by_bound = watch->ended();
      }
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
    // LibreOffice, refused its socket, can also wait for good.
    const std::optional<CodedText> office = view ? refused_program_note(command) : std::nullopt;
    throw Error(fmt::format("command timed out after {}{}{}", format_compact_duration(timeout),
                            bound_note ? fmt::format(" [{}]", bound_note->text) : std::string(),
                            office ? fmt::format(" [{}]", office->text) : std::string()));
  }
  if (result.cancelled && !ended_by_bound) throw Cancelled("shell command cancelled");

  const std::string out = utf8::to_valid_lossy(result.stdout_text);
  const std::string err = utf8::to_valid_lossy(result.stderr_text);
  std::vector<std::string> parts;
  if (!utf8::trim(out).empty()) parts.push_back(out);
  if (!utf8::trim(err).empty()) parts.push_back("[stderr]\n" + err);
  if (result.exit_code != 0 && !ended_by_bound) parts.push_back(fmt::format("[exit {}]", result.exit_code));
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
  // The notes the person is told too, in the order the answer holds them.
  std::vector<CodedText> notes;
  if (bound_note) {
    append_note(text, fmt::format("[{}]", bound_note->text));
    // A note that ended the command is the call's failure, said as such.
    if (!ended_by_bound) notes.push_back(*bound_note);
  }
  std::optional<CodedText> unseen;
  if (view) {
    const ToolVisibleSet& set = view->set;
    if (result.exit_code != 0 && !ended_by_bound) {
      unseen = unseen_path_note(err, set);
      if (!unseen) unseen = refused_program_note(command);
    }
    for (CodedText& note : unshared_folder_notes(context.run_dir(), set)) {
      if (unseen && note.text == unseen->text) continue;
      append_note(text, fmt::format("[{}]", note.text));
      notes.push_back(std::move(note));
    }
  }
  if (unseen) {
    append_note(text, fmt::format("[{}]", unseen->text));
    notes.push_back(*unseen);
  }
  ToolResult outcome = ToolResult::text(std::move(text), result.exit_code != 0 || ended_by_bound);
  outcome.notes = std::move(notes);
  if (ended_by_bound) {
    outcome.failure = fmt::format("[{}]", bound_note->text);
    outcome.failure_coded = bound_note->coded;
  } else if (result.exit_code != 0) {
    outcome.failure = fmt::format("the command ended with exit code {}", result.exit_code);
    // What the command said last on its error output is most often why.
    if (const std::string_view said = last_line(err); !said.empty()) {
      outcome.failure = fmt::format("{}: {}", *outcome.failure, said);
    }
    if (unseen) outcome.failure = fmt::format("{} [{}]", *outcome.failure, unseen->text);
  }
  return outcome;
}

}  // namespace norva::agent

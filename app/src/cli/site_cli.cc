#include "cli/site_cli.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "agent/llm/credential_secrets.h"
#include "app.h"
#include "cloud/services.h"
#include "cloud/store.h"
#include "platform/process_hardening.h"
#include "runner/browser_admission.h"
#include "runtime/browser_sources.h"
#include "runtime/norva_runtime.h"
#include "tasks/task_snapshot.h"
#include "timeline/event_kinds.h"
#include "util/config.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/stop.h"
#include "util/unicode.h"

namespace norva::app::cli {
namespace {

using namespace std::chrono_literals;

// The UTF-8 length of the terminal control at `at` that is not a C0 control:
// DEL, a C1 control (U+0080 to U+009F: CSI, OSC and ST among them) or a
// bidirectional control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), which can reorder what a terminal shows; 0 for anything else.
std::size_t wide_control_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t offset) {
    return at + offset < text.size() ? static_cast<unsigned char>(text[at + offset]) : 0u;
  };
  if (byte(0) == 0x7f) return 1;
  if (byte(0) == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) return 2;
  if (byte(0) == 0xd8 && byte(1) == 0x9c) return 2;
  if (byte(0) == 0xe2 && byte(1) == 0x80 && (byte(2) == 0x8e || byte(2) == 0x8f || (byte(2) >= 0xaa && byte(2) <= 0xae))) {
    return 3;
  }
  if (byte(0) == 0xe2 && byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9) return 3;
  return 0;
}

// How long a stopped command may take to give back its page and records
// before the process ends anyway.
constexpr auto kStopGrace = 1800ms;
// Between two looks at signals, progress and the end of the run.
constexpr auto kPollInterval = 50ms;
// The run lock is only taken for writing while this process reconnects its
// own browser; a run that can't get it in this time reports a busy browser.
constexpr auto kRunLockWait = 10s;
// After this long without a line on standard error, a running command says
// that it still runs.
constexpr auto kQuietSpell = 10s;

void write_out(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The same hardening as the application's start, before any thread exists.
void set_up_process(const sigset_t& signals) {
  platform::scrub_secret_environment();
  if (!platform::make_process_undumpable()) std::fputs("norva: could not make the process non-dumpable\n", stderr);
  llm::install_credential_secrets();
  cloud::install_cloud_secrets();
  runtime::install_browser_profile_protection();
  // Signals are taken by the main thread alone (see run_call).
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  log::init();
  // Standard error carries the command's progress and its failure; other
  // log lines join them only when NORVA_LOG asks for them.
  if (const char* level = std::getenv("NORVA_LOG"); level == nullptr || *level == '\0') {
    spdlog::set_level(spdlog::level::err);
  }
  fs::make_private_tree(norva_home());
}

// What the command's thread hands back.
struct RunState {
  std::mutex mutex;
  bool done = false;                    // guarded by mutex
  std::optional<nlohmann::json> result;  // guarded by mutex
  std::optional<std::string> failure;   // guarded by mutex
  bool cancelled = false;               // guarded by mutex
};

// Closes the command's page; the runtime asks again while a page closed in the
// middle of a navigation stays open.
void close_command_page(const runtime::NorvaRuntime& runtime, const std::string& target_id) {
  try {
    runtime.close_run_page(target_id, kNoStop);  // no stop: the page goes however the command ended
  } catch (const std::exception& e) {
    log::logger("norva_app::cli")->error("closing the command's page failed error={}", e.what());
  }
}

// Admits the run to the browser as a task run is admitted, opens its page,
// runs the command through its handler and closes the page again, whatever
// the outcome. A busy browser is refused at once rather than waited for.
void run_command(const SiteCommandCall& call, const std::shared_ptr<runtime::NorvaRuntime>& runtime,
                 agent::ToolEventSender events, std::stop_token stop, RunState& state) {
  std::optional<nlohmann::json> result;
  std::optional<std::string> failure;
  bool cancelled = false;
  std::optional<runtime::PageLease> lease;
  try {
    auto admitted = runner::try_admit_browser_run(*runtime);
    if (const auto* busy = std::get_if<runtime::BrowserBusy>(&admitted)) throw runtime::BrowserBusyError(*busy);
    const runtime::BrowserRunSlot slot = std::move(std::get<runtime::BrowserRunSlot>(admitted));
    runtime::RunLockReadGuard run_lock;
    try {
      run_lock = runtime->lock_run(Deadline::in(kRunLockWait), stop);
    } catch (const Error& e) {
      throw runtime::BrowserBusyError(runtime::BrowserBusy{e.what()});
    }
    const runtime::ChromeConnectOptions options = runtime::ChromeConnectOptions::from_config();
    const std::string page_key = fmt::format("cli:{}:{}", ::getpid(), call.site->id);
    lease = runtime->acquire_browser_run(slot, page_key, call.site->start_url, options, stop);
    const sites::SiteToolRun run =
        call.command->handler(lease->session, call.input, sites::SiteToolRunOptions{false, std::move(events)});
    result = run(stop);
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (const runtime::BrowserBusyError& e) {
    failure = fmt::format("the browser is busy: {}", e.what());
  } catch (const std::exception& e) {
    if (stop.stop_requested()) {
      cancelled = true;
    } else {
      failure = e.what();
    }
  }
  if (lease) {
    if (const auto target = lease->guard.disarm()) close_command_page(*runtime, *target);
  }
  std::lock_guard lock(state.mutex);
  state.result = std::move(result);
  state.failure = std::move(failure);
  state.cancelled = cancelled;
  state.done = true;
}

// The text of a result whose tool reported a failure (`ok` false), if it did.
std::optional<std::string> reported_failure(const nlohmann::json& result) {
  const auto data = result.find("data");
  if (data == result.end() || !data->is_object()) return std::nullopt;
  const auto ok = data->find("ok");
  if (ok == data->end() || *ok != false) return std::nullopt;
  for (const char* key : {"error", "reason", "status"}) {
    const auto text = data->find(key);
    if (text != data->end() && text->is_string() && !text->get_ref<const std::string&>().empty()) {
      return text->get<std::string>();
    }
  }
  return std::string("the tool reported a failure");
}

bool state_done(RunState& state) {
  std::lock_guard lock(state.mutex);
  return state.done;
}

int run_call(const SiteCommandCall& call, const sigset_t& signals) {
  runtime::RuntimeSettings settings;
  settings.sources.cloud_token = cloud::browser_cloud_token;
  // The runs of the desktop application of the same data folder count too.
  settings.run_slot_folder = tasks::browser_run_slot_folder();
  const std::shared_ptr<runtime::NorvaRuntime> runtime = runtime::NorvaRuntime::create(std::move(settings));
  auto channel = agent::make_tool_event_channel();
  agent::ToolEventReceiver& receiver = channel.second;
  std::stop_source stop;
  RunState state;
  std::thread worker([&, sender = std::move(channel.first)]() mutable {
    run_command(call, runtime, std::move(sender), stop.get_token(), state);
  });

  const std::string name = fmt::format("norva {} {}", call.site->id, call.command->subcommand);
  // Standard error tells that the command runs: when it starts, each progress
  // event, and after each quiet spell that it still runs (a page that never
  // answers would otherwise leave the terminal silent until the waits end).
  const auto started = std::chrono::steady_clock::now();
  auto last_line = started;
  write_out(stderr, fmt::format("{}: started\n", name));
  const auto print_progress = [&] {
    for (const agent::ToolProgress& progress : receiver.drain()) {
      write_out(stderr, progress_line(call, progress) + "\n");
      last_line = std::chrono::steady_clock::now();
    }
  };
  std::optional<std::chrono::steady_clock::time_point> stop_deadline;
  while (!state_done(state)) {
    if (stop_deadline && std::chrono::steady_clock::now() >= *stop_deadline) break;
    const timespec wait{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kPollInterval).count()};
    const int signal_number = ::sigtimedwait(&signals, nullptr, &wait);
    print_progress();
    if (const auto now = std::chrono::steady_clock::now(); !stop_deadline && now - last_line >= kQuietSpell) {
      write_out(stderr, fmt::format("{}: still running ({} s)\n", name,
                                    std::chrono::duration_cast<std::chrono::seconds>(now - started).count()));
      last_line = now;
    }
    if (signal_number <= 0) continue;
    if (stop_deadline) break;  // a second Ctrl-C: end now
    write_out(stderr, fmt::format("{}: stopping\n", name));
    stop.request_stop();
    stop_deadline = std::chrono::steady_clock::now() + kStopGrace;
  }
  print_progress();

  if (!state_done(state)) {
    // The command did not end in time: the process ends without it.
    write_out(stderr, fmt::format("{}: stopped\n", name));
    std::_Exit(kExitInterrupted);
  }
  worker.join();
  try {
    runtime->disconnect();
  } catch (const std::exception& e) {
    log::logger("norva_app::cli")->warn("disconnect failed error={}", e.what());
  }
  // A run that ended before it saw the stop keeps its outcome: a write that
  // went through is reported as done.
  if (state.cancelled) {
    write_out(stderr, fmt::format("{}: stopped\n", name));
    return kExitInterrupted;
  }
  if (state.failure || !state.result) {
    write_out(stderr, terminal_line(fmt::format("{} failed: {}", name, state.failure.value_or("no result"))) + "\n");
    return kExitFailed;
  }
  const nlohmann::json& result = *state.result;
  write_out(stdout, terminal_json(result, call.compact ? -1 : 2) + "\n");
  if (const auto failure = reported_failure(result)) {
    write_out(stderr, terminal_line(fmt::format("{} failed: {}", name, *failure)) + "\n");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

std::string progress_line(const SiteCommandCall& call, const agent::ToolProgress& progress) {
  std::string line = fmt::format("norva {} {}: {} {}/{}", call.site->id, call.command->subcommand,
                                 progress.phase == timeline::kProgressPhaseOcr ? "ocr" : "reading",
                                 progress.item_index ? *progress.item_index : progress.current, progress.total);
  if (progress.title && !progress.title->empty()) line += fmt::format(" \u00b7 {}", *progress.title);
  if (progress.status == timeline::kProgressItemStarted) {
    line += " (started)";
  } else if (progress.status == timeline::kProgressItemCompleted) {
    line += " (done)";
  } else {
    line += " (finished)";
  }
  return terminal_line(line);
}

std::string terminal_line(std::string_view raw) {
  // A stray byte of a broken sequence (a lone 0x9B is CSI to an 8-bit
  // terminal) becomes U+FFFD first.
  const std::string valid = unicode::to_valid_utf8(raw);
  const std::string_view text = valid;
  std::string line;
  line.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (const std::size_t length = wide_control_length(text, at)) {
      line += ' ';
      at += length - 1;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[at]);
    line += byte < 0x20 ? ' ' : text[at];
  }
  return line;
}

std::string terminal_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out += terminal_line(text.substr(start, end - start));
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string terminal_json(const nlohmann::json& value, int indent) {
  // The dump escapes C0 controls itself; what is left can only stand inside
  // a string, where an escape reads back as the same character.
  const std::string dumped = json::dump_lossy(value, indent);
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t at = 0; at < dumped.size(); ++at) {
    if (const std::size_t length = wide_control_length(dumped, at)) {
      std::size_t end = at;
      const auto code = unicode::decode_next(dumped, end);
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code));
      at += length - 1;
      continue;
    }
    out += dumped[at];
  }
  return out;
}

int run_site_command_line(std::span<const std::string> args) {
  const sigset_t signals = stop_signals();
  set_up_process(signals);
  // The site modules bind their tool sets and handlers as at the
  // application's start; whether a site's commands are available depends on it.
  install_process_services();
  std::variant<CliAnswer, SiteCommandCall> read = read_site_command_line(args);
  int code = kExitOk;
  if (const auto* answer = std::get_if<CliAnswer>(&read)) {
    write_out(stdout, answer->out);
    // Usage errors repeat what was typed, controls and all.
    write_out(stderr, terminal_lines(answer->err));
    code = answer->exit_code;
  } else {
    code = run_call(std::get<SiteCommandCall>(read), signals);
  }
  std::fflush(nullptr);
  // Threads of the browser connection may still be winding down.
  std::_Exit(code);
}

}  // namespace norva::app::cli

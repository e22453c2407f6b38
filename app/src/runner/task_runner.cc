#include "runner/task_runner.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "agent/loop/agent_loop.h"
#include "agent/loop/history_prompt.h"
#include "agent/llm/selection.h"
#include "runner/platforms.h"
#include "runner/task_preflight.h"
#include "runner/task_tab_guard.h"
#include "runner/tab_marker.h"
#include "sites/site_definitions.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::runner {

namespace {

// A failure before the run: the text the task records.
class BeforeRunFailure : public std::exception {
 public:
  explicit BeforeRunFailure(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The resources a run holds once the browser admitted it, in the order taken.
struct AdmittedRun {
  SemaphorePermit permit;
  BrowserRunSlot slot;
  runtime::RunLockReadGuard run_lock;
  runtime::PageLease lease;
  runtime::ChromeConnectOptions options;
};

// Whether the configured browser source is the one the last failed connect
// was asked for, and the browser program it would start is the one it
// failed with, unchanged: one replaced or mended in place is tried again.
bool unchanged_since_failure(const runtime::NorvaRuntime& runtime) {
  const std::optional<runtime::ChromeConnectOptions> failed = runtime.failed_connect_options();
  if (!failed) return false;
  try {
    if (runtime::ChromeConnectOptions::from_config() != *failed) return false;
  } catch (const Error&) {
    return false;  // an unreadable configuration: the run says so itself
  }
  return !runtime.browser_executable_changed_since_failure();
}

// Waits out a refusal with every resource given back; false on give-up (the
// task has been failed then), at once when the last launch failed. A run that
// gives up on failed connects fails with what the last attempt met, which
// says what to mend, not with the wait.
bool wait_after_refusal(const BrowserBusy& busy, const runtime::NorvaRuntime& runtime, std::uint32_t& backoffs,
                        std::stop_token stop) {
  // The browser norva starts failed to start, and the browser source is
  // the one it failed with: waiting out the back-off would only meet the
  // same failure again.
  if (busy.kind == BrowserBusyKind::kConnect) {
    if (auto last = runtime.browser_status().disconnect_reason(); last && is_launch_failure(*last)) {
      if (unchanged_since_failure(runtime)) throw BeforeRunFailure(task_error_category(*last));
    }
  }
  if (wait_before_browser_retry(busy, backoffs, stop) == RetryDecision::kGiveUp) {
    std::string cause = busy.reason;
    if (busy.kind == BrowserBusyKind::kConnect) {
      if (auto last = runtime.browser_status().disconnect_reason(); last && !last->empty()) cause = std::move(*last);
    }
    throw BeforeRunFailure(task_error_category(cause));
  }
  return true;
}

// Steps 2 to 5: a permit, a browser slot, the run lock and the run's tab,
// retried across refusals. Throws BeforeRunFailure or Cancelled.
AdmittedRun admit_run(const TaskRunInputs& in, const std::string& session_id, std::stop_token stop) {
  std::uint32_t backoffs = 0;
  for (;;) {
    std::optional<SemaphorePermit> permit = in.recording.registry.run_queue().acquire(Deadline::never(), stop);
    if (!permit) throw Cancelled("task run cancelled");
    auto admitted = try_admit_browser_run(*in.runtime);
    if (auto* busy = std::get_if<BrowserBusy>(&admitted)) {
      permit.reset();
      wait_after_refusal(*busy, *in.runtime, backoffs, stop);
      continue;
    }
    AdmittedRun run{std::move(*permit), std::move(std::get<BrowserRunSlot>(admitted)), {}, {}, {}};
    run.run_lock = in.runtime->lock_run(Deadline::never(), stop);

    const sites::SiteDefinition* site = &sites::default_site();
    try {
      run.options = runtime::ChromeConnectOptions::from_config();
    } catch (const Error& e) {
      throw BeforeRunFailure(command_error_json("preflight_browser_config", e.what()));
    }
    try {
      const std::string_view trimmed = unicode::trim_white_space(session_id);
      if (trimmed.empty()) throw Error("session_id is empty");
      const std::string page_key = fmt::format("session:{}:{}", trimmed, site->id);
      run.lease = in.runtime->acquire_browser_run(run.slot, page_key, "about:blank", run.options, stop);
      return run;
    } catch (const runtime::BrowserBusyError& e) {
      const BrowserBusy busy = e.busy();
      run = {};  // lock, slot and permit go back before the wait
      wait_after_refusal(busy, *in.runtime, backoffs, stop);
    } catch (const Error& e) {
      throw BeforeRunFailure(task_error_category(e.what()));
    }
  }
}

// Step 8: the run's inputs, ready for the body. Throws the run's failure.
TaskRunContext prepare_run(const TaskRunInputs& in, AdmittedRun& admitted, const std::string& session_id) {
  TaskRunContext run;
  run.recording = in.recording;
  run.runtime = in.runtime;
  run.browser_options = admitted.options;
  run.session_id = session_id;
  run.run_dir = in.run_dir;
  run.notes_generation = in.notes_generation;

  run.task_text = std::string(unicode::trim_white_space(in.task_text));
  if (run.task_text.empty()) throw Error("task is empty");

  const tasks::AgentTaskRegistry& registry = in.recording.registry;
  std::optional<agent::Conversation> session;
  if (auto task = registry.get(in.recording.task_id); task && task->session_dir) {
    try {
      session = agent::load_conversation_session(*task->session_dir);
      try {
        run.earlier_messages = agent::restore_conversation_messages(*session);
      } catch (const Error&) {
      }
      try {
        run.history_prompt = agent::build_conversation_history_prompt(*session);
      } catch (const Error&) {
      }
    } catch (const Error&) {
      // Reported below as a missing session.
    }
  }

  llm::check_provider_credentials(in.recording.provider, in.recording.model);
  run.provider = llm::create_llm_provider(in.recording.provider, in.recording.model, in.recording.task_id);

  const auto task = registry.get(in.recording.task_id);
  if (!task) throw Error("task not found");
  run.selection = validate_platforms(task->sites);
  if (run.selection.front() == "auto") {
    run.automatic = true;
    for (const sites::SiteDefinition* site : sites::site_definitions()) run.sites.emplace_back(site->id);
    run.start_url = "about:blank";
  } else {
    run.sites = run.selection;
    if (const sites::SiteDefinition* first = sites::site_definition(run.sites.front())) {
      run.start_url = std::string(first->start_url);
    }
  }
  if (!session) throw Error("task has no conversation session");
  run.session = std::move(*session);
  run.slot = std::move(admitted.slot);
  run.lease = std::move(admitted.lease);
  return run;
}

std::string error_text(const std::exception& e) { return e.what(); }

// A failure of the run's own: a write that found its disk full is the coded
// refusal naming the folder.
std::string run_failure_text(const std::exception& e, const std::filesystem::path& run_dir) {
  return fs::is_disk_full_error(e.what()) ? disk_full_error(run_dir) : error_text(e);
}

}  // namespace

void run_agent_task(TaskRunInputs in, const TaskRunBody& body, std::stop_token stop) {
  const TaskRecording& recording = in.recording;
  const tasks::AgentTaskRegistry& registry = recording.registry;
  try {
    // 1. The task's conversation session names its page.
    std::string session_id;
    {
      const auto task = registry.get(recording.task_id);
      std::optional<agent::Conversation> session;
      if (task && task->session_dir) {
        try {
          session = agent::load_conversation_session(*task->session_dir);
        } catch (const Error&) {
        }
      }
      // The run's record is missing or unreadable: a folder problem, not a site's.
      if (!session) {
        throw BeforeRunFailure(command_error_json("preflight_run_record", "task has no conversation session"));
      }
      session_id = session->id;
    }

    AdmittedRun admitted = admit_run(in, session_id, stop);
    TaskTabGuard tab_guard(admitted.lease.target_id, in.runtime);

    // 6. The tab: a task finished meanwhile ends the run silently, its tab closed.
    if (!admitted.lease.session ||
        !record_task_tab(registry, recording.emit, recording.task_id, in.task_text, *admitted.lease.session, stop)) {
      return;
    }
    tab_guard.disarm();

    // 7. Start; a cancel that landed first stays, and the run ends silently.
    if (!record_task_start(recording, in.task_text)) return;

    // 8-10. The run and its outcome.
    std::optional<RunOutcome> outcome;
    std::string failure;
    std::optional<Coded> failure_coded;
    try {
      TaskRunContext run = prepare_run(in, admitted, session_id);
      outcome = body(run, stop);
    } catch (const Cancelled&) {
      if (stop.stop_requested()) return;  // the cancel command records the end
      failure = "task run cancelled";
    } catch (const RunEndedInFailure& e) {
      failure = error_text(e);
      failure_coded = e.coded();
    } catch (const std::exception& e) {
      // A run that met a full disk (its start, a record, the model's reply,
      // a tool's output) is refused as a start is: the person frees space or
      // chooses another folder.
      failure = run_failure_text(e, in.run_dir);
    }
    registry.remove_run_entry(recording.task_id);
    if (outcome) {
      record_task_completion(recording, *outcome);
    } else {
      record_task_failure(recording, failure, failure_coded);
    }
  } catch (const BeforeRunFailure& e) {
    finish_agent_task(recording, e.what());
  } catch (const Cancelled&) {
    // Stopped while waiting: whoever stopped the run records its end.
    if (!stop.stop_requested()) finish_agent_task(recording, "task run cancelled");
  } catch (const std::exception& e) {
    finish_agent_task(recording, run_failure_text(e, in.run_dir));
  }
}

struct StartSignal::State {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool fired = false;  // guarded by mutex
  bool closed = false;  // guarded by mutex
};

StartSignal::StartSignal() : state_(std::make_shared<State>()), sender_(true) {}
StartSignal::StartSignal(std::shared_ptr<State> state, bool sender) : state_(std::move(state)), sender_(sender) {}

StartSignal::~StartSignal() {
  if (!sender_ || !state_) return;
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->cv.notify_all();
}

void StartSignal::fire() {
  std::lock_guard lock(state_->mutex);
  state_->fired = true;
  state_->cv.notify_all();
}

bool StartSignal::wait(std::stop_token stop) const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, stop, [&] { return state_->fired || state_->closed; });
  return state_->fired;
}

StartSignal StartSignal::receiver() const { return StartSignal(state_, false); }

void spawn_task_run(TaskRunInputs inputs, StartSignal start, const TaskRunBody& body, std::stop_token stop) {
  if (!start.wait(stop)) return;
  run_agent_task(std::move(inputs), body, stop);
}

}  // namespace norva::runner

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "commands/command_table.h"
#include "commands/task_events.h"
#include "agent/runs/conversation.h"
#include "agent/tools/notes_registry.h"
#include "agent/runs/run_dir.h"
#include "runner/browser_admission.h"
#include "runner/platforms.h"
#include "runner/task_control.h"
#include "runner/task_preflight.h"
#include "runner/task_prompt.h"
#include "runner/task_runner.h"
#include "tasks/run_summary.h"
#include "util/deadline.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/time.h"
#include "util/unicode.h"

namespace norva::commands {

namespace {

auto task_log() { return log::logger("norva_app::commands::tasks"); }

runner::TaskControl task_control(const shell::AppHandle& app) {
  runner::TaskControl control;
  control.registry = app.registry();
  control.emit = [app](std::string_view task_id, std::string_view kind, std::string text,
                       std::optional<tasks::AgentTaskSnapshot> snapshot) {
    emit_task_event(app, &app.registry(), task_id, kind, std::move(text), std::move(snapshot));
  };
  control.telemetry = app.telemetry();
  control.runtime = app.runtime();
  control.spawn = [app](std::function<void(std::stop_token)> work) { app.spawn(std::move(work)); };
  return control;
}

runner::TaskRecording task_recording(const shell::AppHandle& app, const std::string& task_id,
                                     const std::optional<std::string>& provider,
                                     const std::optional<std::string>& model) {
  runner::TaskRecording recording;
  recording.registry = app.registry();
  recording.emit = [app](std::string_view id, std::string_view kind, std::string text,
                         std::optional<tasks::AgentTaskSnapshot> snapshot) {
    emit_task_event(app, &app.registry(), id, kind, std::move(text), std::move(snapshot));
  };
  recording.telemetry = app.telemetry();
  recording.task_id = task_id;
  recording.provider = provider;
  recording.model = model;
  return recording;
}

// Spawns the run of a queued turn on a thread of its own, registers its stop
// handle and releases it once the "queued" event went out.
void spawn_queued_run(const shell::AppHandle& app, runner::TaskRunInputs inputs, const std::string& queued_text,
                      const tasks::AgentTaskSnapshot& queued) {
  runner::StartSignal start;
  std::stop_source stop;
  const runner::TaskRunBody body = [app](runner::TaskRunContext& run, std::stop_token token) {
    const tasks::AgentTaskRegistry* registry = &app.registry();
    return runner::build_task_prompt(
        run,
        [app, registry](std::string_view id, tasks::AgentTaskEventKind kind,
                        std::optional<tasks::AgentTaskSnapshot> snapshot) {
          publish_task_event(app, registry, id, std::move(kind), std::move(snapshot));
        },
        token, [app](std::string_view event, const nlohmann::json& payload) { app.emit(event, payload); });
  };
  const std::string task_id = inputs.recording.task_id;
  // Detached on purpose: what stops the run is its handle in the registry,
  // not the thread. The process ends with _Exit at shutdown and does not
  // wait for a run, which may be in a model call; stopping it then would
  // record it as cancelled, while the next start records it as interrupted
  // from the task list, which is what happened to it.
  std::thread([inputs = std::move(inputs), receiver = start.receiver(), body, token = stop.get_token()]() mutable {
    runner::spawn_task_run(std::move(inputs), std::move(receiver), body, token);
  }).detach();
  if (auto handed_back = app.registry().attach_run_handle(task_id, stop)) {
    handed_back->request_stop();
    return;  // the signal goes unfired: the run never starts
  }
  emit_task_event(app, &app.registry(), task_id, "queued", queued_text, queued);
  start.fire();
}

// A full disk is the person's to mend: the refusal says which folder's disk it is.
void refuse_on_full_disk(const std::exception& e) {
  if (!fs::is_disk_full_error(e.what())) return;
  task_log()->warn("task start refused: the runs folder's disk is full error={}", e.what());
  throw Error(runner::disk_full_error());
}

CommandReply agent_task_start(CommandContext& call) {
  const shell::AppHandle& app = call.app;
  const std::vector<std::string> sites =
      runner::validate_platforms(call.args.optional_strings("sites").value_or(tasks::default_task_sites()));
  const std::string task(unicode::trim_white_space(call.args.string("task")));
  if (task.empty()) throw Error("task is empty");
  const std::optional<std::string> provider = call.args.optional_string("provider");
  const std::optional<std::string> model = call.args.optional_string("model");
  runner::task_preflight(provider, model);
  runner::check_run_disk_space(agent::runs_root_dir());

  const std::filesystem::path session_dir = agent::new_run_dir(runner::run_label(sites) + " " + task);
  agent::Conversation session;
  std::filesystem::path run_dir;
  try {
    session = agent::create_conversation_session(session_dir, model);
    run_dir = session.start_run(task);
  } catch (const std::exception& e) {
    // Nothing of a refused start is left behind: no task, no folder. A full
    // disk is refused as such, also in the standard library's error of a
    // folder it could not make.
    std::error_code removed;
    std::filesystem::remove_all(session_dir, removed);
    refuse_on_full_disk(e);
    throw Error(e.what()).add_context("failed to create desktop conversation session for task");
  }

  tasks::AgentTaskSnapshot queued;
  {
    auto state = app.registry().lock();
    state->id_counter += 1;
    queued.task_id = fmt::format("task-{}-{}", runner::now_ms(), state->id_counter);
    queued.task = task;
    queued.sites = sites;
    queued.provider = provider;
    queued.model = model;
    queued.status = std::string(tasks::kStatusQueued);
    queued.created_at = runner::now_ms();
    queued.run_dir = run_dir.string();
    queued.session_dir = session_dir.string();
    queued.current_message = task;
    queued.steps = 0;
    state->tasks.push_back(queued);
    tasks::save_tasks(state->tasks);
  }
  agent::next_notes_generation();
  const std::uint64_t notes_generation = agent::next_notes_generation();
  spawn_queued_run(app,
                   runner::TaskRunInputs{task_recording(app, queued.task_id, provider, model), app.runtime(), task,
                                         run_dir, notes_generation},
                   "task queued", queued);
  return CommandReply::json_text(queued.summary_json());
}

// A task is marked ended before its finisher records the ended run in the
// task's conversation. A reply that read the conversation in between would
// number its turn as if the ended one never happened, so a reply soon after
// the end waits briefly for that run to be recorded. A run that never gets
// recorded (the finisher failed to save) only costs the wait.
agent::Conversation load_conversation_with_ended_run(const tasks::AgentTaskSnapshot& task) {
  constexpr std::int64_t kRecentEndMs = 10'000;
  const Deadline deadline = Deadline::in(std::chrono::seconds(5));
  const bool ended_recently =
      task.run_dir && task.finished_at &&
      time_util::now_unix_ms() - static_cast<std::int64_t>(*task.finished_at) < kRecentEndMs;
  for (;;) {
    agent::Conversation session = agent::load_conversation_session(*task.session_dir);
    if (!ended_recently || deadline.expired()) return session;
    const bool recorded = std::any_of(session.runs.begin(), session.runs.end(),
                                      [&](const agent::Run& run) { return run.run_dir == *task.run_dir; });
    if (recorded) return session;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

constexpr std::string_view kStillRunning = "task is still running — wait for it to finish before replying";

// Continues a finished task: the follow-up message becomes a new turn of the
// task's conversation, queued like a new task.
CommandReply agent_task_reply(CommandContext& call) {
  const shell::AppHandle& app = call.app;
  const std::string task_id = call.args.string("taskId");
  const std::string message(unicode::trim_white_space(call.args.string("message")));
  if (message.empty()) throw Error("message is empty");
  const auto task = app.registry().get(task_id);
  if (!task) throw Error(fmt::format("unknown task: {}", task_id));
  if (tasks::is_unfinished_status(task->status)) throw Error(std::string(kStillRunning));
  const std::vector<std::string> sites = runner::validate_platforms(call.args.optional_strings("sites").value_or(task->sites));
  if (!task->session_dir) throw Error("task has no conversation to continue");
  runner::task_preflight(task->provider, task->model);
  runner::check_run_disk_space(*task->session_dir);

  agent::next_notes_generation();
  agent::Conversation session;
  try {
    session = load_conversation_with_ended_run(*task);
  } catch (const Error& e) {
    throw Error(fmt::format("failed to load conversation for task: {}", e.what()));
  }
  std::filesystem::path run_dir;
  try {
    run_dir = session.start_run(message);
  } catch (const std::exception& e) {
    refuse_on_full_disk(e);
    throw;
  }

  tasks::AgentTaskSnapshot queued;
  {
    auto state = app.registry().lock();
    tasks::AgentTaskSnapshot* stored = state->find(task_id);
    if (stored == nullptr) throw Error(fmt::format("unknown task: {}", task_id));
    // A second reply that passed the first check while this one was reading
    // the conversation finds the task queued here and is refused.
    if (tasks::is_unfinished_status(stored->status)) throw Error(std::string(kStillRunning));
    stored->status = std::string(tasks::kStatusQueued);
    stored->sites = sites;
    stored->run_dir = run_dir.string();
    stored->current_message = message;
    stored->steps = 0;
    stored->partial = false;
    stored->started_at.reset();
    stored->finished_at.reset();
    stored->run_id.reset();
    stored->final_text.reset();
    stored->error.reset();
    stored->input_tokens.reset();
    stored->output_tokens.reset();
    stored->cached_input_tokens.reset();
    stored->cache_creation_input_tokens.reset();
    stored->estimated_cost.reset();
    stored->cost_currency.reset();
    stored->degraded_reason.reset();
    tasks::save_tasks(state->tasks);
    queued = *stored;
  }
  queued = tasks::read_run_summary(std::move(queued));
  agent::next_notes_generation();
  const std::uint64_t notes_generation = agent::next_notes_generation();
  spawn_queued_run(app,
                   runner::TaskRunInputs{task_recording(app, task_id, task->provider, task->model), app.runtime(),
                                         message, run_dir, notes_generation},
                   "reply queued", queued);
  return CommandReply::json_text(queued.summary_json());
}

}  // namespace

// Binds agent_task_start, agent_task_reply, agent_task_cancel and agent_task_delete.
void register_task_run_commands(CommandTable& table) {
  table.bind("agent_task_start", agent_task_start);
  table.bind("agent_task_reply", agent_task_reply);
  table.bind("agent_task_cancel", [](CommandContext& call) {
    return CommandReply::json_text(runner::agent_task_cancel(task_control(call.app), call.args.string("taskId")));
  });
  table.bind("agent_task_delete", [](CommandContext& call) {
    runner::agent_task_delete(task_control(call.app), call.args.string("taskId"));
    return CommandReply::null();
  });
}

}  // namespace norva::commands

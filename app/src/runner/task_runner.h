#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/llm/provider.h"
#include "agent/llm/types.h"
#include "agent/runs/conversation.h"
#include "runner/browser_admission.h"
#include "runner/task_outcome.h"
#include "runtime/norva_runtime.h"
#include "util/channel.h"
#include "util/coded.h"
#include "util/error.h"

// The task runner: carries one queued turn of a task through the run queue,
// the browser admission, its own tab and the agent run to its recorded end.
namespace norva::runner {

// What a command hands to the run it spawns.
struct TaskRunInputs {
  TaskRecording recording;
  std::shared_ptr<runtime::NorvaRuntime> runtime;
  std::string task_text;
  std::filesystem::path run_dir;
  std::uint64_t notes_generation = 0;
};

// Everything the run itself gets once its task is running on its tab.
struct TaskRunContext {
  TaskRecording recording;
  std::shared_ptr<runtime::NorvaRuntime> runtime;
  BrowserRunSlot slot;
  runtime::PageLease lease;
  runtime::ChromeConnectOptions browser_options;
  std::string session_id;
  std::string task_text;  // trimmed
  // Every registered site in automatic mode, else the validated selection.
  std::vector<std::string> sites;
  std::vector<std::string> selection;
  bool automatic = false;
  std::string start_url;  // empty: none
  agent::Conversation session;
  std::vector<llm::ChatMessage> earlier_messages;
  std::string history_prompt;
  std::filesystem::path run_dir;
  std::uint64_t notes_generation = 0;
  llm::LlmProviderHandle provider;
};

// The agent loop ended with a failure of its own (the model's, a summary that
// did not finish): the task records its text as it is. Any other exception
// out of a run is the run's own, a write of it among them.
class RunEndedInFailure : public Error {
 public:
  explicit RunEndedInFailure(std::string message, std::optional<Coded> coded = std::nullopt)
      : Error(std::move(message)), coded_(std::move(coded)) {}
  // The failure as the window words it, when the loop's failure had a code.
  const std::optional<Coded>& coded() const { return coded_; }

 private:
  std::optional<Coded> coded_;
};

// Runs the agent on a prepared run; throws the run's failure.
using TaskRunBody = std::function<RunOutcome(TaskRunContext& run, std::stop_token stop)>;

// Carries the task's queued turn to its end; every outcome is recorded here.
// A stop (the task was cancelled or deleted) ends it at its next wait without
// recording anything; every held resource is given back on the way out.
void run_agent_task(TaskRunInputs inputs, const TaskRunBody& body, std::stop_token stop);

// The start signal of a spawned run: the command fires it after it recorded
// the "queued" event; dropped unfired, the run never starts.
class StartSignal {
 public:
  StartSignal();
  void fire();
  // True once fired; false when the sender was dropped unfired or `stop` came.
  bool wait(std::stop_token stop) const;
  // A receiving end for the run; the sender drops its end by going away.
  StartSignal receiver() const;
  ~StartSignal();
  StartSignal(StartSignal&&) noexcept = default;
  StartSignal& operator=(StartSignal&&) noexcept = default;

 private:
  struct State;
  StartSignal(std::shared_ptr<State> state, bool sender);
  std::shared_ptr<State> state_;
  bool sender_ = false;
};

// Waits for the start signal, then runs the task to its end.
void spawn_task_run(TaskRunInputs inputs, StartSignal start, const TaskRunBody& body, std::stop_token stop);

}  // namespace norva::runner

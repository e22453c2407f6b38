#include "agent/loop/agent_loop.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agent/llm/failure.h"
#include "agent/loop/call_signature.h"
#include "agent/loop/claim_check.h"
#include "agent/loop/compaction.h"
#include "agent/loop/screenshot_appendix.h"
#include "agent/loop/tool_dispatch.h"
#include "agent/runs/run_dir.h"
#include "agent/runs/run_folder.h"
#include "agent/runs/run_layout.h"
#include "agent/runs/run_record.h"
#include "agent/runs/utf8_text.h"
#include "agent/sandbox/shell_sandbox.h"
#include "agent/sandbox/write_bound.h"
#include "agent/tools/run_state.h"
#include "agent/tools/tool_output_fit.h"
#include "util/beneath.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"

namespace norva::agent {
namespace {

// The sandboxes read_file keeps for the run's next read end with the run.
struct EndsKeptSandboxes {
  EndsKeptSandboxes() = default;
  ~EndsKeptSandboxes() { end_kept_sandbox_roots(); }
  EndsKeptSandboxes(const EndsKeptSandboxes&) = delete;
  EndsKeptSandboxes& operator=(const EndsKeptSandboxes&) = delete;
};

using llm::ChatMessage;
using llm::ContentBlock;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTruncationNote =
    "[Note: your previous response was cut off by the output token limit and has been discarded. Respond "
    "again, more concisely. If you were producing the final answer, write the complete final answer now — "
    "prioritize covering the full structure over verbose detail.]";
constexpr std::string_view kBudgetNote =
    "[Execution budget: 5 tool-using steps remain. Prioritize completing the user's requested deliverable now. "
    "If the task requests a file, create, validate, and publish it before doing optional follow-up work.]";
constexpr std::string_view kIncompleteSummaryRetry =
    "Your previous tool-free summary was incomplete or truncated. Do not call tools or include reasoning-only "
    "output. Respond once with a concise, complete user-visible answer based only on the gathered evidence, "
    "clearly marking any missing information.";
constexpr std::string_view kUnverifiedClaimRetry =
    "Respond once with a concise, tool-free partial answer based only on evidence already gathered. Do not "
    "claim that any file was created, saved, exported, published, or is available for download unless an "
    "earlier successful publish_artifact result proves it. If the requested file was not published, say that "
    "clearly and put the useful summary directly in this response.";
constexpr std::uint32_t kBudgetNoteStepsLeft = 5;
constexpr std::uint32_t kMaxConsecutiveTruncations = 2;

auto logger() { return log::logger("norva_core::agent::loop"); }

// The output limit of every model call: the visible answer's budget, and for
// a thinking model its reasoning room on top, which it would otherwise spend
// from the answer's budget.
std::uint32_t output_limit(std::uint32_t answer_budget, const llm::LlmProvider& provider) {
  const std::uint64_t limit = std::uint64_t{answer_budget} + provider.reasoning_room();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::uint32_t>::max()));
}

constexpr std::size_t kQuotedArgumentsChars = 2000;

// Why a tool call whose arguments were not JSON is not run; the model reads
// it, with the text it wrote (a history replayed to a service that takes only
// JSON arguments holds that text nowhere else).
std::string invalid_arguments_reason(const std::string& raw) {
  std::string why = "arguments were not valid JSON";
  try {
    (void)json::parse_strict(raw);
  } catch (const std::exception& e) {
    why = fmt::format("arguments were not valid JSON: {}", e.what());
  }
  return fmt::format("{}. The arguments as written: {}", why, preview_text(raw, kQuotedArgumentsChars));
}

std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string_view stop_reason_variant(llm::StopReason reason) {
  switch (reason) {
    case llm::StopReason::EndTurn: return "EndTurn";
    case llm::StopReason::ToolUse: return "ToolUse";
    case llm::StopReason::MaxTokens: return "MaxTokens";
    case llm::StopReason::Other: return "Other";
  }
  return "Other";
}

// Says, every `interval` while a model call goes on, that the model is still
// answering: one thread for the run, started at its first call, rather than
// one for each call. A call's begin and end only mark it, waking nothing:
// the thread, idle, looks every `interval` whether a call goes on, and then
// sleeps until the call's next beat is due, so a step whose call ends
// before its first beat costs no thread switch.
class AnsweringHeartbeat {
 public:
  AnsweringHeartbeat(std::chrono::milliseconds interval, std::function<void(std::uint32_t, std::uint64_t)> beat)
      : interval_(interval), beat_(std::move(beat)) {}
  ~AnsweringHeartbeat() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  AnsweringHeartbeat(const AnsweringHeartbeat&) = delete;
  AnsweringHeartbeat& operator=(const AnsweringHeartbeat&) = delete;

  void begin(std::uint32_t step, Clock::time_point started) {
    {
      std::lock_guard lock(mutex_);
      call_ = Call{step, started, ++calls_};
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { beat_while_answering(); });
  }
  void end() {
    std::lock_guard lock(mutex_);
    call_.reset();
  }

 private:
  struct Call {
    std::uint32_t step = 0;
    Clock::time_point started;
    std::uint64_t number = 0;
  };

  void beat_while_answering() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!call_) {
        // A call begun meanwhile is found at the latest one interval after
        // it began, when its first beat is due.
        wake_.wait_for(lock, interval_, [&] { return stopping_ || call_.has_value(); });
        continue;
      }
      const Call call = *call_;
      const auto over = [&] { return stopping_ || !call_ || call_->number != call.number; };
      for (auto due = call.started + interval_; !wake_.wait_until(lock, due, over); due += interval_) {
        lock.unlock();
        beat_(call.step, millis_since(call.started));
        lock.lock();
      }
    }
  }

  const std::chrono::milliseconds interval_;
  const std::function<void(std::uint32_t, std::uint64_t)> beat_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Call> call_;  // guarded by mutex_
  std::uint64_t calls_ = 0;   // guarded by mutex_
  bool stopping_ = false;     // guarded by mutex_
  std::thread thread_;
};

struct RunFolderGuards {
  std::optional<fs::FolderGuard> conversation;
  std::optional<fs::FolderGuard> run;
};

class LoopRun {
 public:
  LoopRun(AgentLoopConfig config, const ToolList& tools, const std::string& task, llm::LlmProviderHandle provider,
          AgentEventSender events, std::stop_token stop)
      : config_(std::move(config)),
        tools_(tools),
        task_(task),
        provider_(std::move(provider)),
        events_(std::move(events)),
        stop_(std::move(stop)),
        prompt_builder_(config_.system_prompt ? config_.system_prompt
                                              : std::make_shared<BasicSystemPromptBuilder>()),
        max_tokens_(output_limit(config_.max_tokens, *provider_)) {}

  AgentRunResult run() {
    try {
      start();
    } catch (const std::exception& e) {
      // A folder of the run's layout that could not be made throws the
      // standard library's error: a start that did not fit is one all the same.
      if (run_log_) run_log_->set_interruption_reason(e.what());
      throw RunStartError(e.what());
    }
    // The figure the bound on what the run's commands write counts from,
    // taken now, off the first call's path.
    const RunWritesScope writes(run_dir_);
    const EndsKeptSandboxes kept_sandboxes;
    try {
      step_loop();
      summarise_if_needed();
      return finish();
    } catch (const Cancelled&) {
      close_cancelled();
      throw;
    } catch (const std::exception& e) {
      // Most often a record that could not be written; run.json, closed as
      // "interrupted" when the run is dropped, then says why (if it still can
      // be written).
      if (run_log_) run_log_->set_interruption_reason(e.what());
      throw;
    }
  }

 private:
  void start() {
    run_id_ = resolve_run_id(config_.run_id);
    run_dir_ = config_.run_dir ? *config_.run_dir : new_run_dir(task_);
    std::error_code ec;
    fs::create_folders(run_dir_, ec);
    if (ec) throw Error(fmt::format("failed to create run directory {}: {}", run_dir_.string(), ec.message()));
    guard_run_folders();
    run_state_ = std::make_shared<RunState>(task_);
    run_log_.emplace(write_run_json(run_dir_, run_id_, config_.session_id, task_, provider_->provider_name(),
                                    provider_->model()));
    if (config_.trace) {
      trace_ = config_.trace(RunTraceStart{run_dir_.string(), run_id_, task_, provider_->provider_name(),
                                           provider_->model(), config_.session_id, config_.history.size()});
    }
    if (!trace_) trace_ = std::make_unique<RunTraceSink>();
    context_ = ToolContext(run_id_, run_dir_)
                   .with_folder_guards(folder_guards_)
                   .with_run_state(run_state_)
                   .with_run_option(config_.tool_context_value)
                   .with_notes_generation(config_.notes_generation)
                   .with_stop_token(stop_);
    for (const auto& name : config_.seen_names) context_->enabled_names().insert(name);
    history_ = std::move(config_.history);
    task_index_ = trace_cursor_ = history_.size();
    earlier_ = history_.empty() ? EarlierHistory::No : EarlierHistory::Yes;
    for (const auto& message : history_) {
      for (const auto& block : message.content.to_blocks()) {
        if (const auto* use = block.get_if<ContentBlock::ToolUse>()) call_ids_.insert(use->id);
      }
    }
    history_.push_back(ChatMessage::user(task_));
    publish(AgentStarted{run_id_, task_, provider_->label()});
    system_prompt_ = prompt_builder_->build({}, config_.extra_instructions);
  }

  // The run's folder and the conversation's around it are writable by the
  // agent's commands: from here on norva reaches its records there without
  // following a link, and the run stops once the run folder at its path is
  // not the one made here. The run folder's identity goes into the
  // conversation's records, so that readers after a restart hold it to the
  // same line (agent/runs/run_folder.h). Its layout (agent/runs/run_layout.h)
  // is made now, before any tool runs, so that the sandbox holds every name
  // of it out of the commands' reach: its folders, and the records written
  // only later as placeholders, so that a run cut off before its end leaves
  // no words of a command's there. An empty placeholder is cheap to lose:
  // it is not flushed.
  void guard_run_folders() {
    auto guards = std::make_shared<RunFolderGuards>();
    if (const auto conversation = conversation_of_run(run_dir_)) guards->conversation.emplace(*conversation);
    guards->run.emplace(run_dir_);
    record_run_folder_identity(run_dir_, guards->run->identity());
    for (const RunFolderEntry& entry : kRunFolderLayout) {
      if (entry.kind == RunEntryKind::Folder) fs::create_folders(run_dir_ / entry.name);
      if (entry.kind == RunEntryKind::Placeholder) {
        fs::write_file_atomic(run_dir_ / entry.name, entry.placeholder, fs::kDefaultFileMode,
                              fs::Durability::ProgramCrash);
      }
    }
    folder_guards_ = std::move(guards);
  }

  void publish(AgentEvent event) { events_.send(std::move(event)); }

  void check_stop() const {
    if (stop_.stop_requested()) throw Cancelled("agent run cancelled");
  }

  std::vector<ChatMessage> messages_since_cursor() const {
    const std::size_t from = std::min(trace_cursor_, history_.size());
    return {history_.begin() + static_cast<std::ptrdiff_t>(from), history_.end()};
  }

  bool compact() {
    if (!compact_history(history_, config_.compaction_threshold, config_.compaction_keep, task_index_, earlier_)) {
      return false;
    }
    trace_cursor_ = history_.size();
    return true;
  }

  struct CallResult {
    std::optional<llm::LLMResponse> reply;
    std::string error;
    // What the window shows for the failure, in its language.
    std::optional<Coded> coded;
    std::uint64_t duration_ms = 0;
  };

  // Writes the request record, calls the model and records the reply or the
  // failure (record, trace span, event).
  CallResult call_model(std::uint32_t step, const std::vector<llm::ToolDefinition>& definitions,
                        UserVisible visible) {
    const nlohmann::json body = provider_->request_body(system_prompt_, history_, definitions, max_tokens_);
    write_llm_request(*run_log_, step, body);
    const auto started = Clock::now();
    CallResult result;
    // A long reply (a thinking model's) may take minutes: the run's activity
    // keeps saying the model is still answering.
    answering_.begin(step, started);
    try {
      result.reply = call_model_with_retry(*provider_, system_prompt_, history_, definitions, max_tokens_,
                                           step, config_.retry, stop_);
    } catch (const std::exception& e) {
      answering_.end();
      if (stop_.stop_requested()) throw Cancelled("agent run cancelled");
      result.error = e.what();
      result.coded = llm::failure_coded(e, provider_->error_label());
    }
    answering_.end();
    result.duration_ms = millis_since(started);
    if (result.reply) give_calls_unique_ids(*result.reply, step);
    if (!result.reply) {
      write_llm_error_record(*run_log_, step, result.error, result.duration_ms, result.coded);
      trace_->record_failed_chat_span(step, result.duration_ms, system_prompt_, messages_since_cursor(),
                                      result.error);
      return result;
    }
    write_llm_record(*run_log_, step, *result.reply, result.duration_ms, visible);
    trace_->record_chat_span(step, result.duration_ms, system_prompt_, messages_since_cursor(), *result.reply);
    trace_cursor_ = history_.size();
    usage_.accumulate(result.reply->usage);
    return result;
  }

  // A call whose id is empty or already in the history (this reply's
  // included) gets a fresh one of its own, before anything records it: the
  // services refuse a history whose ids repeat, and a result must name its
  // call alone.
  void give_calls_unique_ids(llm::LLMResponse& reply, std::uint32_t step) {
    for (auto& call : reply.tool_calls) {
      if (!call.id.empty() && !call_ids_.contains(call.id)) {
        call_ids_.insert(call.id);
        continue;
      }
      std::string fresh;
      do {
        fresh = fmt::format("call_norva_{}_{}", step, ++local_ids_);
      } while (call_ids_.contains(fresh));
      logger()->warn("tool call id replaced step={} id={} new_id={}", step, call.id, fresh);
      call.id = fresh;
      call_ids_.insert(std::move(fresh));
    }
  }

  void step_loop() {
    while (step_ < config_.max_steps) {
      // The run folder is found at its path once a step, and again after
      // every tool call: the step's records go beneath the folder held
      // either way.
      const fs::FolderCheckScope checked;
      check_stop();
      ++step_;
      context_ = context_->with_step(step_);
      publish(AgentStep{step_});
      logger()->debug("agent step start step={}", step_);

      const auto definitions = available_tool_definitions(tools_, *context_);
      std::vector<std::string> names;
      for (const auto& definition : definitions) names.push_back(definition.name);
      system_prompt_ = prompt_builder_->build(names, config_.extra_instructions);
      if (compact()) context_->clear_loaded_skills();

      CallResult call = call_model(step_, definitions, UserVisible::Yes);
      if (!call.reply) {
        logger()->warn("backend error step={} error={}", step_, call.error);
        publish(AgentApiError{call.error, step_, call.coded});
        error_ = "API error: " + call.error;
        error_coded_ = call.coded;
        return;
      }
      const llm::LLMResponse& reply = *call.reply;
      const SplitTexts split = split_thinking_texts(reply.text_blocks);
      if (!utf8::trim(reply.reasoning_content).empty()) publish(AgentReasoning{reply.reasoning_content, step_});
      if (!split.thinking.empty()) publish(AgentReasoning{join(split.thinking, "\n"), step_});

      if (reply.stop_reason == llm::StopReason::MaxTokens && reply.tool_calls.empty()) {
        set_llm_response_visibility(*run_log_, step_, UserVisible::No);
        ++truncations_;
        logger()->warn("response truncated by max_tokens with no tool calls step={} truncation_retries={}", step_,
                       truncations_);
        if (truncations_ > kMaxConsecutiveTruncations) {
          degraded_reason_ = fmt::format("model output was truncated by the max_tokens limit ({}) {} times in a row",
                                         max_tokens_, truncations_);
          logger()->warn("forcing a concise summary after repeated truncation step={} error={}", step_,
                         *degraded_reason_);
          return;
        }
        history_.push_back(ChatMessage::user(std::string(kTruncationNote)));
        continue;
      }
      truncations_ = 0;
      history_.push_back(ChatMessage::assistant(build_assistant_message(reply, split.visible)));
      for (const auto& text : split.visible) {
        publish(AgentAssistant{text, step_});
        final_text_ = text;
      }
      run_state_->record_assistant_step(step_, join(split.visible, "\n"), tool_calls_as_json(reply.tool_calls));
      if (reply.tool_calls.empty()) {
        final_answer_ = true;
        return;
      }

      std::vector<ContentBlock> results;
      for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
        run_tool_call(reply.tool_calls[i], static_cast<std::uint32_t>(i + 1), results);
      }
      const std::uint32_t left = config_.max_steps > step_ ? config_.max_steps - step_ : 0;
      if (left == kBudgetNoteStepsLeft) results.emplace_back(ContentBlock::Text{std::string(kBudgetNote)});
      history_.push_back(ChatMessage::user(std::move(results)));
      if (degraded_reason_) return;
    }
  }

  void run_tool_call(const llm::ToolCall& call, std::uint32_t sequence, std::vector<ContentBlock>& results) {
    auto& issued = call_registry_[call_signature(call.name, call.input)];
    issued.push_back(step_);
    const auto repeat_count = static_cast<std::uint32_t>(issued.size());

    const auto tool = find_tool(tools_, call.name);
    nlohmann::json input = call.input;
    if (tool) {
      if (auto prepared = tool->prepare_input(call.input)) input = std::move(*prepared);
    }
    RunRecord record = start_tool_call_record(*run_log_, step_, sequence, call.name, input);
    auto [sender, receiver] = make_tool_event_channel();
    const ToolContext call_context = context_->with_tool_name(call.name).with_call_id(call.id).with_event_sink(sender);
    publish(AgentToolCall{call.id, call.name, input, step_, sequence, repeat_count});
    run_state_->record_tool_call(step_, call.name, input);
    const auto started = Clock::now();

    const auto relay = [&](ToolProgress progress) {
      publish(AgentToolProgress{std::move(progress), call.id, call.name, step_, sequence});
    };
    ToolOutcome outcome;
    if (degraded_reason_) {
      std::string reason = fmt::format("tool skipped because recovery already failed: {}", *degraded_reason_);
      outcome = {{text_block("Error: " + reason)}, false, std::move(reason)};
    } else if (call.raw_arguments) {
      // Running the tool with guessed input would hide the mistake; the
      // model gets to see it and call again.
      std::string reason = invalid_arguments_reason(*call.raw_arguments);
      outcome = {{text_block("Error: " + reason)}, true, std::move(reason)};
    } else {
      outcome = execute_with_recovery(call, sequence, input, call_context, receiver, relay);
    }
    for (auto& progress : receiver.drain()) relay(std::move(progress));
    // The one place a tool's result enters the run: the model, the records,
    // the trace and the events all get it from here.
    redact_tool_outcome(outcome);
    fs::check_guarded_folder(run_dir_);
    const std::uint64_t duration_ms = millis_since(started);

    write_tool_output_json(record, nlohmann::json(outcome.content), duration_ms, outcome.error,
                           {outcome.coded, outcome.notes});
    const nlohmann::json content = tool_result_blocks_json(outcome.content);
    const std::string summary = preview_text(tool_result_text(outcome.content), kToolResultPreviewChars);
    trace_->record_tool_span(step_, sequence, call.name, input, duration_ms, content, outcome.error);
    publish(AgentToolResult{call.id, call.name, summary, outcome.error, input, content, duration_ms, step_, sequence,
                            outcome.coded, outcome.notes});
    run_state_->record_tool_result(step_, call.name, input, summary, static_cast<double>(duration_ms) / 1000.0);

    std::vector<ToolResultBlock> history_content = compact_history_images(outcome.content);
    if (repeat_count > 2) {
      history_content.push_back(text_block(fmt::format(
          "[Note: you have called {} with these exact arguments {} times and the result is not changing. Stop "
          "repeating this call. Proceed with the information you already have — if something cannot be found, "
          "say so and complete the task with what is available.]",
          call.name, repeat_count)));
    }
    results.emplace_back(ContentBlock::ToolResult{call.id, std::move(history_content)});
  }

  ToolOutcome execute_with_recovery(const llm::ToolCall& call, std::uint32_t sequence, const nlohmann::json& input,
                                    const ToolContext& call_context, ToolEventReceiver& receiver,
                                    const std::function<void(ToolProgress)>& relay) {
    AlreadyRetried retried = AlreadyRetried::No;
    while (true) {
      ToolOutcome outcome = run_tool_with_progress(
          [tools = tools_, name = call.name, input, call_context] {
            return dispatch_tool_call(tools, name, input, call_context);
          },
          receiver, relay, stop_);
      check_stop();
      if (!config_.browser_recovery) return outcome;
      const RecoveryOutcome recovery = config_.browser_recovery->recover(call.name, retried, stop_, call.id);
      check_stop();
      if (std::holds_alternative<RecoveryNotNeeded>(recovery)) return outcome;
      if (std::holds_alternative<RecoveryRecovered>(recovery)) {
        if (retried == AlreadyRetried::No) {
          retried = AlreadyRetried::Yes;
          logger()->info("tool dependency recovered; retrying step={} sequence={} tool={}", step_, sequence,
                         call.name);
          continue;
        }
        degraded_reason_ = fmt::format("{} still requires recovery after its single retry", call.name);
        browser_lost_ = true;
        outcome.content.push_back(text_block(
            fmt::format("[Tool execution stopped: {}. Use prior results for the final answer.]", *degraded_reason_)));
        return outcome;
      }
      degraded_reason_ = std::get<RecoveryUnavailable>(recovery).reason;
      browser_lost_ = true;
      outcome.content.push_back(text_block(
          fmt::format("[Browser tools are unavailable: {}. Use prior results for the final answer.]", *degraded_reason_)));
      return outcome;
    }
  }

  void summarise_if_needed() {
    std::string instruction;
    if (degraded_reason_) {
      logger()->info("degraded execution; forcing partial summary step={} reason={}", step_, *degraded_reason_);
      instruction = fmt::format(
          "The task could not continue normally: {}. Do not call any more tools. Produce the best possible final "
          "answer now in the same language as the original task, using only evidence already present in the tool "
          "results and conversation. Clearly label the answer as partial, distinguish verified facts from missing "
          "information, and never guess or invent values.",
          *degraded_reason_);
    } else if (step_ >= config_.max_steps) {
      logger()->info("reached max_steps, forcing final summary step={}", step_);
      instruction = fmt::format(
          "You have reached the maximum of {} tool-using steps. Do not call any more tools. Based on the evidence "
          "already gathered, produce the best possible final answer for the user now in the same language as the "
          "original task. If information is incomplete, state what is known, what is missing, and give your "
          "best-effort conclusion.",
          config_.max_steps);
    }
    if (final_answer_ || error_ || instruction.empty()) return;
    forced_summary(std::move(instruction));
  }

  void accept(const std::vector<std::string>& texts, std::uint32_t step) {
    for (const auto& text : texts) {
      publish(AgentAssistant{text, step});
      final_text_ = text;
    }
  }

  void forced_summary(std::string instruction) {
    const bool has_publish_tool = find_tool(tools_, "publish_artifact") != nullptr;
    // The summary is asked for without tools, so its prompt offers none.
    system_prompt_ = prompt_builder_->build({}, config_.extra_instructions);
    std::string text = std::move(instruction);
    for (std::uint32_t attempt = 0; attempt < 2; ++attempt) {
      check_stop();
      const std::uint32_t step = step_ + attempt + 1;
      history_.push_back(ChatMessage::user(text));
      compact();
      CallResult call = call_model(step, {}, UserVisible::No);
      if (!call.reply) {
        logger()->warn("forced summary error step={} error={}", step, call.error);
        publish(AgentApiError{call.error, step, call.coded});
        error_ = call.error;
        error_coded_ = call.coded;
        return;
      }
      const llm::LLMResponse& reply = *call.reply;
      const SplitTexts split = split_thinking_texts(reply.text_blocks);
      const std::string summary = join(split.visible, "\n\n");
      const bool complete = reply.stop_reason != llm::StopReason::MaxTokens && !split.visible.empty() &&
                            reply.tool_calls.empty() && !has_textual_tool_call_markup(summary);
      if (!complete) {
        logger()->warn(
            "forced summary was incomplete step={} summary_attempt={} stop_reason={} visible_blocks={} tool_calls={}",
            step, attempt, llm::stop_reason_name(reply.stop_reason), split.visible.size(), reply.tool_calls.size());
        if (attempt == 0) {
          text = kIncompleteSummaryRetry;
          continue;
        }
        std::string message = fmt::format(
            "forced summary did not produce complete visible text after two attempts (stop reason: {})",
            stop_reason_variant(reply.stop_reason));
        publish(AgentApiError{message, step});
        error_ = std::move(message);
        return;
      }
      const DeliverableVerdict verdict = deliverable_verdict(
          task_, reply, summary, *run_state_,
          has_publish_tool ? PublishToolRegistered::Yes : PublishToolRegistered::No,
          degraded_reason_ ? RunDegraded::Yes : RunDegraded::No);
      switch (verdict.kind) {
        case DeliverableVerdict::Kind::Accept: {
          set_llm_response_visibility(*run_log_, step, UserVisible::Yes);
          accept(split.visible, step);
          return;
        }
        case DeliverableVerdict::Kind::PartialNote: {
          set_llm_response_visibility(*run_log_, step, UserVisible::Yes);
          logger()->warn("forced summary preserved as a partial result step={} reason={}", step, verdict.message);
          degraded_reason_ = verdict.message;
          accept(split.visible, step);
          return;
        }
        case DeliverableVerdict::Kind::Replace: {
          logger()->warn("forced summary did not finish the task step={}", step);
          if (!verdict.unverified_claim) {
            final_text_ = verdict.message;
            publish(AgentApiError{verdict.message, step});
            error_ = verdict.message;
            return;
          }
          if (attempt == 0) {
            text = kUnverifiedClaimRetry;
            continue;
          }
          const std::string fallback = unverified_deliverable_fallback(task_, summary);
          replace_llm_response_text(*run_log_, step, fallback);
          logger()->warn("replaced an unverified artifact claim with a partial result step={}", step);
          degraded_reason_ =
              contains_cjk(task_)
                  ? "请求的交付文件未经过验证并成功发布；已保留下方基于现有数据的部分结果。"
                  : "The requested deliverable was not verified and published; the evidence-based partial result "
                    "is preserved below.";
          accept({fallback}, step);
          return;
        }
      }
    }
  }

  void write_report() {
    try {
      fs::write_file_atomic(run_dir_ / "report.md", append_screenshot_artifacts(final_text_, run_state_));
    } catch (const std::exception& e) {
      logger()->warn("failed to write report.md path={} error={}", run_dir_.string(), e.what());
    }
  }

  AgentRunResult finish() {
    if (!error_) {
      publish(AgentDone{run_id_, final_text_, degraded_reason_, step_, degraded_reason_.has_value()});
    }
    write_report();
    const std::string status = error_ ? "failed" : "completed";
    finish_run_record(*run_log_, status, step_, usage_, error_, degraded_reason_, error_coded_);
    trace_->finish(status, step_, usage_, error_, degraded_reason_);
    return {usage_, run_id_, run_dir_, final_text_, error_, degraded_reason_, step_, browser_lost_, error_coded_};
  }

  // A cancelled run keeps what it recorded so far; run.json says so.
  void close_cancelled() {
    const std::optional<std::string> reason = "cancelled by user";
    try {
      finish_run_record(*run_log_, "cancelled", step_, usage_, reason, degraded_reason_);
    } catch (const std::exception& e) {
      logger()->warn("failed to mark run cancelled path={} error={}", run_dir_.string(), e.what());
    }
    trace_->finish("cancelled", step_, usage_, reason, degraded_reason_);
  }

  AgentLoopConfig config_;
  const ToolList& tools_;
  const std::string& task_;
  llm::LlmProviderHandle provider_;
  AgentEventSender events_;
  std::stop_token stop_;
  std::shared_ptr<const SystemPromptBuilder> prompt_builder_;
  // Output limit of every model call (the answer's budget plus reasoning room).
  std::uint32_t max_tokens_;

  std::string run_id_;
  std::filesystem::path run_dir_;
  // The run's folder and its conversation's, guarded for the run and for
  // what its tools leave working in the background (the context holds them).
  std::shared_ptr<const RunFolderGuards> folder_guards_;
  std::shared_ptr<RunState> run_state_;
  std::optional<RunRecord> run_log_;
  std::unique_ptr<RunTraceSink> trace_;
  std::optional<ToolContext> context_;
  std::vector<ChatMessage> history_;
  std::size_t task_index_ = 0;
  std::size_t trace_cursor_ = 0;
  EarlierHistory earlier_ = EarlierHistory::No;
  std::string system_prompt_;

  std::uint32_t step_ = 0;
  std::uint32_t truncations_ = 0;
  AnsweringHeartbeat answering_{config_.answering_interval,
                                [this](std::uint32_t step, std::uint64_t ms) { publish(AgentStep{step, ms}); }};
  // Call signature -> the steps in which that exact call was issued.
  std::map<std::string, std::vector<std::uint32_t>> call_registry_;
  // Every tool-call id the history holds, and the count of ids given locally.
  std::set<std::string> call_ids_;
  std::uint32_t local_ids_ = 0;
  std::string final_text_;
  llm::TokenUsage usage_;
  std::optional<std::string> error_;
  std::optional<Coded> error_coded_;
  std::optional<std::string> degraded_reason_;
  bool browser_lost_ = false;  // set with degraded_reason_ by a failed browser recovery
  bool final_answer_ = false;
};

}  // namespace

AgentRunResult run_agent_loop(AgentLoopConfig config, const ToolList& tools, const std::string& task,
                              llm::LlmProviderHandle provider, AgentEventSender events, std::stop_token stop) {
  LoopRun run(std::move(config), tools, task, std::move(provider), std::move(events), std::move(stop));
  return run.run();
}

}  // namespace norva::agent

#include "agent/loop/tool_dispatch.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agent/loop/call_signature.h"
#include "util/error.h"
#include "util/log.h"
#include "util/secrets.h"

namespace norva::agent {
namespace {

// How often a running tool's progress queue is looked at. The queue cannot
// wake a waiter, so the loop polls it while it waits for the tool itself.
constexpr auto kProgressPoll = std::chrono::milliseconds(10);

auto loop_log() { return log::logger("norva_core::agent::loop"); }

// The texts a code's parameters hold, at any depth (a note within a
// refusal), as secrets::redact leaves them.
void redact_strings(nlohmann::ordered_json& value) {
  if (value.is_string()) {
    value = secrets::redact(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) redact_strings(item);
  }
}

ToolOutcome message_outcome(std::string message) {
  return {{text_block("Error: " + message)}, true, std::move(message)};
}

ToolOutcome execute(const ToolList& tools, std::string_view name, const nlohmann::json& input,
                    const ToolContext& context) {
  const auto tool = find_tool(tools, name);
  if (!tool) return message_outcome(fmt::format("Unknown tool '{}'", name));
  if (!tool->is_available(context)) return message_outcome(fmt::format("Tool '{}' is not currently available", name));
  try {
    ToolResult result = tool->call(input, context);
    std::optional<std::string> reason;
    std::optional<Coded> coded;
    if (result.is_error) {
      reason = std::move(result.failure);
      if (reason) coded = std::move(result.failure_coded);
    }
    return {std::move(result.content), result.is_error, std::move(reason), std::move(coded), std::move(result.notes)};
  } catch (const Cancelled&) {
    if (context.stop_token().stop_requested()) throw;
    return {{text_block(fmt::format("Error executing {}: cancelled", name))}, true, "cancelled"};
  } catch (const CodedError& e) {
    std::string text = e.what();
    return {{text_block(fmt::format("Error executing {}: {}", name, text))}, true, std::move(text), e.coded()};
  } catch (const std::exception& e) {
    std::string text = e.what();
    return {{text_block(fmt::format("Error executing {}: {}", name, text))}, true, std::move(text)};
  }
}

}  // namespace

ToolOutcome dispatch_tool_call(const ToolList& tools, std::string_view name, const nlohmann::json& input,
                               const ToolContext& context) {
  ToolOutcome outcome = execute(tools, name, input, context);
  observe_tool_outcome(context, name, input, outcome.succeeded() ? CallSucceeded::Yes : CallSucceeded::No);
  return outcome;
}

void redact_tool_outcome(ToolOutcome& outcome) {
  for (ToolResultBlock& block : outcome.content) {
    if (auto* text = std::get_if<TextBlock>(&block)) text->text = secrets::redact(text->text);
  }
  if (outcome.error) outcome.error = secrets::redact(*outcome.error);
  if (outcome.coded) redact_strings(outcome.coded->params);
  for (CodedText& note : outcome.notes) {
    note.text = secrets::redact(note.text);
    redact_strings(note.coded.params);
  }
}

ToolOutcome run_tool_with_progress(std::function<ToolOutcome()> call, ToolEventReceiver& progress,
                                   const std::function<void(ToolProgress)>& publish, std::stop_token stop,
                                   std::chrono::milliseconds cancel_grace) {
  // Not std::async: its future waits for the worker when destroyed, so a tool
  // that ignores its stop token would hold the cancelled run until it ends.
  auto task = std::make_shared<std::packaged_task<ToolOutcome()>>(std::move(call));
  std::future<ToolOutcome> running = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  std::optional<std::chrono::steady_clock::time_point> give_up_at;
  while (running.wait_for(kProgressPoll) != std::future_status::ready) {
    for (auto& event : progress.drain()) publish(std::move(event));
    if (!stop.stop_requested()) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!give_up_at) {
      give_up_at = now + cancel_grace;
    } else if (now >= *give_up_at) {
      loop_log()->warn("tool ignored cancellation; abandoning it grace_ms={}", cancel_grace.count());
      throw Cancelled("tool call abandoned after cancellation");
    }
  }
  for (auto& event : progress.drain()) publish(std::move(event));
  return running.get();
}

std::vector<nlohmann::json> tool_calls_as_json(const std::vector<llm::ToolCall>& calls) {
  std::vector<nlohmann::json> out;
  out.reserve(calls.size());
  for (const auto& call : calls) out.push_back({{"input", call.input}, {"name", call.name}});
  return out;
}

}  // namespace norva::agent

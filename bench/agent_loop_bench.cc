// The step loop's own cost per step: an in-process model that answers at
// once and a tool that returns at once, so what is measured is the loop's
// bookkeeping, its events and the records it writes into the run directory
// (request and reply records, the tool call's folder, run.json).
// Goal: under 5 ms per step.

#include <atomic>
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "agent/agent_loop.h"
#include "testing/test_env.h"

namespace norva::agent {
namespace {

constexpr std::uint32_t kStepsPerRun = 20;

class InstantProvider : public llm::LlmProvider {
 public:
  std::string label() const override { return "bench:instant"; }
  std::string provider_name() const override { return "bench"; }
  std::string model() const override { return "instant"; }
  nlohmann::json request_body(const std::string& system, const std::vector<llm::ChatMessage>& messages,
                              const std::vector<llm::ToolDefinition>& tools, std::uint32_t max_tokens) const override {
    return {{"system", system}, {"messages", messages.size()}, {"tools", tools.size()}, {"max_tokens", max_tokens}};
  }
  llm::LLMResponse complete(const std::string&, const std::vector<llm::ChatMessage>& messages,
                            const std::vector<llm::ToolDefinition>& tools, std::uint32_t,
                            std::stop_token) const override {
    llm::LLMResponse reply;
    reply.usage.input_tokens = 100;
    reply.usage.output_tokens = 10;
    if (tools.empty() || messages.size() >= 2 * kStepsPerRun) {
      reply.text_blocks = {"done"};
      return reply;
    }
    const auto n = calls_.fetch_add(1);
    reply.text_blocks = {"Looking further."};
    reply.tool_calls = {{"call-" + std::to_string(n), "noop", {{"n", n}}}};
    reply.stop_reason = llm::StopReason::ToolUse;
    return reply;
  }

 private:
  mutable std::atomic<std::uint64_t> calls_{0};
};

class NoopTool : public AgentTool {
 public:
  std::string name() const override { return "noop"; }
  std::string description() const override { return "does nothing"; }
  nlohmann::json input_schema() const override { return {{"type", "object"}}; }
  bool works_without_browser() const override { return true; }
  ToolResult call(nlohmann::json input, const ToolContext&) override { return ToolResult::text(input.dump()); }
};

void BM_AgentLoopStep(benchmark::State& state) {
  testing::TempDir dir;
  const auto provider = std::make_shared<InstantProvider>();
  const ToolList tools = {std::make_shared<NoopTool>()};
  AgentEventSender events(4096);
  auto receiver = events.subscribe();
  std::uint64_t steps = 0;
  std::uint64_t runs = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    AgentLoopConfig config;
    config.max_steps = kStepsPerRun + 5;
    config.run_dir = dir.path() / ("run-" + std::to_string(runs++));
    const AgentRunResult result = run_agent_loop(std::move(config), tools, "benchmark task", provider, events);
    steps += result.steps;
    while (receiver.try_recv().ok()) {
    }
  }
  // Includes draining the events, which a task listener would do anyway.
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  state.counters["ms_per_step"] = steps == 0 ? 0.0 : elapsed.count() / static_cast<double>(steps);
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_AgentLoopStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace norva::agent

BENCHMARK_MAIN();

// The cost of telemetry to its callers and of redaction.
// Goals: DesktopTelemetry::track under 2 µs (median), redact_text_secrets of
// 150,000 bytes under 2 ms.

#include <string>

#include <benchmark/benchmark.h>

#include "telemetry/desktop_telemetry.h"
#include "telemetry/redaction.h"
#include "testing/test_env.h"

namespace norva::telemetry {
namespace {

// Recording only enqueues; the worker writes the local event log meanwhile
// (no upload address), and a full queue drops, as in the application.
void BM_Track(benchmark::State& state) {
  testing::TempDir dir;
  TelemetryOptions options;
  options.service_url.clear();
  const DesktopTelemetry store = DesktopTelemetry::open(dir.path(), options);
  std::int64_t n = 0;
  for (auto _ : state) {
    store.track("norva_tool_call", nlohmann::json{{"tool_name", "search"}, {"step", ++n}});
  }
}
BENCHMARK(BM_Track)->Unit(benchmark::kNanosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Tool output as it reaches a trace: prose, JSON with secrets, URLs, keys.
std::string sample_text(std::size_t bytes) {
  const std::string chunk =
      "The page at https://www.example.com/search?q=cafe&access_token=abc123 lists 20 cafes. "
      "{\"note_id\": \"n-1\", \"password\": \"hunter2\", \"title\": \"Latte art\"} "
      "Authorization: Bearer abcdefghijklmnopqrstuvwxyz key sk-abcdefghijklmnopqrst "
      "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl and plain words to fill a line.\n";
  std::string text;
  while (text.size() < bytes) text += chunk;
  text.resize(bytes);
  return text;
}

void BM_RedactTextSecrets(benchmark::State& state) {
  const std::string text = sample_text(150'000);
  for (auto _ : state) benchmark::DoNotOptimize(redact_text_secrets(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactTextSecrets)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace norva::telemetry

BENCHMARK_MAIN();

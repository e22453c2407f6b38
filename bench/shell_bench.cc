// The desktop application's start: from starting `norva --no-window` to the
// first page (the launch address followed and the document served), and the
// process's resident memory once it idles.
// Goals: start to first page under 300 ms; idle RSS under 60 MB.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "testing/norva_app.h"

namespace norva::shell {
namespace {

// Resident set size of a process in bytes, from /proc.
double resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}

void BM_StartToFirstPage(benchmark::State& state) {
  for (auto _ : state) {
    testing::NorvaApp app;
    const auto page = app.request("GET", "/", app.session_headers(false));
    if (page.status != 200) state.SkipWithError("the first page was not served");
    state.PauseTiming();
    app.stop(SIGTERM);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToFirstPage)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_IdleResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    testing::NorvaApp app;
    app.request("GET", "/", app.session_headers(false));
    app.invoke("agent_task_list");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["rss_mb"] = resident_bytes(app.process().pid()) / (1024.0 * 1024.0);
    app.stop(SIGTERM);
  }
}
BENCHMARK(BM_IdleResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace norva::shell

BENCHMARK_MAIN();

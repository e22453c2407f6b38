// Median time of one on-device OCR of a 1280 x 800 screenshot (three English
// and three Chinese lines) through the process-wide engine, after warm-up.
// It also records the engine's model inputs of one run, with the model files,
// in the output folder (NORVA_OCR_BENCH_DIR, default <tmp>/norva-ocr-bench),
// so that bench/ocr_anchor.js can time the bare det+rec inference of the same
// models and tensors under onnxruntime-node; scripts/bench.sh compares them.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "media/ocr/ocr_engine.h"
#include "media/ocr/ocr_onnx.h"
#include "platform/process_hardening.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "util/error.h"
#include "util/fs.h"

// ONNX Runtime keeps two small processor-description blocks for the life of
// the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace {

namespace stdfs = std::filesystem;
using norva::runtime::OcrBatchItem;
using norva::runtime::OcrEngine;

stdfs::path g_out_dir;
std::string g_screenshot;
double g_median_ms = 0;
double g_median_cpu_ms = 0;

std::string take_screenshot(const stdfs::path& dir) {
  const auto chromium = norva::testing::chromium_binary();
  if (!chromium) throw norva::Error("ocr_bench needs Chromium for its screenshot");
  norva::testing::FixtureServer server;
  server.mount("/");
  const stdfs::path png = dir / "screenshot.png";
  const std::string command = fmt::format(
      "'{}' --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir='{}' --window-size=1280,800 "
      "--screenshot='{}' '{}' >/dev/null 2>&1",
      chromium->string(), (dir / "chromium-profile").string(), png.string(),
      server.url("/pages/ocr/six_lines.html"));
  if (std::system(command.c_str()) != 0 || !stdfs::exists(png)) throw norva::Error("chromium screenshot failed");
  return norva::fs::read_file(png);
}

std::vector<OcrBatchItem> screenshot_batch() { return {OcrBatchItem{0, g_screenshot}}; }

// Writes each model input of one recognition as raw little-endian float32
// with a manifest entry.
nlohmann::json record_model_inputs() {
  std::mutex mutex;
  std::vector<std::pair<std::string, norva::runtime::FloatTensor>> inputs;
  norva::runtime::ocr_detail::observe_model_inputs(
      [&](const std::string& model_path, const norva::runtime::FloatTensor& input) {
        std::lock_guard hold(mutex);
        inputs.emplace_back(model_path, input);
      });
  OcrEngine::recognize(screenshot_batch());
  norva::runtime::ocr_detail::observe_model_inputs({});

  nlohmann::json manifest = {{"models", nlohmann::json::object()}, {"inputs", nlohmann::json::array()}};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& [model_path, tensor] = inputs[i];
    const std::string model = stdfs::path(model_path).stem().string();
    manifest["models"][model] = model_path;
    const std::string file = fmt::format("input-{:03}.f32", i);
    std::ofstream out(g_out_dir / file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(tensor.values.data()),
              static_cast<std::streamsize>(tensor.values.size() * sizeof(float)));
    manifest["inputs"].push_back({{"model", model}, {"shape", tensor.shape}, {"file", file}});
  }
  return manifest;
}

// The process's CPU time so far (user and system), in milliseconds.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_RecognizeScreenshot(benchmark::State& state) {
  std::vector<double> runs;
  std::vector<double> cpu_runs;
  for (auto _ : state) {
    const double cpu_started = process_cpu_ms();
    const auto started = std::chrono::steady_clock::now();
    auto result = OcrEngine::recognize(screenshot_batch());
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    cpu_runs.push_back(process_cpu_ms() - cpu_started);
    benchmark::DoNotOptimize(result);
    state.SetIterationTime(elapsed.count());
    runs.push_back(elapsed.count() * 1000);
  }
  g_median_ms = median_of(runs);
  g_median_cpu_ms = median_of(cpu_runs);
  state.counters["median_ms"] = g_median_ms;
  state.counters["median_cpu_ms"] = g_median_cpu_ms;
}
BENCHMARK(BM_RecognizeScreenshot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
  // As norva does at start (the anchor does the same on its side).
  norva::platform::disable_runtime_telemetry();
  const char* dir = std::getenv("NORVA_OCR_BENCH_DIR");
  g_out_dir = dir != nullptr && *dir != '\0' ? stdfs::path(dir) : stdfs::temp_directory_path() / "norva-ocr-bench";
  stdfs::create_directories(g_out_dir);
  // The engine writes its models under the cache folder: one of the bench's own.
  setenv("XDG_CACHE_HOME", (g_out_dir / "cache").c_str(), 1);
  try {
    g_screenshot = take_screenshot(g_out_dir);
    // Built and warmed first, so the recorded inputs are those of a recognition only.
    norva::runtime::warm_up_ocr_engine();
    nlohmann::json manifest = record_model_inputs();
    OcrEngine::recognize(screenshot_batch());  // warm
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    manifest["recognize_median_ms"] = g_median_ms;
    manifest["recognize_median_cpu_ms"] = g_median_cpu_ms;
    // The anchor compares like with like: the same ONNX Runtime version.
    if (const auto library = norva::runtime::OnnxRuntime::default_library_path()) {
      manifest["runtime_version"] = norva::runtime::OnnxRuntime::load(*library)->version();
    }
    norva::fs::write_file_atomic(g_out_dir / "ocr_bench.json", manifest.dump(2));
    const auto result = OcrEngine::recognize(screenshot_batch());
    if (!result.items.empty()) {
      std::cout << "recognised: " << result.items[0].text.value_or(result.items[0].error) << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "ocr_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

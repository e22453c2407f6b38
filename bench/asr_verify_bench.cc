// Verifying the installed speech model: a full hash of the 376 MB set against
// the check of an unchanged set, which reads only the files' metadata.
// Goal: the cached check costs at most 1/1000 of the full hash.

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "media/asr/model_files.h"
#include "testing/test_env.h"
#include "util/crypto.h"

namespace norva::media::asr {
namespace {

// A set with the real file sizes and made-up content, and a plan whose sums match it.
struct BenchModel {
  testing::TempDir tmp;
  AsrModelPlan plan = builtin_asr_model_plan();
  LocalAsrModelPaths paths;

  BenchModel() {
    paths = local_asr_model_files(tmp.path(), plan);
    const auto files = paths.files();
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 9));
    for (std::size_t f = 0; f < files.size(); ++f) {
      std::ofstream out(files[f], std::ios::binary);
      crypto::Sha256 sha;
      for (std::uint64_t left = plan.files[f].size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        sha.update(std::string_view(block.data(), n));
        left -= n;
      }
      plan.files[f].sha256 = sha.finish_hex();
    }
  }
};

BenchModel& bench_model() {
  static BenchModel model;
  return model;
}

void BM_FullHash(benchmark::State& state) {
  auto& model = bench_model();
  for (auto _ : state) {
    // A new modification time on one file makes the next check hash all four.
    state.PauseTiming();
    std::filesystem::last_write_time(model.paths.tokens, std::filesystem::file_time_type::clock::now());
    state.ResumeTiming();
    benchmark::DoNotOptimize(verify_local_asr_files(model.paths, model.plan));
  }
}
BENCHMARK(BM_FullHash)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnchangedSet(benchmark::State& state) {
  auto& model = bench_model();
  verify_local_asr_files(model.paths, model.plan);
  for (auto _ : state) benchmark::DoNotOptimize(verify_local_asr_files(model.paths, model.plan));
}
BENCHMARK(BM_UnchangedSet)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norva::media::asr

BENCHMARK_MAIN();

// Cost of the Xiaohongshu read history at a realistic size: a history of
// 2000 notes whose entities are about 8 KB each. Measures one record (the
// in-memory update and the save of the whole file; goal: under 400 ms) and
// how long a concurrent get waits while records save (goal: never more than
// 5 ms). Run by hand: build-bench/bench/xhs_history_bench [records]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sites/xhs/tools/history.h"
#include "testing/test_env.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace xhs = norva::sites::xhs;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A note entity of roughly 8 KB: body text, images and comments.
json entity_of(int n) {
  json images = json::array();
  for (int i = 0; i < 6; ++i) {
    images.push_back({{"url", fmt::format("https://sns-img.example/{}/{}.jpg", n, i)},
                      {"local_path", fmt::format("/runs/r{}/site_media/xhs_{}/{}.jpg", n % 50, n, i)}});
  }
  json comments = json::array();
  for (int i = 0; i < 20; ++i) {
    comments.push_back({{"id", fmt::format("c{}_{}", n, i)},
                        {"author", "reader"},
                        {"content", std::string(160, 'c')},
                        {"likes", "12"},
                        {"sub_comments", json::array()}});
  }
  return {{"note_id", fmt::format("note{:05}", n)},
          {"title", fmt::format("Note {}", n)},
          {"author", "author"},
          {"url", fmt::format("https://www.xiaohongshu.com/explore/note{:05}", n)},
          {"content", std::string(2400, 'b')},
          {"images", std::move(images)},
          {"top_comments", std::move(comments)},
          {"comments_count", "20"}};
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
  norva::testing::TempHome home;

  std::map<std::string, xhs::HistoryEntry> notes;
  std::size_t entity_bytes = 0;
  for (int n = 0; n < 2000; ++n) {
    xhs::HistoryEntry entry;
    json entity = entity_of(n);
    entity_bytes += entity.dump().size();
    entry.note_id = entity.at("note_id");
    entry.level = "deep";
    entry.analysis_count = 1;
    entry.entity = std::make_shared<const json>(std::move(entity));
    notes.emplace(entry.note_id, std::move(entry));
  }
  if (xhs::save_history_file(xhs::xhs_history_path(), notes)) {
    std::fprintf(stderr, "could not write the starting history\n");
    return 1;
  }
  const auto load_start = Clock::now();
  const auto history = xhs::XhsHistory::load();
  std::printf("loaded 2000 notes (%.1f KB per entity) in %.0f ms\n", entity_bytes / 2000.0 / 1024,
              ms_since(load_start));

  std::atomic<bool> done{false};
  double worst_get = 0;
  std::size_t gets = 0;
  std::thread reader([&] {
    int n = 0;
    while (!done.load()) {
      const auto start = Clock::now();
      const auto entry = history->get(fmt::format("note{:05}", n++ % 2000));
      worst_get = std::max(worst_get, ms_since(start));
      ++gets;
      if (!entry) std::abort();
    }
  });

  std::vector<double> times;
  for (int i = 0; i < records; ++i) {
    json entity = entity_of(i * 37 % 2000);
    entity["title"] = fmt::format("Read again {}", i);
    const auto start = Clock::now();
    history->record(entity, "deep", true);
    times.push_back(ms_since(start));
  }
  done = true;
  reader.join();

  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  const double worst = times.back();
  const auto verdict = [](bool kept) { return kept ? "kept" : "missed"; };
  std::printf("record with save: median %.1f ms, worst %.1f ms over %d records (goal: under 400 ms, %s)\n", median,
              worst, records, verdict(worst < 400.0));
  std::printf("get during saves: worst %.2f ms over %zu calls (goal: at most 5 ms, %s)\n", worst_get, gets,
              verdict(worst_get <= 5.0));
  return worst < 400.0 && worst_get <= 5.0 ? 0 : 2;
}

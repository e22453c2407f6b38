#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Where the time of media work goes: per stage, how many samples and their
// total duration. One per media processor, shared by all of its work.
namespace norva::media {

struct StageTimingsSnapshot {
  std::map<std::string, std::uint64_t> counts;
  std::map<std::string, double> totals;  // seconds
};

class StageTimings {
 public:
  // Adds one sample; an empty stage name records nothing.
  void record(std::string_view stage, std::chrono::nanoseconds duration);
  StageTimingsSnapshot snapshot() const;

  // The stages that gained samples or time from `baseline` to `current`, each
  // as {"avg_s", "count", "total_s"} with seconds rounded to milliseconds.
  static nlohmann::json to_json(const StageTimingsSnapshot& baseline, const StageTimingsSnapshot& current);

 private:
  mutable std::mutex mutex_;
  StageTimingsSnapshot data_;  // guarded by mutex_
};

void record_stage_timing(StageTimings& timings, std::string_view stage, std::chrono::nanoseconds duration);

}  // namespace norva::media

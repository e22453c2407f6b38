#include "media/timing/stage_timings.h"

#include <cmath>

namespace norva::media {
namespace {

// Seconds with at most three decimals, halves away from zero.
double round_millis(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

}  // namespace

void StageTimings::record(std::string_view stage, std::chrono::nanoseconds duration) {
  if (stage.empty()) return;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>((duration - whole).count()) / 1'000'000'000.0;
  std::lock_guard lock(mutex_);
  const std::string name(stage);
  data_.counts[name] += 1;
  data_.totals[name] += seconds;
}

StageTimingsSnapshot StageTimings::snapshot() const {
  std::lock_guard lock(mutex_);
  return data_;
}

nlohmann::json StageTimings::to_json(const StageTimingsSnapshot& baseline, const StageTimingsSnapshot& current) {
  nlohmann::json out = nlohmann::json::object();
  const auto count_of = [](const StageTimingsSnapshot& s, const std::string& name) -> std::uint64_t {
    const auto it = s.counts.find(name);
    return it == s.counts.end() ? 0 : it->second;
  };
  const auto total_of = [](const StageTimingsSnapshot& s, const std::string& name) {
    const auto it = s.totals.find(name);
    return it == s.totals.end() ? 0.0 : it->second;
  };
  for (const auto& [name, current_total] : current.totals) {
    const std::uint64_t now = count_of(current, name);
    const std::uint64_t before = count_of(baseline, name);
    const std::uint64_t count = now > before ? now - before : 0;
    double total = current_total - total_of(baseline, name);
    if (total < 0.0) total = 0.0;
    if (count == 0 && total <= 0.0) continue;
    out[name] = {{"count", count},
                 {"total_s", round_millis(total)},
                 {"avg_s", count > 0 ? round_millis(total / static_cast<double>(count)) : 0.0}};
  }
  return out;
}

void record_stage_timing(StageTimings& timings, std::string_view stage, std::chrono::nanoseconds duration) {
  timings.record(stage, duration);
}

}  // namespace norva::media

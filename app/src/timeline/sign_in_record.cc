#include "timeline/sign_in_record.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/runs/record_json.h"
#include "timeline/run_timeline.h"
#include "util/log.h"

namespace norva::timeline {
namespace {

using nlohmann::json;

constexpr const char* kSignInFile = "sign_in.json";

// One writer at a time across the process: a run's waits come one after the
// other, so the lock is only ever held briefly.
std::mutex& record_mutex() {
  static std::mutex mutex;
  return mutex;
}

json record_json(const SignInRecord& record) {
  json out = {{"id", record.id}, {"site", record.site}, {"requested_at", record.requested_at}};
  if (record.ended_at) out["ended_at"] = *record.ended_at;
  return out;
}

std::optional<SignInRecord> record_of(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto count = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  const auto site = text("site");
  if (!site || site->empty()) return std::nullopt;
  return SignInRecord{text("id").value_or(""), *site, count("requested_at").value_or(0), count("ended_at")};
}

void write_records(const std::filesystem::path& run_dir, const std::vector<SignInRecord>& records) {
  json list = json::array();
  for (const auto& record : records) list.push_back(record_json(record));
  try {
    agent::write_record_json(run_dir / kSignInFile, list, fs::Durability::ProgramCrash);
  } catch (const std::exception& e) {
    log::logger("norva_app::timeline")
        ->warn("failed to record the sign-in request dir={} error={}", run_dir.string(), e.what());
  }
}

}  // namespace

std::vector<SignInRecord> read_sign_in_records(const std::filesystem::path& run_dir) {
  std::vector<SignInRecord> records;
  const auto list = read_json_file(run_dir / kSignInFile);
  if (!list || !list->is_array()) return records;
  for (const auto& value : *list) {
    if (auto record = record_of(value)) records.push_back(std::move(*record));
  }
  return records;
}

void record_sign_in_request(const std::filesystem::path& run_dir, std::string_view site, std::string_view call_id,
                            std::uint64_t at) {
  const std::lock_guard lock(record_mutex());
  auto records = read_sign_in_records(run_dir);
  records.push_back(SignInRecord{std::string(call_id), std::string(site), at, std::nullopt});
  write_records(run_dir, records);
}

void record_sign_in_end(const std::filesystem::path& run_dir, std::string_view site, std::string_view call_id,
                        std::uint64_t at) {
  const std::lock_guard lock(record_mutex());
  auto records = read_sign_in_records(run_dir);
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->site != site || it->id != call_id || it->ended_at) continue;
    it->ended_at = at;
    write_records(run_dir, records);
    return;
  }
}

tasks::event_kinds::SignIn sign_in_kind(const SignInRecord& record) {
  return tasks::event_kinds::SignIn{record.id, record.site, record.ended_at,
                                    fmt::format("{}_login_required", record.site)};
}

}  // namespace norva::timeline

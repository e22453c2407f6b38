#include "timeline/sign_in_record.h"

#include <functional>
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
constexpr const char* kRecoveryFile = "recovery.json";

// One writer at a time across the process: a run's waits and recoveries come
// one after the other, so the lock is only ever held briefly.
std::mutex& record_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The objects of the list file `name`; none for a missing or unreadable one.
std::vector<json> read_list(const std::filesystem::path& run_dir, const char* name) {
  std::vector<json> items;
  const auto list = read_json_file(run_dir / name);
  if (!list || !list->is_array()) return items;
  for (const auto& value : *list) {
    if (value.is_object()) items.push_back(value);
  }
  return items;
}

// Reads the list file, lets `change` alter it and writes it back when it
// says so; a failed write is logged.
void update_list(const std::filesystem::path& run_dir, const char* name,
                 const std::function<bool(std::vector<json>&)>& change) {
  const std::lock_guard lock(record_mutex());
  std::vector<json> items = read_list(run_dir, name);
  if (!change(items)) return;
  try {
    agent::write_record_json(run_dir / name, json(items), fs::Durability::ProgramCrash);
  } catch (const std::exception& e) {
    log::logger("norva_app::timeline")->warn("failed to record {} dir={} error={}", name, run_dir.string(), e.what());
  }
}

std::optional<std::string> text_of(const json& value, const char* key) {
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> count_of(const json& value, const char* key) {
  const auto it = value.find(key);
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

json record_json(const SignInRecord& record) {
  json out = {{"id", record.id}, {"site", record.site}, {"requested_at", record.requested_at}};
  if (record.ended_at) out["ended_at"] = *record.ended_at;
  if (record.outcome) out["outcome"] = *record.outcome;
  return out;
}

std::optional<SignInRecord> sign_in_of(const json& value) {
  const auto site = text_of(value, "site");
  if (!site || site->empty()) return std::nullopt;
  return SignInRecord{text_of(value, "id").value_or(""), *site, count_of(value, "requested_at").value_or(0),
                      count_of(value, "ended_at"), text_of(value, "outcome")};
}

}  // namespace

std::vector<SignInRecord> read_sign_in_records(const std::filesystem::path& run_dir) {
  std::vector<SignInRecord> records;
  for (const auto& value : read_list(run_dir, kSignInFile)) {
    if (auto record = sign_in_of(value)) records.push_back(std::move(*record));
  }
  return records;
}

void record_sign_in_request(const std::filesystem::path& run_dir, std::string_view site, std::string_view call_id,
                            std::uint64_t at) {
  update_list(run_dir, kSignInFile, [&](std::vector<json>& items) {
    items.push_back(record_json(SignInRecord{std::string(call_id), std::string(site), at, std::nullopt, std::nullopt}));
    return true;
  });
}

void record_sign_in_end(const std::filesystem::path& run_dir, std::string_view site, std::string_view call_id,
                        std::uint64_t at, std::string_view outcome) {
  update_list(run_dir, kSignInFile, [&](std::vector<json>& items) {
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      auto record = sign_in_of(*it);
      if (!record || record->site != site || record->id != call_id || record->ended_at) continue;
      record->ended_at = at;
      record->outcome = std::string(outcome);
      *it = record_json(*record);
      return true;
    }
    return false;
  });
}

tasks::event_kinds::SignIn sign_in_kind(const SignInRecord& record) {
  const auto requested_at = record.requested_at != 0 ? std::optional(record.requested_at) : std::nullopt;
  return tasks::event_kinds::SignIn{record.id, record.site, requested_at, record.ended_at, record.outcome,
                                    fmt::format("{}_login_required", record.site)};
}

void record_recovery_step(const std::filesystem::path& run_dir, std::string_view call_id, std::string_view text,
                          std::uint64_t at) {
  update_list(run_dir, kRecoveryFile, [&](std::vector<json>& items) {
    items.push_back(json{{"id", call_id}, {"text", text}, {"at", at}});
    return true;
  });
}

std::vector<RecoveryRecord> read_recovery_records(const std::filesystem::path& run_dir) {
  std::vector<RecoveryRecord> records;
  for (const auto& value : read_list(run_dir, kRecoveryFile)) {
    const auto text = text_of(value, "text");
    if (!text || text->empty()) continue;
    records.push_back(RecoveryRecord{text_of(value, "id").value_or(""), *text, count_of(value, "at").value_or(0)});
  }
  return records;
}

tasks::event_kinds::Tab recovery_kind(const RecoveryRecord& record) {
  return tasks::event_kinds::Tab{record.text, std::nullopt};
}

}  // namespace norva::timeline

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/task_event.h"

// What a run tells the person in its thread beside the model's steps, kept in
// its directory so that the task's stored events hold it: a window opened or
// reloaded during or after the run still shows it. The sign-in requests
// (sign_in.json), and how a lost browser was recovered (recovery.json).
namespace norva::timeline {

struct SignInRecord {
  std::string id;  // the model's call that waits
  std::string site;
  std::uint64_t requested_at = 0;  // milliseconds since the Unix epoch
  std::optional<std::uint64_t> ended_at;
  // "signed_in", "timed_out" or "stopped", once ended.
  std::optional<std::string> outcome;
  bool operator==(const SignInRecord&) const = default;
};

// Adds a request of `site` for the call. Never fails: a record that cannot be
// written is logged, and the live event still tells the open windows.
void record_sign_in_request(const std::filesystem::path& run_dir, std::string_view site, std::string_view call_id,
                            std::uint64_t at);
// Marks the newest open request of `site` for the call ended, with how it
// ended. Never fails.
void record_sign_in_end(const std::filesystem::path& run_dir, std::string_view site, std::string_view call_id,
                        std::uint64_t at, std::string_view outcome);
// The run's requests in the order made; none for a missing or unreadable file.
std::vector<SignInRecord> read_sign_in_records(const std::filesystem::path& run_dir);

// The event kind of a request: "<site>_login_required".
tasks::event_kinds::SignIn sign_in_kind(const SignInRecord& record);

// One step of a lost browser's recovery during the model's call `id`: the
// line its "tab" event carries (reconnecting, recovered, given up).
struct RecoveryRecord {
  std::string id;
  std::string text;
  std::uint64_t at = 0;  // milliseconds since the Unix epoch
  bool operator==(const RecoveryRecord&) const = default;
};

// Adds a step. Never fails, as the sign-in records.
void record_recovery_step(const std::filesystem::path& run_dir, std::string_view call_id, std::string_view text,
                          std::uint64_t at);
// The run's recovery steps in the order taken; none for a missing or unreadable file.
std::vector<RecoveryRecord> read_recovery_records(const std::filesystem::path& run_dir);

// The "tab" event of a step.
tasks::event_kinds::Tab recovery_kind(const RecoveryRecord& record);

}  // namespace norva::timeline

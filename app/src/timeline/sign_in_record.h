#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/task_event.h"

// The sign-in requests of one run, kept in its directory (sign_in.json) so
// that the task's stored events hold them: a window opened or reloaded while
// the run waits for the person still shows what it waits for.
namespace norva::timeline {

struct SignInRecord {
  std::string id;  // the model's call that waits
  std::string site;
  std::uint64_t requested_at = 0;  // milliseconds since the Unix epoch
  std::optional<std::uint64_t> ended_at;
  bool operator==(const SignInRecord&) const = default;
};

// Adds a request of `site` for the call. Never fails: a record that cannot be
// written is logged, and the live event still tells the open windows.
void record_sign_in_request(const std::filesystem::path& run_dir, std::string_view site, std::string_view call_id,
                            std::uint64_t at);
// Marks the newest open request of `site` for the call ended. Never fails.
void record_sign_in_end(const std::filesystem::path& run_dir, std::string_view site, std::string_view call_id,
                        std::uint64_t at);
// The run's requests in the order made; none for a missing or unreadable file.
std::vector<SignInRecord> read_sign_in_records(const std::filesystem::path& run_dir);

// The event kind of a request: "<site>_login_required".
tasks::event_kinds::SignIn sign_in_kind(const SignInRecord& record);

}  // namespace norva::timeline

#include "agent/runs/record_json.h"

#include "util/fs.h"
#include "util/json.h"
#include "util/time.h"

namespace norva::agent {

std::string format_record_json(const nlohmann::json& value) { return json::dump_lossy(value, 2); }

void write_record_bytes(const std::filesystem::path& path, const std::string& bytes, fs::Durability durability) {
  fs::write_file_atomic(path, bytes, fs::kDefaultFileMode, durability);
}

void write_record_json(const std::filesystem::path& path, const nlohmann::json& value, fs::Durability durability) {
  write_record_bytes(path, format_record_json(value), durability);
}

std::string now_rfc3339() { return time_util::utc_now_rfc3339(); }

std::uint64_t unix_millis_now() {
  const std::int64_t ms = time_util::now_unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace detail {
void set_before_rename_hook_for_testing(std::function<void()> hook) {
  fs::detail::set_before_rename_hook_for_testing(std::move(hook));
}
}  // namespace detail

}  // namespace norva::agent

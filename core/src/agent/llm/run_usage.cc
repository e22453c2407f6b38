#include "agent/llm/run_usage.h"

#include "util/fs.h"
#include "util/json.h"

namespace norva::llm {

namespace {
constexpr std::size_t kMaxRunRecordBytes = 16u << 20;
}

std::optional<TokenUsage> read_run_token_usage(const std::filesystem::path& run_dir) {
  try {
    auto text = fs::read_file_if_exists(run_dir / "run.json", kMaxRunRecordBytes);
    if (!text) return std::nullopt;
    auto record = json::parse_strict(*text);
    if (!record.is_object()) return std::nullopt;
    auto usage = record.find("usage");
    if (usage == record.end() || usage->is_null()) return std::nullopt;
    return TokenUsage::from_json(*usage);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace norva::llm

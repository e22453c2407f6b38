#include "agent/tools/run_state.h"

#include <array>
#include <cmath>
#include <fmt/format.h>

#include "agent/runs/utf8_text.h"
#include "agent/tools/tool_output_fit.h"

namespace norva::agent {
namespace {

constexpr std::size_t kSummaryLimit = 800;
constexpr std::size_t kShallowStringLimit = 600;
constexpr std::size_t kDeepStringLimit = 320;
constexpr std::size_t kMaxCompactDepth = 2;
constexpr std::size_t kArrayItems = 8;
constexpr std::size_t kObjectMembers = 20;

constexpr std::array<std::string_view, 18> kStatePriorityKeys = {
    "id",          "entity_id",       "note_id",    "type",         "entity_type", "title",
    "author",      "url",             "resolved_url", "summary",    "content_summary",
    "key_points",  "top_comments",    "likes",      "comments_count", "favorites", "screenshot",
    "artifact_path"};

constexpr std::array<std::string_view, 8> kDescriptiveKeys = {
    "id", "entity_id", "note_id", "url", "title", "author", "content", "summary"};

constexpr std::array<std::string_view, 4> kKeyMembers = {"entity_id", "note_id", "id", "url"};

bool is_priority_key(std::string_view key) {
  for (const auto p : kStatePriorityKeys) {
    if (p == key) return true;
  }
  return false;
}

// Only entities that say something identifying or descriptive are indexed.
bool describes_something(const nlohmann::json& entity) {
  for (const auto key : kDescriptiveKeys) {
    const auto it = entity.find(key);
    if (it == entity.end() || it->is_null()) continue;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
    return true;
  }
  return false;
}

std::string entity_key(const nlohmann::json& entity, const std::string& path) {
  for (const auto key : kKeyMembers) {
    const auto it = entity.find(key);
    if (it == entity.end()) continue;
    return it->is_string() ? it->get<std::string>() : path;
  }
  return path;
}

}  // namespace

RunState::RunState(std::string_view task) : task_(utf8::trim(task)) {}

void RunState::journal_append(nlohmann::json event) {
  std::lock_guard lock(mutex_);
  journal_.push_back(std::move(event));
  if (journal_.size() > kJournalCapacity) {
    journal_.erase(journal_.begin(),
                   journal_.begin() + static_cast<std::ptrdiff_t>(journal_.size() - kJournalCapacity));
  }
}

void RunState::record_tool_call(std::uint32_t step, std::string_view tool,
                                const nlohmann::json& input) {
  journal_append({{"type", "tool_call"},
                  {"step", step},
                  {"tool", tool},
                  {"input", compact_run_state_value(input, 0)}});
}

void RunState::record_tool_result(std::uint32_t step, std::string_view tool,
                                  const nlohmann::json& input, std::string_view result_summary,
                                  double duration_s) {
  journal_append({{"type", "tool_result"},
                  {"step", step},
                  {"tool", tool},
                  {"input", compact_run_state_value(input, 0)},
                  {"result_summary", truncate_chars(result_summary, kSummaryLimit)},
                  {"duration_s", std::isfinite(duration_s) ? nlohmann::json(duration_s)
                                                           : nlohmann::json(nullptr)}});
}

void RunState::record_assistant_step(std::uint32_t step, std::string_view text,
                                     const std::vector<nlohmann::json>& tool_calls) {
  journal_append({{"type", "assistant_step"},
                  {"step", step},
                  {"text", truncate_chars(text, kSummaryLimit)},
                  {"tool_calls", tool_calls}});
}

void RunState::record_artifact(std::string path, std::string kind, std::string format,
                               std::string tool, std::string title,
                               std::optional<std::uint32_t> step, nlohmann::json metadata,
                               const std::optional<nlohmann::json>& entity) {
  {
    std::lock_guard lock(mutex_);
    std::string id = fmt::format("{:03}_{}", artifacts_.size() + 1, kind);
    artifacts_.emplace(id, ArtifactRecord{id, path, std::move(kind), std::move(format),
                                          std::move(tool), std::move(title), step,
                                          std::move(metadata)});
  }
  if (entity && entity->is_object() && describes_something(*entity)) {
    std::string key = entity_key(*entity, path);
    nlohmann::json compacted = compact_run_state_value(*entity, 0);
    nlohmann::json object = compacted.is_object() ? std::move(compacted) : nlohmann::json::object();
    object["key"] = key;
    object["artifact_path"] = path;
    if (step) object["step"] = *step;
    std::lock_guard lock(mutex_);
    entities_[key] = std::move(object);
  }
  journal_append({{"type", "artifact_recorded"},
                  {"step", step ? nlohmann::json(*step) : nlohmann::json(nullptr)},
                  {"path", path}});
}

std::vector<ArtifactRecord> RunState::artifacts() const {
  std::lock_guard lock(mutex_);
  std::vector<ArtifactRecord> out;
  out.reserve(artifacts_.size());
  for (const auto& [id, record] : artifacts_) out.push_back(record);
  return out;
}

std::string RunState::task() const {
  std::lock_guard lock(mutex_);
  return task_;
}

std::vector<nlohmann::json> RunState::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

std::map<std::string, nlohmann::json> RunState::entities() const {
  std::lock_guard lock(mutex_);
  return entities_;
}

bool is_deliverable_artifact(const ArtifactRecord& record) {
  if (record.tool != "publish_artifact" || !record.metadata.is_object()) return false;
  const auto it = record.metadata.find("category");
  return it != record.metadata.end() && it->is_string() && *it == "deliverable";
}

nlohmann::json compact_run_state_value(const nlohmann::json& value, std::size_t depth) {
  if (depth > kMaxCompactDepth) {
    if (value.is_string()) return truncate_chars(value.get_ref<const std::string&>(), kDeepStringLimit);
    return value;
  }
  if (value.is_string()) {
    return truncate_chars(value.get_ref<const std::string&>(), kShallowStringLimit);
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < value.size() && i < kArrayItems; ++i) {
      out.push_back(compact_run_state_value(value[i], depth + 1));
    }
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> order;
  for (const auto key : kStatePriorityKeys) {
    if (value.contains(key)) order.emplace_back(key);
  }
  for (const auto& [key, member] : value.items()) {
    if (!is_priority_key(key)) order.push_back(key);
  }
  if (order.size() > kObjectMembers) order.resize(kObjectMembers);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& key : order) out[key] = compact_run_state_value(value.at(key), depth + 1);
  return out;
}

}  // namespace norva::agent

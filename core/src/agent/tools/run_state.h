#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norva::agent {

// One file a tool of the run recorded as an artifact.
struct ArtifactRecord {
  std::string id;      // "001_<kind>": the count of earlier records plus one
  std::string path;    // as the run shows it, usually relative to the run dir
  std::string kind;    // "media_manifest", a published file's name, ...
  std::string format;  // "json", "video", "deliverable", "image", ...
  std::string tool;
  std::string title;
  std::optional<std::uint32_t> step;
  nlohmann::json metadata;

  bool operator==(const ArtifactRecord&) const = default;
};

// The in-memory record of one agent run, shared by the step loop and every
// tool call of the run. Nothing of it reaches the disk. Each operation holds
// the lock only for its own in-memory change.
class RunState {
 public:
  static constexpr std::size_t kJournalCapacity = 80;

  explicit RunState(std::string_view task);

  void record_tool_call(std::uint32_t step, std::string_view tool, const nlohmann::json& input);
  void record_tool_result(std::uint32_t step, std::string_view tool, const nlohmann::json& input,
                          std::string_view result_summary, double duration_s);
  // `tool_calls`: one object with `name` and `input` per call of the reply.
  void record_assistant_step(std::uint32_t step, std::string_view text,
                             const std::vector<nlohmann::json>& tool_calls);
  // Stores the record, indexes the entity it describes (the latest artifact
  // of one entity wins) and journals the recording.
  void record_artifact(std::string path, std::string kind, std::string format, std::string tool,
                       std::string title, std::optional<std::uint32_t> step,
                       nlohmann::json metadata, const std::optional<nlohmann::json>& entity);

  // Copies in id order.
  std::vector<ArtifactRecord> artifacts() const;

  // Read access for diagnostics and tests.
  std::string task() const;
  std::vector<nlohmann::json> journal() const;
  std::map<std::string, nlohmann::json> entities() const;

 private:
  void journal_append(nlohmann::json event);

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::string task_;
  std::vector<nlohmann::json> journal_;  // oldest first, at most kJournalCapacity
  std::map<std::string, ArtifactRecord> artifacts_;
  std::map<std::string, nlohmann::json> entities_;
};

// A file published by `publish_artifact` as a deliverable of the task.
bool is_deliverable_artifact(const ArtifactRecord& record);

// A bounded copy for the journal and the entity index: strings at 600
// characters, arrays at 8 items and objects at 20 members down to depth 2;
// deeper, only strings are cut (at 320).
nlohmann::json compact_run_state_value(const nlohmann::json& value, std::size_t depth);

}  // namespace norva::agent

#include "agent/loop/screenshot_appendix.h"

#include "agent/runs/utf8_text.h"
#include "util/text.h"

namespace norva::agent {
namespace {

constexpr std::size_t kMaxScreenshots = 12;

}  // namespace

bool is_screenshot_artifact(const ArtifactRecord& record) {
  if (!text::equals_ignore_case(record.format, "image") || !record.metadata.is_object()) {
    return false;
  }
  const auto it = record.metadata.find("category");
  return it != record.metadata.end() && it->is_string() && *it == "screenshot";
}

std::string append_screenshot_artifacts(std::string_view answer,
                                        const std::shared_ptr<RunState>& run_state) {
  if (!run_state) return std::string(answer);
  std::vector<ArtifactRecord> shots;
  for (auto& record : run_state->artifacts()) {
    if (shots.size() == kMaxScreenshots) break;
    if (is_screenshot_artifact(record)) shots.push_back(std::move(record));
  }
  if (shots.empty()) return std::string(answer);

  std::string out(utf8::trim_end(answer));
  out += "\n\n## Artifacts\n";
  for (const auto& record : shots) {
    const std::string& label = utf8::trim(record.title).empty() ? record.kind : record.title;
    std::string alt = text::replace_all(text::replace_all(label, "[", "("), "]", ")");
    if (alt.empty()) alt = "screenshot";
    out += "- " + label + "\n";
    out += "  ![" + alt + "](" + record.path + ")\n";
  }
  return out;
}

}  // namespace norva::agent

#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/agent_tool.h"
#include "sites/xhs/tools/direct_open.h"
#include "sites/xhs/tools/xhs_tools.h"

// get_notes: reads up to twenty Xiaohongshu notes by note id and access
// token, one after another on the run's tab, with OCR and transcription as
// background jobs, and returns a compact result pointing at the full one.
namespace norva::sites::xhs {

inline constexpr std::size_t kMaxNoteLocators = 20;

// The locators of the input's `notes`. Throws Error "notes must be an
// array", "notes must contain at least one item", "notes accepts at most 20
// items per call", "notes[<i>].note_id is required" or
// "notes[<i>].xsec_token is required" (the first bad element).
std::vector<NoteLocator> parse_note_locators(const nlohmann::json& input);

// The options of one call, from the prepared input and the tool's switches.
struct GetNotesOptions {
  std::int64_t num_comments = 8;
  bool ocr = false;
  bool transcribe_audio = false;
  bool download_media = false;
  bool media_needed = false;
  bool background_download = false;
};
GetNotesOptions get_notes_options(const nlohmann::json& input, bool force_download_media, bool force_ocr,
                                  const agent::ToolContext& context);


class GetNotesTool final : public agent::AgentTool {
 public:
  explicit GetNotesTool(const XhsToolState& state) : state_(state) {}
  std::string name() const override { return "get_notes"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }
  std::optional<nlohmann::json> prepare_input(const nlohmann::json& input) const override;
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  XhsToolState state_;
};

// Replaces the warm-up of the on-device OCR engine that a call with OCR
// starts (tests); an empty function restores it.
void set_get_notes_ocr_warm_up(std::function<void()> warm_up);

// Puts get_notes into its slot of the tool sets.
void bind_xhs_get_notes_tool();

}  // namespace norva::sites::xhs

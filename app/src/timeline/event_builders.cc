#include "timeline/event_builders.h"

#include <fmt/format.h>

#include "agent/runs/utf8_text.h"
#include "util/json.h"
#include "util/unicode.h"

namespace norva::timeline {
namespace {

using nlohmann::json;
namespace k = tasks::event_kinds;

constexpr std::string_view kMiddleDot = " \u00b7 ";

bool builder_has_visible_char(std::string_view text) { return !unicode::trim_white_space(text).empty(); }

std::optional<json> parse_or_text(const std::string& text) {
  try {
    return norva::json::parse_strict(text);
  } catch (const std::exception&) {
    return json(text);
  }
}

// The first block {"type":"text","text":<text>} of a list.
const json* first_text_block(const json& list) {
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    const auto type = item.find("type");
    const auto text = item.find("text");
    if (type != item.end() && *type == "text" && text != item.end() && text->is_string()) return &*text;
  }
  return nullptr;
}

std::vector<tasks::TaskEventEntity> entities_for(std::string_view name, const json& result) {
  std::vector<tasks::TaskEventEntity> out;
  const auto add = [&](const char* type, const json& data) { out.push_back({type, data}); };
  const auto member = [&](const char* key) -> const json* {
    if (!result.is_object()) return nullptr;
    const auto it = result.find(key);
    return it == result.end() ? nullptr : &*it;
  };
  const bool non_empty_array = result.is_array() && !result.empty();
  if (name == "search") {
    if (const json* cards = member("cards"); cards && cards->is_array()) {
      if (!cards->empty()) add("xhs_note_card_grid", *cards);
    } else if (result.is_object()) {
      add("xhs_search", result);
    }
  } else if (name == "read_note") {
    if (const json* entity = member("entity"); entity && entity->is_object()) add("xhs_note", *entity);
  } else if (name == "get_notes") {
    if (const json* notes = member("notes"); notes && notes->is_array()) {
      for (const auto& note : *notes) {
        if (!note.is_object()) continue;
        const auto entity = note.find("entity");
        if (entity != note.end() && entity->is_object()) add("xhs_note", *entity);
      }
    }
  } else if (name == "extract_note") {
    if (result.is_object()) add("xhs_note", result);
  } else if (name == "extract_profile") {
    if (result.is_object()) add("xhs_author_profile", result);
  } else if (name == "extract_comments") {
    if (non_empty_array) add("xhs_comments", result);
  } else if (name == "extract_search_cards") {
    if (non_empty_array) add("xhs_note_card_grid", result);
  } else if (name == "collect_carousel_images") {
    if (non_empty_array) add("xhs_image_strip", result);
  }
  return out;
}

// Characters of the output that count towards its size.
void count_chars(std::string_view text, std::uint64_t& ascii, std::uint64_t& other) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (unicode::decode_next(text, pos) < 0x80) {
      ++ascii;
    } else {
      ++other;
    }
  }
}

}  // namespace

std::string clip_event_text(std::string_view text) {
  const std::size_t cut = agent::utf8::prefix_bytes(text, kMaxEventTextChars);
  if (cut >= text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "\n... [truncated]";
}

std::string started_text(std::string_view task, const std::optional<std::string>& run_id, std::string_view model) {
  std::string out = fmt::format("task: {}\n", task);
  if (run_id && builder_has_visible_char(*run_id)) out += fmt::format("run {}{}", *run_id, kMiddleDot);
  out += fmt::format("model {}", model);
  return out;
}

std::optional<json> tool_output_result(const json& output) {
  if (output.is_null()) return std::nullopt;
  if (output.is_string()) return parse_or_text(output.get<std::string>());
  if (output.is_array()) {
    const json* text = first_text_block(output);
    if (text == nullptr) return std::nullopt;
    return parse_or_text(text->get<std::string>());
  }
  return output;  // boolean, number, object
}

std::string tool_step_label(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"search", "searched xiaohongshu"},
      {"get_notes", "read xiaohongshu notes"},
      {"open_note", "opened note"},
      {"read_note", "reading note"},
      {"close_note", "closed note"},
      {"page_state", "checked page state"},
      {"extract_note", "read current note"},
      {"scroll_in_note", "scrolled note"},
      {"extract_profile", "read author profile"},
      {"list_search_tabs", "listed search tabs"},
      {"click_search_tab", "switched search tab"},
      {"extract_comments", "read comments"},
      {"wait_for_rate_limit", "waiting for xiaohongshu's rate limit"},
      {"extract_search_cards", "read search cards"},
      {"apply_search_filters", "applied search filters"},
      {"reset_search_filters", "reset search filters"},
      {"collect_carousel_images", "collected carousel images"},
  };
  for (const auto& [tool, label] : kLabels) {
    if (tool == name) return std::string(label);
  }
  std::string label(name);
  for (char& c : label) {
    if (c == '_') c = ' ';
  }
  return label;
}

k::ToolCall tool_call_kind(std::string id, std::uint32_t step, std::uint32_t sequence_in_step, std::string name,
                           json input, std::uint32_t repeat_count) {
  std::string text = fmt::format("{}({})", name, norva::json::dump_lossy(input));
  if (repeat_count >= 2) text += fmt::format(" repeat={}", repeat_count);
  k::ToolCall kind;
  kind.id = std::move(id);
  kind.step = step;
  kind.sequence_in_step = sequence_in_step;
  kind.label = tool_step_label(name);
  kind.name = std::move(name);
  kind.args = std::move(input);
  kind.repeat_count = repeat_count;
  kind.text = clip_event_text(text);
  return kind;
}

std::string duration_text(std::uint64_t d) {
  if (d < 1000 - 50) return fmt::format("0.{}s", (d + 50) / 100);
  if (d < 60000 - 500) return fmt::format("{}s", (d + 500) / 1000);
  return fmt::format("{}m {:02}s", (d + 500) / 60000, ((d + 500) / 1000) % 60);
}

std::string output_size_text(const json& output) {
  std::uint64_t ascii = 0;
  std::uint64_t other = 0;
  if (output.is_string()) {
    count_chars(output.get_ref<const std::string&>(), ascii, other);
  } else if (output.is_array()) {
    for (const auto& item : output) {
      if (!item.is_object()) continue;
      const auto type = item.find("type");
      const auto text = item.find("text");
      if (type != item.end() && *type == "text" && text != item.end() && text->is_string()) {
        count_chars(text->get_ref<const std::string&>(), ascii, other);
      }
    }
  } else if (!output.is_null()) {
    count_chars(norva::json::dump_lossy(output), ascii, other);
  }
  const std::uint64_t x = ascii / 4 + other;
  if (x >= 9950) return fmt::format("~{}k tokens", (x + 500) / 1000);
  if (x >= 1000) {
    const std::uint64_t tenths = (x + 50) / 100;
    return fmt::format("~{}.{}k tokens", tenths / 10, tenths % 10);
  }
  if (x == 1) return "~1 token";
  return fmt::format("~{} tokens", x);
}

tasks::AgentTaskEventKind tool_result_kind(std::string id, std::uint32_t step, std::uint32_t sequence_in_step,
                                           std::string name, json input, std::string_view summary,
                                           std::uint64_t duration_ms, const std::optional<std::string>& error,
                                           const json& output, std::optional<std::string> result_file,
                                           std::optional<Coded> coded, std::vector<CodedText> notes) {
  const std::optional<json> result = tool_output_result(output);
  bool ok = true;
  std::string error_text;
  if (error && builder_has_visible_char(*error)) {
    ok = false;
    error_text = std::string(unicode::trim_white_space(*error));
  } else if (result && result->is_object()) {
    const auto flag = result->find("ok");
    if (flag != result->end() && flag->is_boolean()) ok = flag->get<bool>();
    if (!ok) {
      const auto reason = result->find("reason");
      error_text = reason != result->end() && reason->is_string() ? reason->get<std::string>()
                                                                   : "tool reported failure";
    }
  }
  std::vector<tasks::TaskEventEntity> entities;
  if (result) entities = entities_for(name, *result);

  std::string text = builder_has_visible_char(error_text)
                         ? fmt::format("{} ({}): {}", name, duration_text(duration_ms), error_text)
                         : fmt::format("{} ({}{}{})", name, duration_text(duration_ms), kMiddleDot,
                                       output_size_text(output));
  const auto fill = [&](auto& kind) {
    kind.id = std::move(id);
    kind.step = step;
    kind.sequence_in_step = sequence_in_step;
    kind.label = tool_step_label(name);
    kind.name = std::move(name);
    kind.args = std::move(input);
    kind.summary = clip_event_text(summary);
    kind.duration_ms = duration_ms;
    kind.entities = std::move(entities);
    kind.result_file = std::move(result_file);
    kind.text = clip_event_text(text);
    kind.notes = std::move(notes);
  };
  if (ok) {
    k::ToolResult kind;
    fill(kind);
    kind.ok = true;
    return kind;
  }
  k::ToolError kind;
  fill(kind);
  kind.ok = false;
  kind.error = std::move(error_text);
  kind.coded = std::move(coded);
  return kind;
}

}  // namespace norva::timeline

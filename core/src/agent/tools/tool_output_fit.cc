#include "agent/tools/tool_output_fit.h"

#include <array>
#include <fmt/format.h>

#include "agent/runs/utf8_text.h"
#include "util/error.h"
#include "util/json.h"

namespace norva::agent {
namespace {

constexpr std::size_t kOcrBudget = 1000;
constexpr std::size_t kCompactStringLimit = 320;
constexpr std::size_t kCompactArrayItems = 5;
constexpr std::size_t kCompactObjectMembers = 16;
constexpr std::size_t kStageFiveContentLimit = 2000;
constexpr std::string_view kOmittedComments =
    "[omitted to fit context; full data in the run artifact]";

// Members that say what a result is and whether it worked survive first.
constexpr std::array<std::string_view, 15> kFitPriorityKeys = {
    "ok",    "error", "message", "site",   "action", "entity_type", "query", "count",
    "state", "result", "cards",  "entity", "title",  "url",         "summary"};

std::string dump_compact(const nlohmann::json& value) { return json::dump_lossy(value); }
std::string dump_pretty(const nlohmann::json& value) { return json::dump_lossy(value, 2); }

nlohmann::json cap_ocr_array(const nlohmann::json& items, bool& changed) {
  nlohmann::json out = nlohmann::json::array();
  std::size_t budget = kOcrBudget;
  bool exhausted = false;
  for (const auto& item : items) {
    if (!item.is_string()) {
      out.push_back(item);
      continue;
    }
    if (exhausted) {
      changed = true;
      continue;
    }
    const auto& text = item.get_ref<const std::string&>();
    const std::size_t length = utf8::char_count(text);
    if (length <= budget) {
      budget -= length;
      out.push_back(item);
      continue;
    }
    out.push_back(budget == 0 ? std::string(kTruncatedMarker) : truncate_chars(text, budget));
    exhausted = true;
    changed = true;
  }
  return out;
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t n) {
  const std::string_view trimmed = utf8::trim(text);
  if (utf8::char_count(trimmed) <= n) return std::string(trimmed);
  std::string out(utf8::take_chars(trimmed, n));
  out.append(kTruncatedMarker);
  return out;
}

std::string truncate_output_text(std::string_view text, std::size_t n) {
  if (utf8::char_count(text) <= n) return std::string(text);
  std::string out(utf8::take_chars(text, n));
  out.append("\n");
  out.append(kTruncatedMarker);
  return out;
}

bool cap_ocr_text(nlohmann::json& value) {
  bool changed = false;
  if (value.is_array()) {
    for (auto& item : value) changed = cap_ocr_text(item) || changed;
    return changed;
  }
  if (!value.is_object()) return false;
  for (auto& [key, member] : value.items()) {
    if (key != "ocr_text") {
      changed = cap_ocr_text(member) || changed;
      continue;
    }
    if (member.is_string()) {
      const auto& text = member.get_ref<const std::string&>();
      if (utf8::char_count(text) > kOcrBudget) {
        member = truncate_chars(text, kOcrBudget);
        changed = true;
      }
    } else if (member.is_array()) {
      bool cut = false;
      nlohmann::json capped = cap_ocr_array(member, cut);
      if (cut) {
        member = std::move(capped);
        changed = true;
      }
    }
  }
  return changed;
}

bool omit_top_comments(nlohmann::json& value) {
  bool changed = false;
  if (value.is_array()) {
    for (auto& item : value) changed = omit_top_comments(item) || changed;
    return changed;
  }
  if (!value.is_object()) return false;
  for (auto& [key, member] : value.items()) {
    if (key == "top_comments") {
      member = std::string(kOmittedComments);
      changed = true;
    } else {
      changed = omit_top_comments(member) || changed;
    }
  }
  return changed;
}

nlohmann::json compact_json_value(const nlohmann::json& value, std::size_t content_limit) {
  if (value.is_string()) {
    return truncate_chars(value.get_ref<const std::string&>(), kCompactStringLimit);
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    std::size_t index = 0;
    for (const auto& item : value) {
      if (index++ == kCompactArrayItems) break;
      out.push_back(compact_json_value(item, content_limit));
    }
    if (value.size() > kCompactArrayItems) {
      out.push_back(fmt::format("... [{} more items truncated; full list in the run artifact]",
                                value.size() - kCompactArrayItems));
    }
    return out;
  }
  if (!value.is_object()) return value;

  std::vector<std::string> order;
  for (const auto key : kFitPriorityKeys) {
    if (value.contains(key)) order.emplace_back(key);
  }
  for (const auto& [key, member] : value.items()) {
    bool priority = false;
    for (const auto p : kFitPriorityKeys) priority = priority || p == key;
    if (!priority) order.push_back(key);
  }
  if (order.size() > kCompactObjectMembers) order.resize(kCompactObjectMembers);

  nlohmann::json out = nlohmann::json::object();
  for (const auto& key : order) {
    const auto& member = value.at(key);
    if (key == "content" && member.is_string()) {
      out[key] = truncate_chars(member.get_ref<const std::string&>(), content_limit);
    } else {
      out[key] = compact_json_value(member, content_limit);
    }
  }
  return out;
}

std::string fit_tool_output(std::string_view text, std::size_t limit) {
  if (utf8::char_count(text) <= limit) return std::string(text);
  nlohmann::json value;
  try {
    value = json::parse_strict(text);
  } catch (const Error&) {
    return truncate_output_text(text, limit);
  }
  const auto fits = [&](const std::string& candidate) {
    return utf8::char_count(candidate) <= limit;
  };
  if (cap_ocr_text(value)) {
    std::string candidate = dump_compact(value);
    if (fits(candidate)) return candidate;
  }
  if (omit_top_comments(value)) {
    std::string candidate = dump_compact(value);
    if (fits(candidate)) return candidate;
  }
  std::string candidate = dump_pretty(compact_json_value(value, kStageFiveContentLimit));
  if (fits(candidate)) return candidate;
  return truncate_output_text(dump_pretty(compact_json_value(value, kCompactStringLimit)), limit);
}

nlohmann::json tool_result_blocks_json(const std::vector<ToolResultBlock>& blocks) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& block : blocks) {
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      out.push_back({{"type", "text"}, {"text", text->text}});
    } else {
      out.push_back({{"type", "image"}, {"media_type", std::get<ImageBlock>(block).media_type}});
    }
  }
  return out;
}

}  // namespace norva::agent

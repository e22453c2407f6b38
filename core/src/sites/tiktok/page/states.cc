#include "sites/tiktok/page/states.h"

#include <algorithm>

#include "sites/kit/page_reply.h"
#include "sites/tiktok/page/urls.h"
#include "util/unicode.h"

namespace norva::sites::tiktok {
namespace {

using Json = nlohmann::json;

bool is_zero_number(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  return false;
}

}  // namespace

std::optional<std::string> tiktok_state_reason(const Json& state) {
  if (kit::flag(state, "challenge_required")) return "challenge_required";
  if (kit::flag(state, "login_required")) return "login_required";
  const std::string reason = kit::text(state, "reason");
  for (const std::string_view known :
       {"navigation_failed", "search_navigation_timeout", "navigation_timeout", "search_unavailable"}) {
    if (reason == known) return std::string(reason);
  }
  return std::nullopt;
}

bool tiktok_search_blocked(const Json& state) {
  return kit::flag(state, "login_required") || kit::flag(state, "challenge_required") ||
         kit::text(state, "reason") == "search_unavailable";
}

bool tiktok_search_settled(const Json& state, std::string_view query) {
  const bool recognised = kit::flag(state, "query_visible") ||
                          unicode::to_lower(kit::text(state, "title")).find(unicode::to_lower(query)) !=
                              std::string::npos ||
                          is_tiktok_search_url_for(kit::text(state, "url"), query);
  if (!recognised || kit::flag(state, "blank_or_throttled")) return false;
  if (kit::unsigned_count(state, "card_count").value_or(0) > 0) return true;
  return kit::flag(state, "has_no_results");
}

void merge_json_gaps(Json& target, const Json& source) {
  if (target.is_null()) {
    target = source;
  } else if (target.is_number()) {
    if (is_zero_number(target) && source.is_number() && !is_zero_number(source)) target = source;
  } else if (target.is_string()) {
    if (source.is_string() && unicode::trim_white_space(target.get_ref<const std::string&>()).empty()) {
      target = source;
    }
  } else if (target.is_array() && source.is_array()) {
    for (const Json& element : source) {
      if (std::find(target.begin(), target.end(), element) == target.end()) target.push_back(element);
    }
  } else if (target.is_object() && source.is_object()) {
    for (const auto& [key, value] : source.items()) {
      const auto it = target.find(key);
      if (it != target.end()) {
        merge_json_gaps(*it, value);
      } else {
        target[key] = value;
      }
    }
  }
}

TikTokVideo merge_tiktok_video(TikTokVideo primary, TikTokVideo secondary) {
  Json merged = tiktok_to_json_value(primary);
  merge_json_gaps(merged, tiktok_to_json_value(secondary));
  return tiktok_page_error_context([&] { return tiktok_from_json_value<TikTokVideo>(std::move(merged)); },
                                   kMergedVideoInvalid);
}

}  // namespace norva::sites::tiktok

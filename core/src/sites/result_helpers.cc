#include "sites/result_helpers.h"

#include <array>
#include <string>
#include "util/json_member.h"

namespace norva::sites {
namespace {

constexpr std::array<std::string_view, 3> kBlockedReasons = {"login_required", "challenge_required",
                                                             "rate_limited"};


}  // namespace

bool scroll_moved(const nlohmann::json& answer) {
  if (!answer.is_object()) return true;
  const auto moved = answer.find("moved");
  if (moved == answer.end() || !moved->is_boolean() || moved->get<bool>()) return true;
  const auto shown = answer.find("end_shown");
  return shown != answer.end() && shown->is_boolean() && shown->get<bool>();
}

std::optional<std::string_view> blocked_reason(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  for (const char* key : {"status", "error", "reason"}) {
    const std::string* word = norva::json::find_text(result, key);
    if (!word) continue;
    for (std::string_view reason : kBlockedReasons) {
      if (*word == reason) return reason;
    }
  }
  for (std::string_view reason : kBlockedReasons) {
    const auto it = result.find(std::string(reason));
    if (it != result.end() && *it == true) return reason;
  }
  return std::nullopt;
}

nlohmann::json set_result_reason(nlohmann::json result, std::string_view reason) {
  if (!result.is_object()) return result;
  result["ok"] = false;
  if (!result.contains("reason")) result["reason"] = std::string(reason);
  return result;
}

bool is_terminal_tool_result(const nlohmann::json& result) {
  if (!result.is_object()) return false;
  if (const auto ok = result.find("ok"); ok != result.end() && *ok == true) return true;
  if (blocked_reason(result)) return true;
  const std::string* state = norva::json::find_text(result, "status");
  if (!state) state = norva::json::find_text(result, "error");
  return state && *state == "empty";
}

}  // namespace norva::sites

#include "cdp/browser_status.h"
#include "util/json_member.h"

namespace norva::cdp {

namespace {

template <class... Fns>
struct Overloaded : Fns... {
  using Fns::operator()...;
};
template <class... Fns>
Overloaded(Fns...) -> Overloaded<Fns...>;


}  // namespace

std::vector<TargetInfo> parse_target_infos(const nlohmann::json& get_targets_result) {
  std::vector<TargetInfo> targets;
  if (!get_targets_result.is_object()) return targets;
  auto infos = get_targets_result.find("targetInfos");
  if (infos == get_targets_result.end() || !infos->is_array()) return targets;
  for (const auto& info : *infos) {
    if (!info.is_object()) continue;
    auto id = info.find("targetId");
    if (id == info.end() || !id->is_string()) continue;
    targets.push_back({id->get<std::string>(), norva::json::text(info, "type"), norva::json::text(info, "title"),
                       norva::json::text(info, "url")});
  }
  return targets;
}

const char* to_string(BrowserDisconnectReason reason) {
  switch (reason) {
    case BrowserDisconnectReason::TargetClosedByUser:
      return "target_closed_by_user";
    case BrowserDisconnectReason::TransportDisconnected:
      return "transport_disconnected";
    case BrowserDisconnectReason::RemoteLeaseExpired:
      return "remote_lease_expired";
  }
  return "transport_disconnected";
}

std::optional<std::string> BrowserStatusPayload::disconnect_reason() const {
  if (const auto* disconnected = std::get_if<BrowserDisconnected>(&state)) return disconnected->reason;
  return std::nullopt;
}

nlohmann::ordered_json BrowserStatusPayload::to_json() const {
  auto optional_value = [](const auto& value) -> nlohmann::ordered_json {
    if (value) return *value;
    return nullptr;
  };
  return std::visit(
      Overloaded{
          [](const BrowserDisconnected& s) {
            return nlohmann::ordered_json{{"state", "disconnected"}, {"reason", s.reason}};
          },
          [](const BrowserConnecting& s) {
            return nlohmann::ordered_json{{"state", "connecting"}, {"attempt", s.attempt}};
          },
          [&](const BrowserConnected& s) {
            nlohmann::ordered_json out = nlohmann::ordered_json::object();
            out["state"] = "connected";
            out["endpoint"] = s.endpoint;
            out["browser_version"] = s.browser_version;
            out["page_count"] = s.page_count;
            out["source"] = s.source;
            out["managed"] = s.managed;
            out["remote"] = s.remote;
            out["remote_timeout_seconds"] = optional_value(s.remote_timeout_seconds);
            out["remote_remaining_seconds"] = optional_value(s.remote_remaining_seconds);
            out["user_data_dir"] = optional_value(s.user_data_dir);
            return out;
          },
      },
      state);
}

}  // namespace norva::cdp

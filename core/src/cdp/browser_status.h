#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace norva::cdp {

// One live target of the browser as Target.getTargets lists it.
struct TargetInfo {
  std::string target_id;
  std::string type;
  std::string title;
  std::string url;

  friend bool operator==(const TargetInfo&, const TargetInfo&) = default;
};

// Reads Target.getTargets' result; entries without a string targetId are skipped.
std::vector<TargetInfo> parse_target_infos(const nlohmann::json& get_targets_result);

enum class BrowserDisconnectReason { TargetClosedByUser, TransportDisconnected, RemoteLeaseExpired };

// "target_closed_by_user", "transport_disconnected", "remote_lease_expired".
const char* to_string(BrowserDisconnectReason reason);

struct BrowserDisconnected {
  // "not_yet_connected" before the first connection, "user_disconnected" after the
  // user disconnected, otherwise the failure text.
  std::string reason;
  friend bool operator==(const BrowserDisconnected&, const BrowserDisconnected&) = default;
};

struct BrowserConnecting {
  std::uint8_t attempt = 0;
  friend bool operator==(const BrowserConnecting&, const BrowserConnecting&) = default;
};

struct BrowserConnected {
  std::string endpoint;
  std::string browser_version;
  std::uint64_t page_count = 0;
  std::string source;
  bool managed = false;
  bool remote = false;
  std::optional<std::uint64_t> remote_timeout_seconds;
  std::optional<std::uint64_t> remote_remaining_seconds;
  std::optional<std::string> user_data_dir;
  friend bool operator==(const BrowserConnected&, const BrowserConnected&) = default;
};

inline constexpr const char* kNotYetConnected = "not_yet_connected";
inline constexpr const char* kUserDisconnected = "user_disconnected";

// The connection status the front end shows.
struct BrowserStatusPayload {
  std::variant<BrowserDisconnected, BrowserConnecting, BrowserConnected> state;

  static BrowserStatusPayload disconnected(std::string reason) { return {BrowserDisconnected{std::move(reason)}}; }
  static BrowserStatusPayload connecting(std::uint8_t attempt) { return {BrowserConnecting{attempt}}; }
  static BrowserStatusPayload connected(BrowserConnected info) { return {std::move(info)}; }

  bool is_connected() const { return std::holds_alternative<BrowserConnected>(state); }
  bool is_disconnected() const { return std::holds_alternative<BrowserDisconnected>(state); }
  // The disconnect reason, when disconnected.
  std::optional<std::string> disconnect_reason() const;

  // {"state": ..., then the state's fields in their fixed order}; absent optional
  // values of the connected state are written as null.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const BrowserStatusPayload&, const BrowserStatusPayload&) = default;
};

// A tab or the connection went away.
struct BrowserLost {
  std::string detail;
  std::optional<std::string> target_id;
  BrowserDisconnectReason kind = BrowserDisconnectReason::TransportDisconnected;
  friend bool operator==(const BrowserLost&, const BrowserLost&) = default;
};

// An item of the connection's status broadcast: the new status, the live page
// targets in the browser's order, or a loss.
struct BrowserStatusEvent {
  std::variant<BrowserStatusPayload, std::vector<TargetInfo>, BrowserLost> item;

  const BrowserStatusPayload* status() const { return std::get_if<BrowserStatusPayload>(&item); }
  const std::vector<TargetInfo>* targets() const { return std::get_if<std::vector<TargetInfo>>(&item); }
  const BrowserLost* lost() const { return std::get_if<BrowserLost>(&item); }
};

}  // namespace norva::cdp

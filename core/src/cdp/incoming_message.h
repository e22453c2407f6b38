#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norva::cdp {

// The error member of a protocol reply.
struct CdpErrorBody {
  std::int64_t code = 0;
  std::string message;
};

// One message from the browser: a reply (it has an id) or an event (a method
// without an id).
struct IncomingMessage {
  std::optional<std::int64_t> id;
  std::optional<nlohmann::json> result;
  std::optional<CdpErrorBody> error;
  std::optional<std::string> method;
  std::optional<nlohmann::json> params;
  std::optional<std::string> session_id;

  bool is_reply() const { return id.has_value(); }
  bool is_event() const { return !id.has_value() && method.has_value(); }

  // Reads one WebSocket text frame. Returns nothing for frames that are not JSON
  // or do not have the shape of a reply or an event (a non-integer id, an error
  // without an integer code, members of the wrong type): the browser never sends
  // those, so they are dropped rather than guessed at.
  static std::optional<IncomingMessage> parse(std::string_view frame);
};

}  // namespace norva::cdp

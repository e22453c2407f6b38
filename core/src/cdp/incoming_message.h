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

struct IncomingFrame;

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
  // without an integer code, members of the wrong type).
  static std::optional<IncomingMessage> parse(std::string_view frame);
  // As parse, and for a frame that cannot be read, the reply id it carries when
  // one can be made out, so that its caller can be failed instead of left waiting.
  static IncomingFrame read(std::string_view frame);
};

struct IncomingFrame {
  std::optional<IncomingMessage> message;  // set when the frame was read
  // When it was not: the integer "id" at the top of the frame, if it came before
  // whatever made the frame unreadable, and what that was.
  std::optional<std::int64_t> unreadable_id;
  std::string problem;
};

}  // namespace norva::cdp

#include "cdp/incoming_message.h"

#include "util/error.h"
#include "util/json.h"

namespace norva::cdp {

std::optional<IncomingMessage> IncomingMessage::parse(std::string_view frame) {
  nlohmann::json value;
  try {
    value = json::parse_strict(frame);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;

  IncomingMessage message;
  if (auto it = value.find("id"); it != value.end()) {
    if (!it->is_number_integer()) return std::nullopt;
    message.id = it->get<std::int64_t>();
  }
  if (auto it = value.find("method"); it != value.end()) {
    if (!it->is_string()) return std::nullopt;
    message.method = it->get<std::string>();
  }
  if (auto it = value.find("sessionId"); it != value.end()) {
    if (!it->is_string()) return std::nullopt;
    message.session_id = it->get<std::string>();
  }
  if (auto it = value.find("result"); it != value.end()) message.result = std::move(*it);
  if (auto it = value.find("params"); it != value.end()) message.params = std::move(*it);
  if (auto it = value.find("error"); it != value.end()) {
    if (!it->is_object()) return std::nullopt;
    auto code = it->find("code");
    if (code == it->end() || !code->is_number_integer()) return std::nullopt;
    CdpErrorBody body{code->get<std::int64_t>(), {}};
    if (auto text = it->find("message"); text != it->end()) {
      if (!text->is_string()) return std::nullopt;
      body.message = text->get<std::string>();
    }
    message.error = std::move(body);
  }
  if (!message.is_reply() && !message.is_event()) return std::nullopt;
  return message;
}

}  // namespace norva::cdp

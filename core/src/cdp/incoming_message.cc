#include "cdp/incoming_message.h"

#include <utility>

namespace norva::cdp {

namespace {

// Finds the top-level integer "id" of a frame without building the value, up to
// the point where the text stops being valid JSON. The browser writes "id" first.
class IdFinder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::int64_t> id;
  std::string problem;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t number) override {
    if (at_id()) id = number;
    return value();
  }
  bool number_unsigned(number_unsigned_t number) override {
    if (at_id() && number <= static_cast<number_unsigned_t>(INT64_MAX)) id = static_cast<std::int64_t>(number);
    return value();
  }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    ++depth_;
    id_next_ = false;
    return true;
  }
  bool key(string_t& name) override {
    id_next_ = depth_ == 1 && name == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    ++depth_;
    id_next_ = false;
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    problem = e.what();
    (void)position;
    return false;
  }

 private:
  bool at_id() const { return id_next_ && depth_ == 1 && !id.has_value(); }
  bool value() {
    id_next_ = false;
    return true;
  }
  bool close() {
    --depth_;
    id_next_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool id_next_ = false;
};

IncomingFrame unreadable(std::string_view frame, std::string problem) {
  IdFinder finder;
  nlohmann::json::sax_parse(frame, &finder);
  IncomingFrame out;
  out.unreadable_id = finder.id;
  out.problem = finder.problem.empty() ? std::move(problem) : finder.problem;
  return out;
}

}  // namespace

IncomingFrame IncomingMessage::read(std::string_view frame) {
  // No depth limit and no duplicate-key check here: the browser is the peer, and
  // page content it passes on (a deep DOM, a deep value) must not make a reply
  // vanish. Those limits guard model and page JSON where it is walked.
  nlohmann::json value = nlohmann::json::parse(frame, nullptr, false);
  if (value.is_discarded()) return unreadable(frame, "not JSON");
  if (!value.is_object()) return unreadable(frame, "not a JSON object");

  IncomingMessage message;
  if (auto it = value.find("id"); it != value.end()) {
    if (!it->is_number_integer()) return unreadable(frame, "id is not an integer");
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return unreadable(frame, "id is out of range");
    }
    message.id = it->get<std::int64_t>();
  }
  const auto bad = [&](const char* problem) {
    IncomingFrame out;
    out.unreadable_id = message.id;
    out.problem = problem;
    return out;
  };
  if (auto it = value.find("method"); it != value.end()) {
    if (!it->is_string()) return bad("method is not a string");
    message.method = it->get<std::string>();
  }
  if (auto it = value.find("sessionId"); it != value.end()) {
    if (!it->is_string()) return bad("sessionId is not a string");
    message.session_id = it->get<std::string>();
  }
  if (auto it = value.find("result"); it != value.end()) message.result = std::move(*it);
  if (auto it = value.find("params"); it != value.end()) message.params = std::move(*it);
  if (auto it = value.find("error"); it != value.end()) {
    if (!it->is_object()) return bad("error is not an object");
    auto code = it->find("code");
    if (code == it->end() || !code->is_number_integer()) return bad("error code is not an integer");
    CdpErrorBody body{code->get<std::int64_t>(), {}};
    if (auto text = it->find("message"); text != it->end()) {
      if (!text->is_string()) return bad("error message is not a string");
      body.message = text->get<std::string>();
    }
    message.error = std::move(body);
  }
  if (!message.is_reply() && !message.is_event()) return bad("neither a reply nor an event");
  IncomingFrame out;
  out.message = std::move(message);
  return out;
}

std::optional<IncomingMessage> IncomingMessage::parse(std::string_view frame) { return read(frame).message; }

}  // namespace norva::cdp

#include <utility>

#include "cdp/page_scripts.h"
#include "cdp/page_session.h"
#include "cdp/page_session_internal.h"
#include "cdp/script_world.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::cdp {

namespace {

bool is_word_char(char32_t c) { return c == U'_' || unicode::is_alphanumeric(c); }

// Walks UTF-8 text one code point at a time without decoding it whole: the
// scripts are page scripts of tens of kilobytes, mostly ASCII, evaluated on
// every call. Invalid bytes read as replacement characters, as decode_next
// reads them.
class CodePoints {
 public:
  explicit CodePoints(std::string_view text) : text_(text) {}

  bool done() const { return pos_ >= text_.size(); }
  std::size_t pos() const { return pos_; }
  char32_t at(std::size_t pos) const {
    if (pos >= text_.size()) return 0;
    const auto byte = static_cast<unsigned char>(text_[pos]);
    return byte < 0x80 ? byte : unicode::decode_next(text_, pos);
  }
  char32_t current() const { return at(pos_); }
  // The code point after the current one (0 at the end).
  char32_t next() const { return done() ? 0 : at(following(pos_)); }
  void advance() {
    previous_ = current();
    pos_ = following(pos_);
  }
  char32_t previous() const { return previous_; }
  bool starts_with(std::string_view ascii) const { return text_.substr(pos_).starts_with(ascii); }

 private:
  std::size_t following(std::size_t pos) const {
    if (static_cast<unsigned char>(text_[pos]) < 0x80) return pos + 1;
    unicode::decode_next(text_, pos);
    return pos;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  char32_t previous_ = U' ';
};

// `return` at the current point, with no word character glued to either side.
bool counted_return(const CodePoints& text) {
  if (!text.starts_with("return")) return false;
  const char32_t after = text.at(text.pos() + 6);
  return !is_word_char(text.previous()) && (after == 0 || !is_word_char(after));
}

// Scans for a `return` outside strings and comments. Nothing else of JavaScript
// is understood: nesting is not tracked, regular expressions read as code.
bool has_top_level_return(std::string_view script) {
  enum class Mode { Code, String, LineComment, BlockComment };
  Mode mode = Mode::Code;
  char32_t quote = 0;
  CodePoints text(script);
  while (!text.done()) {
    const char32_t c = text.current();
    switch (mode) {
      case Mode::Code:
        if (c == U'"' || c == U'\'' || c == U'`') {
          mode = Mode::String;
          quote = c;
          text.advance();
        } else if (c == U'/' && (text.next() == U'*' || text.next() == U'/')) {
          mode = text.next() == U'*' ? Mode::BlockComment : Mode::LineComment;
          text.advance();
          text.advance();
        } else if (c == U'r' && counted_return(text)) {
          return true;
        } else {
          text.advance();
        }
        break;
      case Mode::String:
        if (c == U'\\') {
          text.advance();
          if (!text.done()) text.advance();
        } else {
          if (c == quote) mode = Mode::Code;
          text.advance();
        }
        break;
      case Mode::LineComment:
        if (c == U'\n') mode = Mode::Code;
        text.advance();
        break;
      case Mode::BlockComment:
        if (c == U'*' && text.next() == U'/') {
          mode = Mode::Code;
          text.advance();
        }
        text.advance();
        break;
    }
  }
  return false;
}

}  // namespace

std::string wrap_script_body(std::string_view script) {
  const std::string_view trimmed = unicode::trim_white_space(script);
  if ((!trimmed.empty() && trimmed.front() == '(') || !has_top_level_return(trimmed)) return std::string(script);
  std::string wrapped;
  wrapped.reserve(script.size() + 16);
  wrapped += "(function(){";
  wrapped += script;
  wrapped += "})()";
  return wrapped;
}

nlohmann::json remote_object_value(const nlohmann::json& remote_object) {
  if (!remote_object.is_object()) return nullptr;
  if (const auto it = remote_object.find("value"); it != remote_object.end()) return *it;
  if (const auto it = remote_object.find("subtype"); it != remote_object.end() && *it == "null") return nullptr;
  if (const auto it = remote_object.find("type"); it != remote_object.end() && *it == "undefined") return nullptr;
  if (const auto it = remote_object.find("unserializableValue"); it != remote_object.end() && it->is_string()) {
    return *it;
  }
  return nullptr;
}

std::string exception_text(const nlohmann::json& details) {
  if (!details.is_object()) return "unknown exception";
  if (const auto it = details.find("exception"); it != details.end()) {
    const nlohmann::json* taken = nullptr;
    if (it->is_object()) {
      if (const auto description = it->find("description"); description != it->end()) {
        taken = &*description;
      } else if (const auto value = it->find("value"); value != it->end()) {
        taken = &*value;
      }
    }
    if (taken != nullptr && taken->is_string()) return taken->get<std::string>();
  }
  if (const auto it = details.find("text"); it != details.end() && it->is_string()) return it->get<std::string>();
  return "unknown exception";
}

nlohmann::json PageSession::runtime_evaluate(const RawCdpClient& client, const std::optional<std::string>& session_id,
                                             std::string_view script, std::optional<std::int64_t> context_id,
                                             std::chrono::nanoseconds deadline, std::stop_token stop,
                                             MissedDeadline on_missed) {
  nlohmann::json params = {
      {"expression", wrap_script_body(script)},
      {"awaitPromise", true},
      {"returnByValue", true},
  };
  if (context_id) params["contextId"] = *context_id;
  const nlohmann::json reply =
      client.call_with_timeout("Runtime.evaluate", std::move(params), session_id, command_deadline_ms(deadline),
                               std::move(stop), on_missed);
  if (reply.is_object()) {
    if (const auto it = reply.find("exceptionDetails"); it != reply.end()) {
      throw Error("javascript exception: " + exception_text(*it));
    }
    if (const auto it = reply.find("result"); it != reply.end()) return remote_object_value(*it);
  }
  throw Error("Runtime.evaluate missing result");
}

nlohmann::json PageSession::evaluate(std::string_view script, std::stop_token stop) const {
  debug_snapshot(stop);
  return evaluate_without_snapshot(script, std::move(stop));
}

nlohmann::json PageSession::evaluate_without_snapshot(std::string_view script, std::stop_token stop) const {
  return evaluate_with_timeout(script, page_command_deadline(), std::move(stop));
}

nlohmann::json PageSession::evaluate_with_timeout(std::string_view script, std::chrono::nanoseconds deadline,
                                                  std::stop_token stop, MissedDeadline on_missed) const {
  const PageClient handle = copy_client();
  return runtime_evaluate(handle.client, handle.session_id, script, std::nullopt, deadline, std::move(stop),
                          on_missed);
}

nlohmann::json PageSession::page_info(std::stop_token stop) const {
  return evaluate(scripts::page_info(), std::move(stop));
}

}  // namespace norva::cdp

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

// `return` at `at`, with no word character glued to either side.
bool counted_return(const std::u32string& text, std::size_t at) {
  if (text.compare(at, 6, U"return") != 0) return false;
  const char32_t before = at == 0 ? U' ' : text[at - 1];
  const char32_t after = at + 6 < text.size() ? text[at + 6] : U' ';
  return !is_word_char(before) && !is_word_char(after);
}

// Scans for a `return` outside strings and comments. Nothing else of JavaScript
// is understood: nesting is not tracked, regular expressions read as code.
bool has_top_level_return(const std::u32string& text) {
  enum class Mode { Code, String, LineComment, BlockComment };
  Mode mode = Mode::Code;
  char32_t quote = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char32_t c = text[i];
    const char32_t next = i + 1 < n ? text[i + 1] : 0;
    switch (mode) {
      case Mode::Code:
        if (c == U'"' || c == U'\'' || c == U'`') {
          mode = Mode::String;
          quote = c;
          i += 1;
        } else if (c == U'/' && next == U'*') {
          mode = Mode::BlockComment;
          i += 2;
        } else if (c == U'/' && next == U'/') {
          mode = Mode::LineComment;
          i += 2;
        } else if (c == U'r' && counted_return(text, i)) {
          return true;
        } else {
          i += 1;
        }
        break;
      case Mode::String:
        if (c == U'\\') {
          i += 2;
        } else {
          if (c == quote) mode = Mode::Code;
          i += 1;
        }
        break;
      case Mode::LineComment:
        if (c == U'\n') mode = Mode::Code;
        i += 1;
        break;
      case Mode::BlockComment:
        if (c == U'*' && next == U'/') {
          mode = Mode::Code;
          i += 2;
        } else {
          i += 1;
        }
        break;
    }
  }
  return false;
}

}  // namespace

std::string wrap_script_body(std::string_view script) {
  const std::u32string trimmed = unicode::decode_utf8(unicode::trim_white_space(script));
  if (!has_top_level_return(trimmed) || (!trimmed.empty() && trimmed.front() == U'(')) {
    return std::string(script);
  }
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
  return evaluate_with_timeout(script, kPageCommandDeadline, std::move(stop));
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

#include "cdp/page_keyboard.h"

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "cdp/page_session.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::cdp {

namespace {

constexpr auto kTypingPause = std::chrono::milliseconds(30);
// The protocol's modifier bit of the Shift key.
constexpr int kShiftModifier = 8;

struct NamedKey {
  std::string_view name;
  std::int64_t code;
  std::string_view text;
};

constexpr std::array<NamedKey, 13> kNamedKeys = {{
    {"Enter", 13, "\r"},
    {"Tab", 9, "\t"},
    {"Backspace", 8, ""},
    {"Escape", 27, ""},
    {"Delete", 46, ""},
    {"ArrowLeft", 37, ""},
    {"ArrowUp", 38, ""},
    {"ArrowRight", 39, ""},
    {"ArrowDown", 40, ""},
    {"Home", 36, ""},
    {"End", 35, ""},
    {"PageUp", 33, ""},
    {"PageDown", 34, ""},
}};

}  // namespace

KeyDefinition key_definition(std::string_view name) {
  for (const NamedKey& key : kNamedKeys) {
    if (key.name == name) return {std::string(key.name), key.code, std::string(key.text)};
  }
  if (name == " ") return {"Space", 32, " "};
  if (name.size() == 1 && static_cast<unsigned char>(name[0]) < 0x80) {
    return {std::string(name), static_cast<unsigned char>(name[0]), std::string(name)};
  }
  return {std::string(name), 0, ""};
}

nlohmann::json KeyEventParams::render(std::string_view event_type) const {
  nlohmann::json params = {
      {"type", std::string(event_type)},
      {"key", std::string(key)},
      {"code", definition.code},
      {"windowsVirtualKeyCode", definition.virtual_key_code},
      {"nativeVirtualKeyCode", definition.virtual_key_code},
  };
  if (event_type == "keyDown" && !definition.text.empty()) params["text"] = definition.text;
  return params;
}

void PageSession::type_text(std::string_view text, std::stop_token stop) const {
  PacedAction permit = pace_current_page(stop);
  debug_snapshot(stop);
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\n' || text[pos] == '\r') {
      // A line break as text is dropped by editors: it is the Enter key, with
      // Shift held, which breaks the line where a plain Enter would submit
      // the editor (outside any receipt). CR LF is one.
      pos += text.compare(pos, 2, "\r\n") == 0 ? 2 : 1;
      const KeyEventParams enter{"Enter", key_definition("Enter")};
      nlohmann::json down = enter.render("keyDown");
      nlohmann::json up = enter.render("keyUp");
      down["modifiers"] = up["modifiers"] = kShiftModifier;
      send("Input.dispatchKeyEvent", std::move(down), stop);
      send("Input.dispatchKeyEvent", std::move(up), stop);
      if (!sleep_for(kTypingPause, stop)) throw Cancelled("typing cancelled");
      continue;
    }
    const std::size_t start = pos;
    unicode::decode_next(text, pos);
    // Each character goes as its own UTF-8 text, also an invalid byte sequence
    // (which the browser shows as the replacement character).
    const std::string character = unicode::to_valid_utf8(text.substr(start, pos - start));
    send("Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", character}, {"text", character}}, stop);
    send("Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", character}}, stop);
    if (!sleep_for(kTypingPause, stop)) throw Cancelled("typing cancelled");
  }
  permit.finish(std::move(stop));
}

void PageSession::press_key(std::string_view key, std::stop_token stop) const {
  PacedAction permit = pace_current_page(stop);
  debug_snapshot(stop);
  const KeyDefinition definition = key_definition(key);
  const KeyEventParams params{key, definition};
  send("Input.dispatchKeyEvent", params.render("keyDown"), stop);
  send("Input.dispatchKeyEvent", params.render("keyUp"), stop);
  permit.finish(std::move(stop));
}

void PageSession::scroll_by(std::int64_t dy, std::stop_token stop) const {
  PacedAction permit = pace_current_page(stop);
  evaluate(fmt::format("window.scrollBy({{left: 0, top: {}, behavior: 'instant'}}); return {{x: scrollX, y: scrollY}};",
                       dy),
           stop);
  permit.finish(std::move(stop));
}

}  // namespace norva::cdp

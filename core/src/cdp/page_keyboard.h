#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norva::cdp {

// How a named key is sent: its `code`, its virtual key code (sent as both the
// Windows and the native code) and the text it types (empty for none).
struct KeyDefinition {
  std::string code;
  std::int64_t virtual_key_code = 0;
  std::string text;
};

// The named keys (Enter, Tab, Backspace, Escape, Delete, the arrows, Home, End,
// PageUp, PageDown), a single blank ("Space"), any other one-byte name (itself,
// its byte value); every other name is sent as its own code with key code 0 and
// no text. Names compare byte for byte, case-sensitively. Never fails.
KeyDefinition key_definition(std::string_view name);

// One Input.dispatchKeyEvent of a pressed key.
struct KeyEventParams {
  std::string_view key;  // the name exactly as passed
  const KeyDefinition& definition;

  // {type, key, code, windowsVirtualKeyCode, nativeVirtualKeyCode} plus `text`
  // only for "keyDown" with a non-empty text.
  nlohmann::json render(std::string_view event_type) const;
};

}  // namespace norva::cdp

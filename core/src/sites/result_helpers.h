#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

// One reading of the JSON results that site tools build from their page
// scripts: whether the site blocked the tool, marking a result as failed, and
// whether a polled result is final.
namespace norva::sites {

// "login_required", "challenge_required" or "rate_limited": the first of
// `status`, `error`, `reason` that is a string equal to one of them, else the
// first of the booleans `login_required`, `challenge_required`,
// `rate_limited` that is true. Exact comparison.
std::optional<std::string_view> blocked_reason(const nlohmann::json& result);

// An object gets `ok` false and, unless it has one, `reason`; any other value
// is returned unchanged.
nlohmann::json set_result_reason(nlohmann::json result, std::string_view reason);

// `ok` true, a blocked reason, or the state word "empty" (`status` when it is
// a string, else `error`).
bool is_terminal_tool_result(const nlohmann::json& result);

// Throws Error("comment text must not contain line breaks or control
// characters") when the text holds U+0000-U+001F or U+007F: the comment tools
// type their text key by key, and a typed line feed presses Enter, which
// submits a comment box before its submit is reserved.
void check_comment_text_characters(std::string_view text);

}  // namespace norva::sites

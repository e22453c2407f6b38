#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/unicode.h"

// Text functions that strip secrets from, and bound the length of,
// everything that goes into a trace, a telemetry event or a reported error.
// Each is one linear scan per pass over an ASCII-folded copy (no regular
// expressions); none keeps state, reads a setting or fails, beyond reading
// the secret values norva holds (util/secrets.h). Counts are in
// Unicode scalar values, and no function splits a character.
namespace norva::telemetry {

// norva's own secret values and private-key blocks (secrets::redact), then
// the string values of secret JSON keys (matched whole, ASCII case ignored),
// API-key, JSON Web Token and bearer-credential shapes, the value of a
// Cookie / Set-Cookie line and the credentials of an Authorization line, a
// URL's user name and password, and the value of a URL query parameter named
// by a secret key, each replaced by a placeholder. Idempotent.
std::string redact_json_secrets(std::string_view text);

// redact_json_secrets, then every web or web-socket URL reduced to its origin
// followed by "/<redacted>" ("[redacted-url]" when it has no host), then
// everything after the ": " that follows the first of the error phrases
// ("invalid ", "unsupported ", "unexpected ", "incorrect api key") replaced by
// "[redacted]". Not idempotent: a reduced URL gains a second placeholder.
std::string redact_text_secrets(std::string_view text);

// The text when it has at most `max_chars` characters, else its first
// `max_chars` characters followed by "…" (shared with the post archive).
using unicode::truncate_with_ellipsis;

// The first line (a carriage return before the line feed dropped) of the
// redacted text, at most 240 characters, no ellipsis.
std::string sanitize_error_text(std::string_view text);
inline constexpr std::size_t kErrorTextMaxChars = 240;

// sanitize_error_text of redact_json_secrets of the text.
std::string telemetry_error_text(std::string_view text);

// The part before the first ':', or the whole text without one.
std::string_view before_colon(std::string_view text);

}  // namespace norva::telemetry

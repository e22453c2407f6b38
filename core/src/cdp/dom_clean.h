#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norva::cdp {

// One pass over `html`: each block from `open` to the first `close` after it is
// dropped (no replacement), reduced to its opening tag, "…" and `close` (the
// replacement "…"), or replaced by `replacement`. Plain case-sensitive text
// matching; an `open` without a later `close` ends the pass, leaving the rest.
std::string replace_tag_blocks(std::string_view html, std::string_view open, std::string_view close,
                               std::optional<std::string_view> replacement);

// The page HTML shortened for reading: the head becomes "<head/>", script, style
// and noscript elements go, svg contents become "…". Never fails.
std::string clean_dom_html(std::string_view html);

}  // namespace norva::cdp

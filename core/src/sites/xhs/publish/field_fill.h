#pragma once

#include <stop_token>
#include <string_view>

#include "cdp/page_session.h"

namespace norva::sites::xhs::publish {

// Replaces the content of the first field matching `selector` with `text`:
// focuses it and selects everything it holds through the DevTools protocol,
// then inserts the whole text in one Input.insertText, which the page sees
// as trusted user input. Pauses briefly after a successful insert only.
// Throws the page session's errors unchanged ("editable field not found for
// selector: <selector>" when nothing matches).
void xhs_fill_editable(const cdp::PageSession& page, std::string_view selector, std::string_view text,
                       std::stop_token stop);

}  // namespace norva::sites::xhs::publish

#pragma once

#include <string>
#include <string_view>

namespace norva::agent {

// The first line of a text, trimmed, cut to 60 characters with "…" appended
// when longer. Names earlier requests and notes in follow-up prompts.
std::string first_line_title(std::string_view text);

}  // namespace norva::agent

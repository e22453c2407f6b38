#pragma once

#include <string>
#include <string_view>

namespace norva::commands {

// The coded error text the front end tells apart by kind: the compact JSON
// object {"code":...,"detail":...}, code first. Used like any error text.
std::string command_error_json(std::string_view code, std::string_view detail);

}  // namespace norva::commands

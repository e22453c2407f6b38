#include "commands/command_error.h"

#include <nlohmann/json.hpp>

namespace norva::commands {

std::string command_error_json(std::string_view code, std::string_view detail) {
  nlohmann::ordered_json value;
  value["code"] = std::string(code);
  value["detail"] = std::string(detail);
  // Invalid UTF-8 is replaced rather than thrown: building the text never fails.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace norva::commands

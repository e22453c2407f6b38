#include "util/json.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/error.h"

namespace norva::json {
namespace {

template <typename J>
J parse_with_checks(std::string_view text, const ParseOptions& options) {
  // One set of seen keys per open object, innermost last. Arrays push an empty
  // marker so that depth and the stack stay in step.
  std::vector<std::set<std::string>> open;
  std::string problem;

  auto callback = [&](int depth, nlohmann::json::parse_event_t event, J& parsed) -> bool {
    using Event = nlohmann::json::parse_event_t;
    if (!problem.empty()) return false;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (static_cast<std::size_t>(depth) >= options.max_depth) {
          problem = fmt::format("nesting deeper than {} levels", options.max_depth);
          return false;
        }
        open.emplace_back();
        break;
      case Event::object_end:
      case Event::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Event::key:
        if (options.refuse_duplicate_keys && !open.empty()) {
          const auto& key = parsed.template get_ref<const std::string&>();
          if (!open.back().insert(key).second) {
            problem = fmt::format("duplicate key \"{}\"", key);
            return false;
          }
        }
        break;
      case Event::value:
        break;
    }
    return true;
  };

  J result;
  try {
    result = J::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::exception& e) {
    throw Error(fmt::format("invalid JSON: {}", e.what()));
  }
  if (!problem.empty()) throw Error(fmt::format("invalid JSON: {}", problem));
  if (result.is_discarded()) throw Error("invalid JSON: value was refused");
  return result;
}

}  // namespace

Json parse_strict(std::string_view text, const ParseOptions& options) {
  return parse_with_checks<Json>(text, options);
}

OrderedJson parse_strict_ordered(std::string_view text, const ParseOptions& options) {
  return parse_with_checks<OrderedJson>(text, options);
}

std::string dump_lossy(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_lossy(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace norva::json

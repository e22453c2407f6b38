#include "cdp/page_scripts.h"

namespace norva::cdp::scripts {

std::string call(std::string_view function, const nlohmann::json& argument) {
  std::string out;
  out.reserve(function.size() + 16);
  out += '(';
  out += function;
  // The line feed ends a line comment the script may close with.
  out += "\n)(";
  out += argument.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += ')';
  return out;
}

std::string page_info() { return call(kPageInfo); }
std::string dom_watch() { return call(kDomWatch); }
std::string page_html() { return call(kPageHtml); }

std::string paced_action(std::string_view key_json, std::string_view action_expression, std::int64_t min_ms,
                         std::int64_t max_ms) {
  const nlohmann::json input = {{"key", nlohmann::json::parse(key_json)}, {"min", min_ms}, {"max", max_ms}};
  std::string out = call(kPacedAction, input);
  out.pop_back();
  out += ", async (norvaAction) => (";
  out += action_expression;
  out += "\n))";
  return out;
}

std::string paced_action_cancel(std::string_view key_json) {
  return call(kPacedActionCancel, {{"key", nlohmann::json::parse(key_json)}});
}

std::string fetch_start(std::string_view key_json, std::string_view suffixes_json, std::string_view url_json,
                        std::uint64_t byte_limit) {
  return call(kFetchStart, {{"key", nlohmann::json::parse(key_json)},
                            {"suffixes", nlohmann::json::parse(suffixes_json)},
                            {"url", nlohmann::json::parse(url_json)},
                            {"limit", byte_limit}});
}

std::string fetch_chunk(std::string_view key_json, std::uint64_t chunk_budget, std::uint64_t byte_limit) {
  return call(kFetchChunk,
              {{"key", nlohmann::json::parse(key_json)}, {"budget", chunk_budget}, {"limit", byte_limit}});
}

std::string fetch_cancel_one(std::string_view key_json) {
  return call(kFetchCancelOne, {{"key", nlohmann::json::parse(key_json)}});
}

std::string fetch_cancel_all() { return call(kFetchCancelAll); }

}  // namespace norva::cdp::scripts

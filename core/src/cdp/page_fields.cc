#include <functional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "cdp/page_scripts.h"
#include "cdp/page_session.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::cdp {

namespace {

std::optional<std::int64_t> int_at(const nlohmann::json& value, const char* pointer) {
  const auto ptr = nlohmann::json::json_pointer(pointer);
  if (!value.is_object() || !value.contains(ptr)) return std::nullopt;
  const nlohmann::json& found = value.at(ptr);
  if (!found.is_number_integer()) return std::nullopt;
  if (found.is_number_unsigned() && found.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return found.get<std::int64_t>();
}

// One protocol command of a page operation: the command's own deadline, or
// what is left of the operation's budget.
using PageCommand = std::function<nlohmann::json(std::string_view method, nlohmann::json params)>;

std::int64_t query_selector(const PageCommand& send, std::string_view selector, std::string_view missing_message) {
  send("DOM.enable", nlohmann::json::object());
  // The root alone: the whole tree of a deeply nested page overflows the
  // protocol's encoder and stalls the tab, and querySelector needs no more.
  const nlohmann::json document = send("DOM.getDocument", {{"depth", 0}});
  const auto root = int_at(document, "/root/nodeId");
  if (!root) throw Error("DOM.getDocument missing root node");
  const nlohmann::json found = send("DOM.querySelector", {{"nodeId", *root}, {"selector", std::string(selector)}});
  const auto node = int_at(found, "/nodeId");
  if (!node || *node == 0) throw Error(std::string(missing_message) + std::string(selector));
  return *node;
}

}  // namespace

void PageSession::focus_editable(std::string_view selector, std::stop_token stop) const {
  PacedAction permit = pace_current_page(stop);
  debug_snapshot(stop);
  // Focusing lays the page out first; on a very deep document that can take
  // the browser minutes, and the page is not worth waiting for. A slow
  // layout says nothing about the browser, which is not asked whether it is
  // alive (a loaded machine could make it miss that too).
  const Deadline budget = Deadline::in(kFocusBudget);
  const PageCommand within_budget = [&](std::string_view method, nlohmann::json params) {
    try {
      return send_with_timeout(method, std::move(params),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(budget.remaining()), stop,
                               MissedDeadline::kFailOnly);
    } catch (const Error&) {
      if (!budget.expired()) throw;
      throw Error(fmt::format("page is too complex to focus {}: the browser did not finish within {} s", selector,
                              std::chrono::duration_cast<std::chrono::seconds>(kFocusBudget).count()));
    }
  };
  const std::int64_t node = query_selector(within_budget, selector, "editable field not found for selector: ");
  within_budget("DOM.focus", {{"nodeId", node}});
  const nlohmann::json resolved = within_budget("DOM.resolveNode", {{"nodeId", node}});
  const auto object_ptr = nlohmann::json::json_pointer("/object/objectId");
  if (!resolved.is_object() || !resolved.contains(object_ptr) || !resolved.at(object_ptr).is_string()) {
    throw Error("DOM.resolveNode missing editable object");
  }
  within_budget("Runtime.callFunctionOn",
                {{"objectId", resolved.at(object_ptr)}, {"functionDeclaration", std::string(scripts::kFocusAndSelect)},
                 {"returnByValue", true}});
  permit.finish(std::move(stop));
}

void PageSession::insert_text(std::string_view text, std::stop_token stop) const {
  PacedAction permit = pace_current_page(stop);
  debug_snapshot(stop);
  send("Input.insertText", {{"text", std::string(text)}}, stop);
  permit.finish(std::move(stop));
}

void PageSession::set_file_input_files(std::string_view selector, const std::vector<std::filesystem::path>& files,
                                       std::stop_token stop) const {
  PacedAction permit = pace_current_page(stop);
  if (files.empty()) throw Error("at least one upload file is required");
  nlohmann::json paths = nlohmann::json::array();
  for (const std::filesystem::path& file : files) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(file, ec);
    if (ec) throw Error(ec.message()).add_context("upload file does not exist: " + file.string());
    if (!std::filesystem::is_regular_file(canonical, ec)) {
      throw Error("upload path is not a file: " + canonical.string());
    }
    paths.push_back(unicode::to_valid_utf8(canonical.string()));
  }
  debug_snapshot(stop);
  const PageCommand command = [&](std::string_view method, nlohmann::json params) {
    return send(method, std::move(params), stop);
  };
  const std::int64_t node = query_selector(command, selector, "file input not found for selector: ");
  send("DOM.setFileInputFiles", {{"nodeId", node}, {"files", std::move(paths)}}, stop);
  permit.finish(std::move(stop));
}

}  // namespace norva::cdp

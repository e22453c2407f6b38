#include "cdp/page_input.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cdp/page_session.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::cdp {

namespace {

constexpr int kButtonAncestorLimit = 8;
constexpr int kHitTestIdLimit = 16;

std::optional<std::int64_t> json_int(const nlohmann::json& node, std::string_view key) {
  if (!node.is_object()) return std::nullopt;
  const auto it = node.find(key);
  if (it == node.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

struct ElementFacts {
  bool disabled = false;
  std::string class_name;
};

ElementFacts element_facts(const nlohmann::json& node) {
  ElementFacts facts;
  const auto it = node.find("attributes");
  if (it == node.end() || !it->is_array()) return facts;
  const nlohmann::json& attributes = *it;
  for (std::size_t i = 0; i < attributes.size(); i += 2) {
    const std::string name = attributes[i].is_string() ? attributes[i].get<std::string>() : std::string();
    std::string value;
    if (i + 1 < attributes.size() && attributes[i + 1].is_string()) value = attributes[i + 1].get<std::string>();
    if (name == "disabled") facts.disabled = true;
    if (name == "aria-disabled" && value == "true") facts.disabled = true;
    if (name == "class") facts.class_name = value;
  }
  return facts;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool has_class_word(std::string_view class_name, std::string_view token) {
  const std::u32string chars = unicode::decode_utf8(class_name);
  std::u32string word;
  const std::u32string wanted = unicode::decode_utf8(token);
  for (std::size_t i = 0; i <= chars.size(); ++i) {
    if (i == chars.size() || unicode::is_white_space(chars[i])) {
      if (word == wanted) return true;
      word.clear();
    } else {
      word += chars[i];
    }
  }
  return false;
}

double quad_entry(const nlohmann::json& value) { return value.is_number() ? value.get<double>() : 0.0; }

}  // namespace

std::unordered_map<std::int64_t, const nlohmann::json*> collect_node_ids(const nlohmann::json& nodes) {
  std::unordered_map<std::int64_t, const nlohmann::json*> index;
  if (!nodes.is_array()) return index;
  index.reserve(nodes.size());
  for (const nlohmann::json& node : nodes) {
    if (const auto id = json_int(node, "nodeId")) index[*id] = &node;
  }
  return index;
}

void PageSession::dispatch_mouse_event(std::string_view type, double x, double y, std::string_view button,
                                       std::int64_t click_count, std::stop_token stop) const {
  send("Input.dispatchMouseEvent",
       {{"type", std::string(type)}, {"x", x}, {"y", y}, {"button", std::string(button)}, {"clickCount", click_count}},
       std::move(stop));
}

void PageSession::click_at(double x, double y, std::stop_token stop) const {
  PacedAction permit = pace_current_page(stop);
  debug_snapshot(stop);
  dispatch_mouse_event("mouseMoved", x, y, "none", 0, stop);
  dispatch_mouse_event("mousePressed", x, y, "left", 1, stop);
  dispatch_mouse_event("mouseReleased", x, y, "left", 1, stop);
  permit.finish(std::move(stop));
}

void PageSession::move_mouse(double x, double y, std::stop_token stop) const {
  PacedAction permit = pace_current_page(stop);
  debug_snapshot(stop);
  dispatch_mouse_event("mouseMoved", x, y, "none", 0, stop);
  permit.finish(std::move(stop));
}

nlohmann::json PageSession::locate_button_by_text(std::string_view text, std::string_view class_token,
                                                  std::stop_token stop) const {
  debug_snapshot(stop);
  send("DOM.enable", nlohmann::json::object(), stop);
  const nlohmann::json document = send("DOM.getFlattenedDocument", {{"depth", -1}, {"pierce", true}}, stop);
  const auto nodes_it = document.is_object() ? document.find("nodes") : document.end();
  if (nodes_it == document.end() || !nodes_it->is_array()) throw Error("DOM.getFlattenedDocument missing nodes");
  const nlohmann::json& nodes = *nodes_it;
  const auto index = collect_node_ids(nodes);

  const nlohmann::json* button = nullptr;
  ElementFacts button_facts;
  for (const nlohmann::json& node : nodes) {
    if (!node.is_object()) continue;
    const auto type = json_int(node, "nodeType");
    const auto value = node.find("nodeValue");
    if (!type || *type != 3 || value == node.end() || !value->is_string()) continue;
    if (unicode::trim_white_space(value->get_ref<const std::string&>()) != text) continue;
    std::optional<std::int64_t> next = json_int(node, "parentId");
    for (int visited = 0; next && visited < kButtonAncestorLimit; ++visited) {
      const auto found = index.find(*next);
      if (found == index.end()) break;
      const nlohmann::json& ancestor = *found->second;
      ElementFacts facts = element_facts(ancestor);
      const auto name = ancestor.find("nodeName");
      const bool is_button = name != ancestor.end() && name->is_string() &&
                             equals_ignoring_ascii_case(name->get_ref<const std::string&>(), "button");
      if (is_button && (class_token.empty() || has_class_word(facts.class_name, class_token))) {
        button = &ancestor;
        button_facts = std::move(facts);
        break;
      }
      next = json_int(ancestor, "parentId");
    }
    if (button != nullptr) break;
  }
  if (button == nullptr) return {{"ok", false}, {"reason", "exact rendered button not found"}};

  const std::int64_t node_id = *json_int(*button, "nodeId");
  const auto backend_node_id = json_int(*button, "backendNodeId");
  if (!backend_node_id) throw Error("publish button has no stable backend node id");

  const nlohmann::json box = send("DOM.getBoxModel", {{"nodeId", node_id}}, stop);
  const auto content_ptr = nlohmann::json::json_pointer("/model/content");
  if (!box.is_object() || !box.contains(content_ptr) || !box.at(content_ptr).is_array()) {
    throw Error("publish button has no rendered box");
  }
  const nlohmann::json& quad = box.at(content_ptr);
  if (quad.size() != 8) throw Error("publish button returned an invalid box model");
  const double x = (quad_entry(quad[0]) + quad_entry(quad[2]) + quad_entry(quad[4]) + quad_entry(quad[6])) / 4;
  const double y = (quad_entry(quad[1]) + quad_entry(quad[3]) + quad_entry(quad[5]) + quad_entry(quad[7])) / 4;

  const nlohmann::json hit = send("DOM.getNodeForLocation",
                                  {{"x", static_cast<std::int64_t>(std::llround(x))},
                                   {"y", static_cast<std::int64_t>(std::llround(y))},
                                   {"includeUserAgentShadowDOM", true},
                                   {"ignorePointerEventsNone", false}},
                                  stop);
  bool hit_owned = false;
  std::optional<std::int64_t> hit_id = json_int(hit, "nodeId");
  for (int compared = 0; hit_id && compared < kHitTestIdLimit; ++compared) {
    if (*hit_id == node_id) {
      hit_owned = true;
      break;
    }
    const auto found = index.find(*hit_id);
    if (found == index.end()) break;
    hit_id = json_int(*found->second, "parentId");
  }

  return {{"ok", true},
          {"text", std::string(text)},
          {"node_id", node_id},
          {"backend_node_id", *backend_node_id},
          {"class_name", button_facts.class_name},
          {"disabled", button_facts.disabled},
          {"x", x},
          {"y", y},
          {"hit_owned", hit_owned},
          {"source", "cdp_flattened_dom"}};
}

}  // namespace norva::cdp

#include "sites/xhs/page.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/site_browser_tool.h"
#include "sites/xhs/xhs.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

const cdp::PageSession& page_of(const XhsPageContext& context) {
  if (!context.page) throw Error("Xiaohongshu page context has no page session");
  return *context.page;
}

nlohmann::json call_page_script(const XhsPageContext& context, std::string_view name,
                                const std::optional<nlohmann::json>& args, std::stop_token stop) {
  return call_site_browser_tool(page_of(context), kXhsSiteId, name, args, std::move(stop));
}

std::string layout_piece(const std::string& label, const nlohmann::json& item) {
  // Fractions round half away from zero; out-of-range values saturate.
  return fmt::format("{}@{},{}", label, kit::rounded_integer(item, "x").value_or(0),
                     kit::rounded_integer(item, "y").value_or(0));
}

}  // namespace

nlohmann::json call_xhs_page_script(const XhsPageContext& context, std::string_view name,
                                    const std::optional<nlohmann::json>& args, std::stop_token stop) {
  nlohmann::json value = call_page_script(context, name, args, std::move(stop));
  if (!value.is_object()) {
    throw Error(fmt::format("XHS page script {} returned {}, expected object", name, page_result_kind(value)));
  }
  return value;
}

std::vector<nlohmann::json> call_xhs_page_script_array(const XhsPageContext& context, std::string_view name,
                                                       const std::optional<nlohmann::json>& args,
                                                       std::stop_token stop) {
  nlohmann::json value = call_page_script(context, name, args, std::move(stop));
  if (!value.is_array()) {
    throw Error(fmt::format("XHS page script {} returned {}, expected array", name, page_result_kind(value)));
  }
  std::vector<nlohmann::json> items;
  items.reserve(value.size());
  for (auto& item : value) items.push_back(std::move(item));
  return items;
}

bool url_on_xhs_site(std::string_view url) { return url_on_site_domain(url, kXhsDomain); }

void ensure_xhs_page(const XhsPageContext& context, bool navigate, std::stop_token stop) {
  const std::string url = xhs_current_url(context, stop);
  if (url_on_xhs_site(url)) return;
  if (navigate) {
    page_of(context).navigate(std::string(kXhsOrigin) + "/explore", xhs_timing().guard_navigation, std::move(stop));
    return;
  }
  // A blank tab has no page address to show.
  const bool unknown = url.empty() || url == "about:blank";
  throw Error(fmt::format("Current page is not Xiaohongshu: {}", unknown ? "unknown" : url));
}

std::string xhs_current_url(const XhsPageContext& context, std::stop_token stop) {
  return site_page_url(page_of(context), std::move(stop));
}

nlohmann::json xhs_page_state(const XhsPageContext& context, std::stop_token stop) {
  ensure_xhs_page(context, false, stop);
  return call_xhs_page_script(context, "pageState", std::nullopt, std::move(stop));
}

bool xhs_login_state(const XhsPageContext& context, bool navigate, std::stop_token stop) {
  ensure_xhs_page(context, navigate, stop);
  const Deadline deadline = Deadline::in(xhs_timing().login_state_wait);
  for (;;) {
    const nlohmann::json state = call_xhs_page_script(context, "loginState", std::nullopt, stop);
    const auto login = state.find("login");
    if (login != state.end() && login->is_string()) {
      if (*login == "in") return false;
      if (*login == "out") return true;
    }
    if (deadline.expired()) return false;
    kit::pause(xhs_timing().login_state_poll, stop, "Xiaohongshu login state wait cancelled");
  }
}

bool xhs_login_state_raw(const XhsPageContext& context, std::stop_token stop) {
  const nlohmann::json state = call_xhs_page_script(context, "loginState", std::nullopt, std::move(stop));
  const auto login = state.find("login");
  return login != state.end() && login->is_string() && *login == "in";
}

void set_shared_string(media::image::SharedString& slot, std::string text) {
  std::optional<std::string> old;
  {
    std::lock_guard lock(slot.mutex);
    old = std::exchange(slot.text, std::move(text));
  }
  // The old text is released outside the lock.
}

std::string note_id_from_url(std::string_view url) {
  const std::size_t cut = url.find_first_of("?#");
  const std::string_view head = cut == std::string_view::npos ? url : url.substr(0, cut);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= head.size()) {
    const std::size_t end = std::min(head.find('/', start), head.size());
    if (end > start) pieces.push_back(head.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] == "explore" || pieces[i] == "search_result") {
      return i + 1 < pieces.size() ? std::string(pieces[i + 1]) : std::string();
    }
    if (pieces[i] == "discovery") {
      // Note pages under /discovery are /discovery/item/<id>: the id is the
      // piece after "item".
      if (i + 1 < pieces.size() && pieces[i + 1] == "item") {
        return i + 2 < pieces.size() ? std::string(pieces[i + 2]) : std::string();
      }
      return i + 1 < pieces.size() ? std::string(pieces[i + 1]) : std::string();
    }
  }
  return "";
}

bool url_shows_board(std::string_view url, std::string_view board_id) {
  if (board_id.empty()) return false;
  const std::string needle = "/board/" + std::string(board_id);
  const std::size_t at = url.find(needle);
  if (at == std::string_view::npos) return false;
  const std::size_t after = at + needle.size();
  return after == url.size() || url[after] == '?' || url[after] == '#';
}

bool url_has_query_pair(std::string_view url, std::string_view key, std::string_view value) {
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = url.substr(question + 1);
  if (const std::size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  const std::string wanted = std::string(key) + "=" + std::string(value);
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    if (query.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

std::string item_layout_signature(const std::vector<nlohmann::json>& items) {
  std::vector<std::string> pieces;
  pieces.reserve(items.size());
  for (const auto& item : items) pieces.push_back(layout_piece(kit::text(item, "text"), item));
  return text::join(pieces, "|");
}

std::string album_layout_signature(const std::vector<nlohmann::json>& albums) {
  std::vector<std::string> pieces;
  for (const auto& album : albums) {
    const auto in_view = album.is_object() ? album.find("in_view") : album.end();
    if (in_view == album.end() || *in_view != true) continue;
    pieces.push_back(layout_piece(kit::text(album, "board_id"), album));
  }
  return text::join(pieces, "|");
}

nlohmann::json xhs_failure_json(std::string_view reason, const nlohmann::json& page_result) {
  return {{"ok", false}, {"reason", std::string(reason)}, {"error", kit::text(page_result, "error")}};
}

std::vector<std::string> non_blank_strings(const std::vector<nlohmann::json>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (!unicode::trim_white_space(text).empty()) out.push_back(text);
  }
  return out;
}

std::optional<XhsPagePoint> xhs_page_point(const nlohmann::json& reply) {
  constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
  const double x = json_f64_or(reply, "x", kMissing);
  const double y = json_f64_or(reply, "y", kMissing);
  if (std::isnan(x) || std::isnan(y)) return std::nullopt;
  return XhsPagePoint{x, y};
}

double json_f64_or(const nlohmann::json& object, std::string_view key, double fallback) {
  return kit::finite_number(object, key).value_or(fallback);
}

void detect_xhs_block(const XhsPageContext& context, nlohmann::json& result, std::stop_token stop) {
  if (!context.page) return;
  kit::detect_xhs_block(*context.page, result, std::move(stop));
}

}  // namespace norva::sites::xhs

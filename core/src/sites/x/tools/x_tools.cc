#include "sites/x/tools/x_tools.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "sites/kit/page_reply.h"
#include "sites/kit/tool_table.h"
#include "sites/site_definitions.h"
#include "sites/x/site_facts.h"
#include "sites/x/tools/x_one_click.h"
#include "sites/x/x.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::sites::x {
namespace {

using Json = nlohmann::json;

// The set, in the order it lists its tools.
constexpr kit::ToolEntry kXTools[] = {
    {"home", new_x_home_tool},
    {"notifications", new_x_notifications_tool},
    {"followers", new_x_followers_tool},
    {"search", new_x_search_tool},
    {"profile", new_x_profile_tool},
    {"get_posts", new_x_get_posts_tool},
    {"reply", new_x_reply_tool},
    {"post", new_x_post_tool},
    {"like", new_x_like_tool},
    {"follow", new_x_follow_tool},
    {"hover", new_x_hover_tool},
    {"page_state", new_x_page_state_tool},
    {"wait_for_x_login", new_wait_for_x_login_tool},
};
static_assert(kit::lists_in_order(kXTools, kXToolOrder), "the X tool table lists the tools in kXToolOrder");

bool host_on_x(const url::Url& parsed) {
  if (!parsed.host) return false;
  const std::string& host = *parsed.host;
  return host == kXHost || (host.size() > kXHost.size() && host.ends_with(kXHost) &&
                            host[host.size() - kXHost.size() - 1] == '.');
}

}  // namespace

XToolList x_tools(const std::shared_ptr<cdp::PageSession>& page) { return kit::make_tools(kXTools, page); }

XToolList x_tool_set_factory(std::shared_ptr<cdp::PageSession> page, const std::any&, const std::any&,
                             std::stop_token) {
  return x_tools(page);
}

void bind_x_site() {
  bind_site_facts(kXSiteId, x_site_facts());
  bind_site_tools(kXSiteId, x_tool_set_factory);
  bind_site_login_wait(kXSiteId, [](std::shared_ptr<cdp::PageSession> page, const std::any&, const std::any&,
                                    std::stop_token) { return XToolList{new_wait_for_x_login_tool(std::move(page))}; });
}

// ---- helpers ----

std::optional<std::pair<double, double>> x_owned_hit_point(const Json& result) {
  if (!kit::flag(result, "ok") || !kit::flag(result, "hit_owned")) return std::nullopt;
  const std::optional<double> x = kit::number(result, "x");
  const std::optional<double> y = kit::number(result, "y");
  if (!x || !y) return std::nullopt;
  return std::make_pair(*x, *y);
}

XHomeUrlFlags x_home_url_flags(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed) return {};
  const std::string path = parsed->path();
  return {host_on_x(*parsed), path == "/home" || path == "/home/"};
}

bool is_x_followers_url(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed || !host_on_x(*parsed)) return false;
  std::vector<std::string> segments;
  for (const std::string& segment : parsed->path_segments) {
    if (!segment.empty()) segments.push_back(segment);
  }
  if (segments.size() != 2) return false;
  std::string second = segments[1];
  std::transform(second.begin(), second.end(), second.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return second == "followers";
}

bool has_verified_followers_path(std::string_view text) {
  return text.find("/verified_followers") != std::string_view::npos;
}

std::vector<std::string> x_result_ids(const Json& result) { return kit::string_list(result, "ids"); }

Json x_deep_status(const Json& results, const Json& records, std::int64_t deep) {
  std::int64_t requested = 0;
  if (deep > 0 && results.is_array()) {
    requested = std::min<std::int64_t>(deep, static_cast<std::int64_t>(results.size()));
  }
  const std::int64_t attempted = records.is_array() ? static_cast<std::int64_t>(records.size()) : 0;
  std::int64_t completed = 0;
  if (records.is_array()) {
    for (const Json& record : records) {
      if (kit::flag(record, "ok")) ++completed;
    }
  }
  const bool ok = deep <= 0 || (requested == attempted && attempted == completed);
  return {{"ok", ok}, {"requested", requested}, {"attempted", attempted}, {"completed", completed}};
}

bool is_top_or_latest_filter(std::string_view filter) { return filter == "top" || filter == "latest"; }

std::string normalize_x_label(std::string_view label) {
  std::string kept;
  const std::string_view trimmed = unicode::trim_white_space(label);
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const char32_t c = unicode::decode_next(trimmed, pos);
    if (unicode::is_white_space(c) || c == U'-' || c == U'_') continue;
    unicode::append_utf8(kept, c);
  }
  return unicode::to_lower(kept);
}

// ---- argument rules ----

double x_wait_seconds(const Json& input) { return kit::wait_seconds(input, 30); }

std::int64_t x_integer_arg(const Json& input, std::string_view key, std::int64_t fallback, std::int64_t lo,
                           std::int64_t hi) {
  return std::clamp(kit::integer(input, key).value_or(fallback), lo, hi);
}

std::int64_t x_num(const Json& input, std::int64_t fallback) { return x_integer_arg(input, "num", fallback, 1, 100); }

std::int64_t x_deep(const Json& input, std::int64_t num) { return x_integer_arg(input, "deep", 0, 0, num); }

std::int64_t x_num_comments(const Json& input) { return x_integer_arg(input, "num_comments", 8, 0, 100); }

std::int64_t x_timeout_seconds(const Json& input) { return x_integer_arg(input, "timeout_seconds", 180, 10, 600); }

}  // namespace norva::sites::x

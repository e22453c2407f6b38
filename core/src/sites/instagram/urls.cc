#include "sites/instagram/urls.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "sites/instagram/hosts.h"
#include "sites/kit/page_reply.h"
#include "sites/result_helpers.h"
#include "util/error.h"

namespace norva::sites::instagram {

namespace {

constexpr std::array<std::string_view, 20> kReservedNames = {
    "p",       "api",     "web",     "reel",     "about",    "legal",    "oauth",
    "reels",   "terms",   "direct",  "emails",   "explore",  "graphql",  "privacy",
    "stories", "accounts", "download", "settings", "challenge", "developer"};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool is_shortcode(std::string_view text) {
  return text.size() >= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Absolute addresses only: a bare shortcode or user name is no address.
std::optional<url::Url> parse_absolute(std::string_view text) { return url::parse(text); }

std::vector<std::string> segments_of(const url::Url& url) {
  std::vector<std::string> out;
  if (url.has_opaque_path) return out;
  for (const std::string& segment : url.path_segments) {
    if (!segment.empty()) out.push_back(segment);
  }
  return out;
}

std::string without_query(url::Url url) {
  url.query.reset();
  url.fragment.reset();
  return url.href();
}

}  // namespace

bool is_valid_instagram_username(std::string_view name) {
  if (name.empty()) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_'; })) {
    return false;
  }
  const std::string lower = ascii_lowered(name);
  return std::find(kReservedNames.begin(), kReservedNames.end(), lower) == kReservedNames.end();
}

void check_instagram_origin(const url::Url& url) {
  bool ok = url.scheme == "https" && url.username.empty() && url.password.empty() && url.host.has_value();
  if (ok) {
    const std::string host = ascii_lowered(*url.host);
    ok = host == kInstagramDomain ||
         (host.size() > kInstagramDomain.size() && host.ends_with(kInstagramDomain) &&
          host[host.size() - kInstagramDomain.size() - 1] == '.');
  }
  if (!ok) throw Error("Instagram URL must use HTTPS on " + std::string(kInstagramDomain) + " without credentials");
}

std::optional<std::string> instagram_post_shortcode(std::string_view text) {
  const auto parsed = parse_absolute(text);
  if (!parsed) return std::nullopt;
  const std::vector<std::string> segments = segments_of(*parsed);
  std::string candidate;
  const auto post_route = [](const std::string& segment) { return segment == "p" || segment == "reel"; };
  if (segments.size() == 2 && post_route(segments[0])) {
    candidate = segments[1];
  } else if (segments.size() == 3 && post_route(segments[1])) {
    candidate = segments[2];
  } else {
    return std::nullopt;
  }
  if (!is_shortcode(candidate)) return std::nullopt;
  return candidate;
}

std::string canonical_instagram_post_url(std::string_view text) {
  const std::string_view input = trimmed(text);
  const auto parsed = parse_absolute(input);
  if (!parsed) {
    if (!is_shortcode(input)) throw Error("invalid Instagram post URL or shortcode: " + std::string(text));
    return fmt::format("{}/p/{}/", kInstagramOrigin, input);
  }
  check_instagram_origin(*parsed);
  if (!instagram_post_shortcode(input)) throw Error("Instagram post URL must identify a post or Reel");
  return without_query(*parsed);
}

std::string canonical_instagram_profile_url(std::string_view text) {
  const std::string_view input = trimmed(text);
  const auto parsed = parse_absolute(input);
  if (!parsed) {
    std::string_view name = input;
    while (name.starts_with('@')) name.remove_prefix(1);
    const std::string lower = ascii_lowered(name);
    if (!is_valid_instagram_username(lower)) {
      throw Error("invalid Instagram username or profile URL: " + std::string(text));
    }
    return fmt::format("{}/{}/", kInstagramOrigin, lower);
  }
  check_instagram_origin(*parsed);
  const std::vector<std::string> segments = segments_of(*parsed);
  const bool shape = segments.size() == 1 || (segments.size() == 2 && segments[1] == "reels");
  if (!shape || !is_valid_instagram_username(segments[0])) {
    throw Error("Instagram profile URL must identify one profile or its Reels tab");
  }
  return without_query(*parsed);
}

bool is_instagram_login_url(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed) return false;
  std::string path = parsed->path();
  while (path.ends_with('/')) path.pop_back();
  return path.empty() || path == "/accounts/login" || path == "/accounts/emailsignup";
}

bool origin_restored(std::string_view origin_url, const nlohmann::json& origin_state, std::string_view current_url,
                     const nlohmann::json& current_state) {
  if (current_url != origin_url) return false;
  if (blocked_reason(current_state)) return false;
  if (!kit::flag(current_state, "ok")) return false;
  if (kit::flag(current_state, "login_gate_present")) return false;
  if (!kit::flag(current_state, "hydrated") || !kit::flag(current_state, "content_available")) return false;
  const std::string page_type = kit::text(origin_state, "page_type");
  if (page_type != kit::text(current_state, "page_type")) return false;
  const std::string query = kit::text(origin_state, "search_query");
  if (!query.empty() && kit::text(current_state, "search_query") != query) return false;
  if (page_type == "profile") {
    const std::string username = kit::text(origin_state, "profile_username");
    if (username.empty() || kit::text(current_state, "profile_username") != username) return false;
  }
  const auto has_results = [](const nlohmann::json& state) {
    return kit::unsigned_count(state, "result_count").value_or(0) > 0;
  };
  if (has_results(origin_state)) return has_results(current_state);
  if (page_type == "search") return has_results(current_state);
  return true;
}

}  // namespace norva::sites::instagram

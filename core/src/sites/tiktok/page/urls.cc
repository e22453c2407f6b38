#include "sites/tiktok/page/urls.h"

#include <fmt/format.h>

#include "sites/kit/site_page.h"
#include "util/error.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::sites::tiktok {
namespace {

bool is_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_handle(std::string_view text) {
  if (text.empty() || text.size() > 24) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_short_host(std::string_view host) {
  for (const std::string_view short_host : kTikTokShortHosts) {
    if (host == short_host) return true;
  }
  return false;
}

// The piece after the first `marker`, cut at the first "/", "?", "#" or "&".
std::string piece_after(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + marker.size());
  rest = rest.substr(0, rest.find_first_of("/?#&"));
  return std::string(unicode::trim_white_space(rest));
}

std::string_view before_fragment(std::string_view text) { return text.substr(0, text.find('#')); }

}  // namespace

std::string normalize_tiktok_reference(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.starts_with("//")) return "https:" + std::string(trimmed);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return std::string(trimmed);
  bool bare_host = trimmed.starts_with("www.");
  for (const std::string_view host : kTikTokShortHosts) bare_host = bare_host || trimmed.starts_with(host);
  if (bare_host) return "https://" + std::string(trimmed);
  return std::string(trimmed);
}

std::optional<url::Url> parse_tiktok_url(std::string_view text) { return kit::url_on_site_hosts(text, kTikTokHosts); }

std::string tiktok_video_id_from_url(std::string_view text) {
  std::string id = piece_after(text, "/video/");
  if (id.empty()) id = piece_after(text, "/player/v1/");
  return id;
}

std::string tiktok_handle_from_url(std::string_view text) { return piece_after(text, "/@"); }

std::string canonical_tiktok_video_url(std::string_view reference) {
  const std::string normalized = normalize_tiktok_reference(reference);
  if (is_ascii_digits(normalized)) return fmt::format("{}/player/v1/{}", kTikTokOrigin, normalized);
  const auto parsed = parse_tiktok_url(normalized);
  if (!parsed) throw Error(std::string(kInvalidVideoReference));
  if (!tiktok_video_id_from_url(normalized).empty()) return parsed->href();
  // A short link is followed by the browser.
  if (is_short_host(text::to_lower_ascii(*parsed->host))) return parsed->href();
  throw Error(std::string(kInvalidVideoReference));
}

std::string canonical_tiktok_author_url(std::string_view reference) {
  const std::string normalized = normalize_tiktok_reference(reference);
  std::string_view handle = normalized;
  while (handle.starts_with('@')) handle.remove_prefix(1);
  if (is_handle(handle)) return fmt::format("{}/@{}", kTikTokOrigin, handle);
  const auto parsed = parse_tiktok_url(normalized);
  if (!parsed || !is_handle(tiktok_handle_from_url(normalized))) throw Error(std::string(kInvalidAuthorReference));
  return parsed->href();
}

std::string tiktok_search_query_encoding(std::string_view query) {
  std::string out;
  for (const char ch : query) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string tiktok_search_url(std::string_view query) {
  return fmt::format("{}/search?q={}", kTikTokOrigin, tiktok_search_query_encoding(query));
}

bool is_tiktok_search_url_for(std::string_view text, std::string_view query) {
  const auto parsed = parse_tiktok_url(text);
  if (!parsed) return false;
  const std::string path_text = parsed->path();
  std::string_view trimmed = path_text;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed != "/search" || !parsed->query) return false;
  std::string_view rest = *parsed->query;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (url::form_decode(pair.substr(0, eq)) == "q" &&
        url::form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)) == query) {
      return true;
    }
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

bool tiktok_url_differs(const TikTokNavigationTarget& target, std::string_view current_url) {
  if (!target.match) return true;
  return before_fragment(target.url) != before_fragment(current_url);
}

}  // namespace norva::sites::tiktok

#include "sites/dy/urls.h"

#include <string>

#include "sites/kit/site_page.h"
#include "util/error.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::sites::dy {
namespace {

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_author_id(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The text after the first `marker`, up to its next occurrence, cut at the
// first "/", "?", "&" or "#".
std::string id_after(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + marker.size());
  rest = rest.substr(0, rest.find(marker));
  return std::string(rest.substr(0, rest.find_first_of("/?&#")));
}

}  // namespace

std::optional<url::Url> is_douyin_url(std::string_view text) { return kit::url_on_site_hosts(text, kDouyinHosts); }

std::string normalize_douyin_input(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.starts_with("//")) return "https:" + std::string(trimmed);
  if (trimmed.starts_with('/')) return std::string(kDouyinOrigin) + std::string(trimmed);
  return std::string(trimmed);
}

std::string douyin_video_id_from_url(std::string_view text) {
  for (const std::string_view marker : {"/video/", "/note/", "/share/video/"}) {
    if (std::string id = id_after(text, marker); !id.empty()) return id;
  }
  return {};
}

std::string douyin_author_id_from_url(std::string_view text) { return id_after(text, "/user/"); }

std::string douyin_video_url(std::string_view argument) {
  const std::string s = normalize_douyin_input(argument);
  if (is_digits(s)) return std::string(kDouyinOrigin) + "/video/" + s;
  if (const auto parsed = is_douyin_url(s)) {
    const std::string href = parsed->href();
    if (!douyin_video_id_from_url(href).empty()) return href;
    const std::string host = text::to_lower_ascii(*parsed->host);
    for (const std::string_view short_host : kDouyinShortHosts) {
      if (host == short_host) return href;
    }
  }
  throw Error(std::string(kInvalidDouyinVideo));
}

std::string douyin_author_url(std::string_view argument) {
  const std::string s = normalize_douyin_input(argument);
  if (is_author_id(s)) return std::string(kDouyinOrigin) + "/user/" + s;
  if (const auto parsed = is_douyin_url(s)) {
    const std::string href = parsed->href();
    if (is_author_id(douyin_author_id_from_url(href))) return href;
  }
  throw Error(std::string(kInvalidDouyinAuthor));
}

}  // namespace norva::sites::dy

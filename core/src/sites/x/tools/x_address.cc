#include "sites/x/tools/x_address.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "sites/x/x.h"
#include "util/error.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::sites::x {
namespace {

using text::to_lower_ascii;

bool is_reserved(std::string_view segment) {
  return std::find(RESERVED_X_PATHS.begin(), RESERVED_X_PATHS.end(), segment) != RESERVED_X_PATHS.end();
}

bool is_username_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_username_shape(std::string_view text) {
  return !text.empty() && text.size() <= 15 && std::all_of(text.begin(), text.end(), is_username_char);
}

bool is_post_id(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> non_empty_segments(const url::Url& address) {
  std::vector<std::string> out;
  for (const std::string& segment : address.path_segments) {
    if (!segment.empty()) out.push_back(segment);
  }
  return out;
}

}  // namespace

void validate_x_url(const url::Url& address, std::string_view kind) {
  if (address.scheme != "https") throw Error(fmt::format("X {} URL must be https", kind));
  const std::string host = to_lower_ascii(address.host.value_or(""));
  const std::string www_host = "www." + std::string(kXHost);
  const std::string www_legacy = "www." + std::string(kXLegacyHost);
  if (host != kXHost && host != www_host && host != kXLegacyHost && host != www_legacy) {
    throw Error(fmt::format("X {} URL must use {} or {}", kind, kXHost, kXLegacyHost));
  }
  if (!address.username.empty() || !address.password.empty()) {
    throw Error(fmt::format("X {} URL must not contain credentials", kind));
  }
}

std::string canonical_x_post_url(std::string_view input) {
  const std::string_view trimmed = unicode::trim_white_space(input);
  const auto parsed = url::parse(trimmed);
  if (!parsed) {
    if (trimmed.size() >= 5 && is_post_id(trimmed)) return fmt::format("{}/i/web/status/{}", kXOrigin, trimmed);
    throw Error(fmt::format("invalid X post URL or numeric id: {}", input));
  }
  validate_x_url(*parsed, "post");
  const std::vector<std::string>& segments = parsed->path_segments;
  std::string name;
  std::string id;
  if (segments.size() == 4 && segments[0] == "i" && segments[1] == "web" && segments[2] == "status" &&
      is_post_id(segments[3])) {
    name = "i/web";
    id = segments[3];
  } else if (segments.size() == 3 && segments[1] == "status" && is_username_shape(segments[0]) &&
             !is_reserved(to_lower_ascii(segments[0])) && is_post_id(segments[2])) {
    name = to_lower_ascii(segments[0]);
    id = segments[2];
  } else {
    throw Error(fmt::format("invalid X post URL: {}", input));
  }
  // Built on the X web origin rather than from the parsed address, so a port
  // the input carried does not survive: every post address the tools build
  // compares equal to every other one of the same post.
  return fmt::format("{}/{}/status/{}", kXOrigin, name, id);
}

std::optional<std::string> x_post_id_from_url(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  const std::vector<std::string> segments = non_empty_segments(*parsed);
  std::string candidate;
  if (segments.size() == 4 && segments[0] == "i" && segments[1] == "web" && segments[2] == "status") {
    candidate = segments[3];
  } else if (segments.size() == 3 && segments[1] == "status") {
    candidate = segments[2];
  } else {
    return std::nullopt;
  }
  if (!is_post_id(candidate)) return std::nullopt;
  return candidate;
}

void validate_x_username(std::string_view candidate, std::string_view input) {
  if (!is_username_shape(candidate) || is_reserved(candidate)) {
    throw Error(fmt::format("invalid X username or profile URL: {}", input));
  }
}

XProfile parse_x_profile(std::string_view input) {
  const std::string_view trimmed = unicode::trim_white_space(input);
  const auto parsed = url::parse(trimmed);
  if (!parsed) {
    std::string_view name = trimmed;
    while (!name.empty() && name.front() == '@') name.remove_prefix(1);
    XProfile profile{to_lower_ascii(name), std::nullopt};
    validate_x_username(profile.username, input);
    return profile;
  }
  validate_x_url(*parsed, "profile");
  const std::vector<std::string> segments = non_empty_segments(*parsed);
  XProfile profile;
  if (segments.size() == 1) {
    profile.username = to_lower_ascii(segments[0]);
  } else if (segments.size() == 2) {
    profile.username = to_lower_ascii(segments[0]);
    profile.tab = normalize_profile_tab(segments[1]);
  } else {
    throw Error("X profile URL must identify exactly one profile");
  }
  validate_x_username(profile.username, input);
  return profile;
}

std::string normalize_profile_tab(std::string_view text) {
  const std::string word = to_lower_ascii(unicode::trim_white_space(text));
  if (word.empty() || word == "post" || word == "posts") return "posts";
  if (word == "reply" || word == "replies" || word == "with_replies") return "replies";
  if (word == "repost" || word == "reposts") return "reposts";
  if (word == "media") return "media";
  if (word == "highlight" || word == "highlights") return "highlights";
  if (word == "article" || word == "articles") return "articles";
  if (word == "like" || word == "likes") return "likes";
  throw Error("tab must be posts, replies, reposts, media, highlights, articles, or likes");
}

std::string x_search_url(std::string_view query, std::string_view filter) {
  std::string out = fmt::format("{}/search?q={}&src=typed_query", kXOrigin, url::percent_encode_component(query));
  if (filter == "latest") {
    out += "&f=live";
  } else if (filter == "people") {
    out += "&f=user";
  } else if (filter == "media") {
    out += "&f=media";
  } else if (filter == "lists") {
    out += "&f=list";
  }
  return out;
}

}  // namespace norva::sites::x

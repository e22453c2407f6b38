// The URL parser (the browsers' reading of URLs) and the site host matching
// built on it.
//
// Invariants: parsing is idempotent (parse, serialise, parse again gives the
// same serialisation), with or without a base; a parsed URL's parts agree
// with its serialisation; the derived helpers never fail on any text.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "util/url.h"
#include "util/url_host.h"

namespace {

const norva::url::Url& base_url(unsigned which) {
  static const norva::url::Url bases[] = {
      *norva::url::parse("https://user:pw@www.example.com:8443/a/b/c.html?q=1#frag"),
      *norva::url::parse("http://[2001:db8::1]/dir/"),
      *norva::url::parse("file:///home/user/report.html"),
      *norva::url::parse("mailto:someone@example.com"),
  };
  return bases[which % std::size(bases)];
}

void check_round_trip(const norva::url::Url& url) {
  const std::string href = url.href();
  const auto again = norva::url::parse(href);
  NORVA_FUZZ_CHECK(again.has_value(), href);
  NORVA_FUZZ_CHECK(again->href() == href, href + " -> " + again->href());
  NORVA_FUZZ_CHECK(again->origin() == url.origin(), href);
  NORVA_FUZZ_CHECK(again->path() == url.path(), href);
  // A serialisation parses to the same parts.
  NORVA_FUZZ_CHECK(again->scheme == url.scheme && again->host == url.host && again->port == url.port, href);
  NORVA_FUZZ_CHECK(again->query == url.query && again->fragment == url.fragment, href);
  NORVA_FUZZ_CHECK(href.starts_with(url.scheme + ":"), href);
  // hash() is "" for an empty fragment, as location.hash is; the
  // serialisation keeps the '#'.
  const std::string fragment = url.fragment ? "#" + *url.fragment : "";
  NORVA_FUZZ_CHECK(href.ends_with(fragment) && href.ends_with(url.hash()), href);
  // The helpers agree with the parse.
  NORVA_FUZZ_CHECK(norva::url::strip_fragment(href) + fragment == href, href);
  NORVA_FUZZ_CHECK(norva::url::is_http_url(href) ==
                       ((url.scheme == "http" || url.scheme == "https") && url.host && !url.host->empty()),
                   href);
  NORVA_FUZZ_CHECK(norva::url::host_of(href) == url.host, href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, text] = norva::fuzz::select(data, size);

  const auto result = norva::url::parse_with_reason(text);
  NORVA_FUZZ_CHECK(result.url.has_value() == result.error.empty(), result.error);
  if (result.url) check_round_trip(*result.url);
  if (const auto same = norva::url::parse(text)) NORVA_FUZZ_CHECK(result.url && same->href() == result.url->href());

  const auto& base = base_url(selector);
  if (const auto relative = norva::url::parse(text, &base)) check_round_trip(*relative);

  (void)norva::url::strip_fragment(text);
  (void)norva::url::form_decode(text);
  const std::string host = norva::url::ensure_url_scheme(text);
  if (!host.empty()) {
    NORVA_FUZZ_CHECK(host.back() != '.', host);
    NORVA_FUZZ_CHECK(norva::url::host_matches_pattern(host, host), host);
    NORVA_FUZZ_CHECK(!norva::url::host_matches_pattern(host, "*." + host), host);
    NORVA_FUZZ_CHECK(norva::url::host_matches_pattern("www." + host, "*." + host), host);
  }
  const auto split = text.find(' ');
  if (split != std::string_view::npos) {
    (void)norva::url::host_matches_pattern(text.substr(0, split), text.substr(split + 1));
  }
  return 0;
}

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// URLs as browsers read them (the WHATWG URL Standard's parser), so that a
// URL the system checks or compares means what it means in the page.
namespace norva::url {

struct Url {
  std::string scheme;  // lower-case, without ':'
  std::string username;
  std::string password;
  // Serialised host: a lower-case ASCII domain (IDNA applied), dotted IPv4,
  // or IPv6 in brackets; empty for file URLs without a host. Nothing for URLs
  // without an authority (mailto:, data:).
  std::optional<std::string> host;
  // Nothing when absent or the scheme's default (http 80, https 443, ...).
  std::optional<std::uint16_t> port;
  std::vector<std::string> path_segments;  // percent-encoded, dot segments resolved
  bool has_opaque_path = false;              // mailto:x, javascript:..., data:...
  std::string opaque_path;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool is_special() const;  // http, https, ws, wss, ftp, file
  // The serialised path, as location.pathname shows it.
  std::string path() const;
  // "?query" or "" and "#fragment" or "", as location.search and .hash show them.
  std::string search() const;
  std::string hash() const;
  // host[:port], as location.host shows it.
  std::string host_port() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" otherwise.
  std::string origin() const;
  std::string href() const;
};

// Parses `input`, resolving it against `base` when given. Leading and trailing
// C0 controls and blanks are ignored and tabs and line feeds removed anywhere;
// schemes and hosts are lower-cased, '\' counts as '/' in special schemes.
// Nothing when the text is not a valid URL (e.g. a relative reference
// without a base, a bad port, a forbidden host character).
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// parse, telling on failure why the text is not a URL, in the usual words of
// URL parsers: "relative URL without a base", "empty host", "invalid port
// number", "invalid IPv6 address", "invalid IPv4 address", "invalid domain
// character", "invalid international domain name".
struct ParseResult {
  std::optional<Url> url;
  std::string error;  // empty when url holds a value
};
ParseResult parse_with_reason(std::string_view input, const Url* base = nullptr);

// The host of an absolute URL text, or nothing.
std::optional<std::string> host_of(std::string_view text);
// True for valid absolute http and https URLs with a host.
bool is_http_url(std::string_view text);
// The serialised URL without its fragment; text that doesn't parse is cut at
// its first '#'.
std::string strip_fragment(std::string_view text);

// application/x-www-form-urlencoded decoding of one name or value: '+' is a
// blank, %XX a byte; a malformed escape stays as it is. The bytes are not
// checked as UTF-8.
std::string form_decode(std::string_view text);

// One URL component (a query value, a path segment) made safe to splice into
// a URL: every byte other than an ASCII letter, digit, '-', '.', '_' or '~'
// becomes "%XX" with upper-case hex digits. The text is taken as bytes, so
// UTF-8 comes out escaped byte by byte.
std::string percent_encode_component(std::string_view text);

}  // namespace norva::url

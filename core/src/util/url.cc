#include "util/url.h"

#include <unicode/uidna.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "util/unicode.h"

namespace norva::url {
namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Percent-encode sets, from the smallest to the largest.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  unicode::append_utf8(bytes, c);
  for (unsigned char b : bytes) out += fmt::format("%{:02X}", b);
}

std::string percent_decode(std::string_view s, bool plus_is_blank = false) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(static_cast<unsigned char>(s[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(s[i + 2])));
      i += 2;
    } else if (plus_is_blank && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- hosts ----

bool is_forbidden_host_char(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(char32_t c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::optional<std::string> serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> parse_ipv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto c_at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  if (c_at(p) == ':') {
    if (c_at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (c_at(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (c_at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_ascii_hex(c_at(p))) {
      value = value * 16 + hex_value(c_at(p));
      ++p;
      ++length;
    }
    if (c_at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c_at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c_at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(c_at(p))) return std::nullopt;
        while (is_ascii_digit(c_at(p))) {
          int number = static_cast<int>(c_at(p) - '0');
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        auto& piece = address[static_cast<std::size_t>(piece_index)];
        piece = static_cast<std::uint16_t>(piece * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c_at(p) == ':') {
      ++p;
      if (c_at(p) == kEof) return std::nullopt;
    } else if (c_at(p) != kEof) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return serialize_ipv6(address);
}

// One part of an IPv4 address: decimal, octal ("0" prefix) or hex ("0x").
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_ascii_hex(static_cast<char32_t>(c))) {
      d = hex_value(static_cast<char32_t>(c));
    } else if (c >= '0' && c <= (radix == 8 ? '7' : '9')) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Anything this large is refused later anyway; stop before overflowing.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t count = numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", ipv4 >> 24 & 255, ipv4 >> 16 & 255, ipv4 >> 8 & 255, ipv4 & 255);
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII without punycode labels needs no IDNA processing.
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string lower;
    bool punycode = false;
    for (std::size_t i = 0; i < domain.size(); ++i) {
      lower += static_cast<char>(ascii_lower(static_cast<unsigned char>(domain[i])));
    }
    for (std::string_view label : split_dots(lower)) punycode = punycode || label.starts_with("xn--");
    if (!punycode) return lower;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status),
      &uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // Length limits and hyphen placement are not checked by browsers.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                           UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    std::string out;
    for (char32_t c : input) {
      if (is_forbidden_host_char(c)) return std::nullopt;
      percent_encode(out, c, EncodeSet::C0Control);
    }
    return out;
  }
  std::string utf8 = unicode::encode_utf8(input);
  std::string domain = unicode::to_valid_utf8(percent_decode(utf8));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_char(c)) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Why parse_host refused `input`.
std::string host_failure(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') return "invalid IPv6 address";
  if (is_opaque) return "invalid domain character";
  std::string domain = unicode::to_valid_utf8(percent_decode(unicode::encode_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return "invalid international domain name";
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_char(c)) return "invalid domain character";
  }
  return "invalid IPv4 address";
}

// ---- paths ----

bool is_windows_drive_letter(std::u32string_view s, bool normalized_only) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

bool is_windows_drive_letter(std::string_view s, bool normalized_only) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

bool starts_with_windows_drive_letter(std::u32string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2), false) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool equals_ascii_ci(std::u32string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != static_cast<char32_t>(b[i])) return false;
  }
  return true;
}

bool is_single_dot(std::u32string_view s) { return equals_ascii_ci(s, ".") || equals_ascii_ci(s, "%2e"); }
bool is_double_dot(std::u32string_view s) {
  return equals_ascii_ci(s, "..") || equals_ascii_ci(s, ".%2e") || equals_ascii_ci(s, "%2e.") ||
         equals_ascii_ci(s, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path_segments.size() == 1 && is_windows_drive_letter(url.path_segments[0], true)) {
    return;
  }
  if (!url.path_segments.empty()) url.path_segments.pop_back();
}

std::u32string preprocess(std::string_view input) {
  std::u32string raw = unicode::decode_utf8(input);
  std::size_t start = 0, end = raw.size();
  while (start < end && raw[start] <= 0x20) ++start;
  while (end > start && raw[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) {
    char32_t c = raw[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment,
};

class Parser {
 public:
  Parser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::optional<Url> run() {
    State state = State::SchemeStart;
    std::u32string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    for (std::ptrdiff_t p = 0;; ++p) {
      const char32_t c = at(p);
      switch (state) {
        case State::SchemeStart:
          if (is_ascii_alpha(c)) {
            buffer += ascii_lower(c);
            state = State::Scheme;
          } else {
            state = State::NoScheme;
            --p;
          }
          break;

        case State::Scheme:
          if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += ascii_lower(c);
          } else if (c == ':') {
            url_.scheme = unicode::encode_utf8(buffer);
            buffer.clear();
            if (url_.scheme == "file") {
              state = State::File;
            } else if (url_.is_special() && base_ != nullptr && base_->scheme == url_.scheme) {
              state = State::SpecialRelativeOrAuthority;
            } else if (url_.is_special()) {
              state = State::SpecialAuthoritySlashes;
            } else if (at(p + 1) == '/') {
              state = State::PathOrAuthority;
              ++p;
            } else {
              url_.has_opaque_path = true;
              state = State::OpaquePath;
            }
          } else {
            buffer.clear();
            state = State::NoScheme;
            p = -1;
          }
          break;

        case State::NoScheme:
          if (base_ == nullptr) return fail("relative URL without a base");
          if (base_->has_opaque_path && c != '#') return fail("relative URL with a cannot-be-a-base base");
          if (base_->has_opaque_path && c == '#') {
            url_.scheme = base_->scheme;
            url_.has_opaque_path = true;
            url_.opaque_path = base_->opaque_path;
            url_.query = base_->query;
            url_.fragment = "";
            state = State::Fragment;
          } else if (base_->scheme != "file") {
            state = State::Relative;
            --p;
          } else {
            state = State::File;
            --p;
          }
          break;

        case State::SpecialRelativeOrAuthority:
          if (c == '/' && at(p + 1) == '/') {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::Relative;
            --p;
          }
          break;

        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p;
          }
          break;

        case State::Relative:
          url_.scheme = base_->scheme;
          if (c == '/' || (url_.is_special() && c == '\\')) {
            state = State::RelativeSlash;
          } else {
            copy_authority_from_base();
            url_.path_segments = base_->path_segments;
            url_.query = base_->query;
            if (c == '?') {
              url_.query = "";
              state = State::Query;
            } else if (c == '#') {
              url_.fragment = "";
              state = State::Fragment;
            } else if (c != kEof) {
              url_.query.reset();
              shorten_path(url_);
              state = State::Path;
              --p;
            }
          }
          break;

        case State::RelativeSlash:
          if (url_.is_special() && (c == '/' || c == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::Authority;
          } else {
            copy_authority_from_base();
            state = State::Path;
            --p;
          }
          break;

        case State::SpecialAuthoritySlashes:
          state = State::SpecialAuthorityIgnoreSlashes;
          if (c == '/' && at(p + 1) == '/') {
            ++p;
          } else {
            --p;
          }
          break;

        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --p;
          }
          break;

        case State::Authority:
          if (c == '@') {
            if (at_sign_seen) buffer = U"%40" + buffer;
            at_sign_seen = true;
            for (char32_t b : buffer) {
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              percent_encode(password_token_seen ? url_.password : url_.username, b, EncodeSet::Userinfo);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.is_special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return fail("empty host");
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += c;
          }
          break;

        case State::Host:
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail("empty host");
            auto host = parse_host(buffer, !url_.is_special());
            if (!host) return fail(host_failure(buffer, !url_.is_special()));
            url_.host = std::move(host);
            buffer.clear();
            state = State::Port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.is_special() && c == '\\')) {
            --p;
            if (url_.is_special() && buffer.empty()) return fail("empty host");
            auto host = parse_host(buffer, !url_.is_special());
            if (!host) return fail(host_failure(buffer, !url_.is_special()));
            url_.host = std::move(host);
            buffer.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += c;
          }
          break;

        case State::Port:
          if (is_ascii_digit(c)) {
            buffer += c;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.is_special() && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char32_t d : buffer) {
                port = port * 10 + (d - '0');
                if (port > 65535) return fail("invalid port number");
              }
              if (default_port(url_.scheme) == port) {
                url_.port.reset();
              } else {
                url_.port = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::PathStart;
            --p;
          } else {
            return fail("invalid port number");
          }
          break;

        case State::File:
          url_.scheme = "file";
          url_.host = "";
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else if (base_ != nullptr && base_->scheme == "file") {
            url_.host = base_->host;
            url_.path_segments = base_->path_segments;
            url_.query = base_->query;
            if (c == '?') {
              url_.query = "";
              state = State::Query;
            } else if (c == '#') {
              url_.fragment = "";
              state = State::Fragment;
            } else if (c != kEof) {
              url_.query.reset();
              if (!starts_with_windows_drive_letter(rest(p))) {
                shorten_path(url_);
              } else {
                url_.path_segments.clear();
              }
              state = State::Path;
              --p;
            }
          } else {
            state = State::Path;
            --p;
          }
          break;

        case State::FileSlash:
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            if (base_ != nullptr && base_->scheme == "file") {
              url_.host = base_->host;
              if (!starts_with_windows_drive_letter(rest(p)) && !base_->path_segments.empty() &&
                  is_windows_drive_letter(base_->path_segments[0], true)) {
                url_.path_segments.push_back(base_->path_segments[0]);
              }
            }
            state = State::Path;
            --p;
          }
          break;

        case State::FileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (is_windows_drive_letter(buffer, false)) {
              // The buffer is kept: "C|" becomes the first path segment.
              state = State::Path;
            } else if (buffer.empty()) {
              url_.host = "";
              state = State::PathStart;
            } else {
              auto host = parse_host(buffer, false);
              if (!host) return fail(host_failure(buffer, false));
              if (*host == "localhost") host = "";
              url_.host = std::move(host);
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer += c;
          }
          break;

        case State::PathStart:
          if (url_.is_special()) {
            state = State::Path;
            if (c != '/' && c != '\\') --p;
          } else if (c == '?') {
            url_.query = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            state = State::Path;
            if (c != '/') --p;
          }
          break;

        case State::Path:
          if (c == kEof || c == '/' || (url_.is_special() && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (url_.is_special() && c == '\\');
            if (is_double_dot(buffer)) {
              shorten_path(url_);
              if (!slash) url_.path_segments.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url_.path_segments.emplace_back();
            } else if (!is_single_dot(buffer)) {
              if (url_.scheme == "file" && url_.path_segments.empty() && is_windows_drive_letter(buffer, false)) {
                buffer[1] = ':';
              }
              url_.path_segments.push_back(unicode::encode_utf8(buffer));
            }
            buffer.clear();
            if (c == '?') {
              url_.query = "";
              state = State::Query;
            } else if (c == '#') {
              url_.fragment = "";
              state = State::Fragment;
            }
          } else {
            std::string encoded;
            percent_encode(encoded, c, EncodeSet::Path);
            buffer += unicode::decode_utf8(encoded);
          }
          break;

        case State::OpaquePath:
          if (c == '?') {
            url_.query = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            percent_encode(url_.opaque_path, c, EncodeSet::C0Control);
          }
          break;

        case State::Query:
          if (c == '#' || c == kEof) {
            const EncodeSet set = url_.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
            for (char32_t b : buffer) percent_encode(*url_.query, b, set);
            buffer.clear();
            if (c == '#') {
              url_.fragment = "";
              state = State::Fragment;
            }
          } else {
            buffer += c;
          }
          break;

        case State::Fragment:
          if (c != kEof) percent_encode(*url_.fragment, c, EncodeSet::Fragment);
          break;
      }
      // A state that stepped back at the end re-reads the end in its new state.
      if (p >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    return std::move(url_);
  }

 private:
  char32_t at(std::ptrdiff_t p) const {
    return (p >= 0 && static_cast<std::size_t>(p) < input_.size()) ? input_[static_cast<std::size_t>(p)] : kEof;
  }
  std::u32string_view rest(std::ptrdiff_t p) const {
    return std::u32string_view(input_).substr(std::min(input_.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(p, 0))));
  }
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  std::nullopt_t fail(std::string reason) {
    failure_ = std::move(reason);
    return std::nullopt;
  }

 public:
  const std::string& failure() const { return failure_; }

 private:
  std::u32string input_;
  const Url* base_;
  Url url_;
  std::string failure_;
};

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::path() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const std::string& segment : path_segments) out += "/" + segment;
  return out;
}

std::string Url::search() const { return (query && !query->empty()) ? "?" + *query : ""; }
std::string Url::hash() const { return (fragment && !fragment->empty()) ? "#" + *fragment : ""; }

std::string Url::host_port() const {
  if (!host) return "";
  return port ? fmt::format("{}:{}", *host, *port) : *host;
}

std::string Url::origin() const {
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    return scheme + "://" + host_port();
  }
  return "null";
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_port();
  } else if (!has_opaque_path && path_segments.size() > 1 && path_segments[0].empty()) {
    // Keeps "web+x:/.//p" from reading back as a URL with host "p".
    out += "/.";
  }
  out += path();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  return Parser(preprocess(input), base).run();
}

ParseResult parse_with_reason(std::string_view input, const Url* base) {
  Parser parser(preprocess(input), base);
  ParseResult result;
  result.url = parser.run();
  if (!result.url) result.error = parser.failure().empty() ? "invalid URL" : parser.failure();
  return result;
}

std::optional<std::string> host_of(std::string_view text) {
  auto u = parse(text);
  if (!u || !u->host) return std::nullopt;
  return u->host;
}

bool is_http_url(std::string_view text) {
  auto u = parse(text);
  return u && (u->scheme == "http" || u->scheme == "https") && u->host && !u->host->empty();
}

std::string strip_fragment(std::string_view text) {
  auto u = parse(text);
  if (!u) return std::string(text.substr(0, text.find('#')));
  u->fragment.reset();
  return u->href();
}

std::string form_decode(std::string_view text) { return percent_decode(text, /*plus_is_blank=*/true); }

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace norva::url

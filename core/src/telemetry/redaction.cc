#include "telemetry/redaction.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "util/secrets.h"
#include "util/text.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::telemetry {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kRedactedJwt = "[redacted-jwt]";
constexpr std::string_view kRedactedUrl = "[redacted-url]";
constexpr std::string_view kRedactedPath = "/<redacted>";

// Keys whose string values are secrets, lower case. The header-style names
// catch raw request and response headers recorded as JSON.
constexpr std::array<std::string_view, 15> kSecretKeys = {
    "api_key",       "apikey",   "access_token", "refresh_token", "id_token",
    "client_secret", "password", "secret",       "xsec_token",    "device_token",
    "authorization", "cookie",   "set-cookie",   "proxy-authorization", "x-api-key",
};

constexpr std::array<std::string_view, 4> kUrlSchemes = {"https://", "http://", "wss://", "ws://"};
constexpr std::array<std::string_view, 4> kErrorPhrases = {"invalid ", "unsupported ", "unexpected ",
                                                          "incorrect api key"};

constexpr std::string_view kApiKeyPrefix = "sk-";
constexpr std::size_t kApiKeyMinRun = 12;
constexpr std::size_t kJwtMinRun = 20;
constexpr std::size_t kBearerMinRun = 16;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_api_key_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
bool is_jwt_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }
bool is_bearer_char(char c) {
  return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
}
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text with only A-Z folded to a-z, same length: positions found in the
// copy address the same characters in the input.
std::string fold_ascii(std::string_view text) {
  std::string out(text);
  char* data = out.data();
  const std::size_t n = out.size();
  std::size_t i = 0;
  // Eight bytes at a time: a byte is upper case when its low seven bits are
  // at least 'A' and at most 'Z' and its high bit is clear; adding 0x20 to
  // exactly those bytes folds them. Every pass folds its whole input, so
  // this is the redactors' hottest loop.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    const std::uint64_t low = word & ~kHigh;
    const std::uint64_t at_least_a = low + kOnes * (0x80 - 'A');
    const std::uint64_t above_z = low + kOnes * (0x7f - 'Z');
    const std::uint64_t upper = (at_least_a ^ above_z) & ~word & kHigh;
    word += upper >> 2;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < n; ++i) {
    if (data[i] >= 'A' && data[i] <= 'Z') data[i] = static_cast<char>(data[i] + ('a' - 'A'));
  }
  return out;
}

bool is_secret_key(std::string_view folded) {
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), folded) != kSecretKeys.end();
}

// Pass 1: the string value of every secret key becomes "[redacted]". Key,
// white space and colon keep the form they had.
std::string redact_secret_key_values(std::string_view text) {
  const std::string folded = fold_ascii(text);
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t p = 0;
  while (p < n) {
    const std::size_t quote = text.find('"', p);
    if (quote == std::string_view::npos) {
      out.append(text.substr(p));
      break;
    }
    out.append(text.substr(p, quote - p));
    p = quote;
    std::optional<std::size_t> value_open;
    for (std::string_view key : kSecretKeys) {
      const std::size_t key_end = p + 1 + key.size();  // the key's closing quote
      if (key_end + 1 >= n || text[key_end] != '"' || folded.compare(p + 1, key.size(), key) != 0) continue;
      std::size_t j = key_end + 1;
      while (j < n && is_json_space(text[j])) ++j;
      if (j >= n || text[j] != ':') break;
      ++j;
      while (j < n && is_json_space(text[j])) ++j;
      if (j + 1 >= n || text[j] != '"') break;
      value_open = j;
      break;
    }
    std::optional<std::size_t> value_close;
    if (value_open) {
      for (std::size_t k = *value_open + 1; k < n; ++k) {
        if (text[k] == '"' && text[k - 1] != '\\') {
          value_close = k;
          break;
        }
      }
    }
    if (!value_close) {
      out.push_back('"');
      ++p;
      continue;
    }
    out.append(text.substr(p, *value_open + 1 - p));
    out.append(kRedacted);
    out.push_back('"');
    p = *value_close + 1;
  }
  return out;
}

// Pass 2: API-key, JSON Web Token and bearer-credential shapes. A shape
// rejected at one position is rejected at every later start inside the same
// run (same end, shorter, no new full stop), so those starts are skipped and
// the scan stays linear.
std::string redact_token_shapes(std::string_view text) {
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t api_key_rejected_until = 0;
  std::size_t jwt_rejected_until = 0;
  std::size_t q = 0;
  while (q < n) {
    // Only 's', 'e' and 'b'/'B' can start a shape: copy everything up to the
    // next such byte at once.
    std::size_t next = q;
    while (next < n && text[next] != 's' && text[next] != 'e' && text[next] != 'b' && text[next] != 'B') ++next;
    out.append(text.substr(q, next - q));
    q = next;
    if (q >= n) break;
    const std::size_t rest = n - q;
    if (rest >= 3 && q >= api_key_rejected_until && text[q] == 's' && text.compare(q, 3, kApiKeyPrefix) == 0) {
      std::size_t end = q + 3;
      while (end < n && is_api_key_char(text[end])) ++end;
      if (end - (q + 3) >= kApiKeyMinRun) {
        out.append(kApiKeyPrefix);
        out.append(kRedacted);
        q = end;
        continue;
      }
      api_key_rejected_until = end;
    }
    if (rest >= 3 && q >= jwt_rejected_until && text[q] == 'e' && text.compare(q, 3, "eyJ") == 0) {
      std::size_t end = q;
      bool has_dot = false;
      while (end < n && is_jwt_char(text[end])) {
        has_dot = has_dot || text[end] == '.';
        ++end;
      }
      if (end - q >= kJwtMinRun && has_dot) {
        out.append(kRedactedJwt);
        q = end;
        continue;
      }
      jwt_rejected_until = end;
    }
    if (rest >= 8 && text[q + 6] == ' ' && text::equals_ignore_case(text.substr(q, 6), "bearer")) {
      std::size_t end = q + 7;
      while (end < n && is_bearer_char(text[end])) ++end;
      if (end - (q + 7) >= kBearerMinRun) {
        out.append(text.substr(q, 7));
        out.append(kRedacted);
        q = end;
        continue;
      }
    }
    out.push_back(text[q]);
    ++q;
  }
  return out;
}

// The end of a header value: the line's end, or a backslash, so a header line
// inside JSON-escaped text keeps the escapes that follow it.
std::size_t header_value_end(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '\\') {
    ++end;
  }
  return end;
}

// The header name that ends right before `colon` (folded), when it stands at
// a word start: "cookie", "set-cookie", "authorization", "proxy-authorization".
std::string_view header_before(std::string_view folded, std::size_t colon) {
  static constexpr std::array<std::string_view, 4> kNames = {"set-cookie", "cookie", "proxy-authorization",
                                                             "authorization"};
  for (std::string_view name : kNames) {
    if (colon < name.size()) continue;
    const std::size_t start = colon - name.size();
    if (folded.compare(start, name.size(), name) != 0) continue;
    if (start > 0) {
      const char before = folded[start - 1];
      if (is_ascii_alnum(before) || before == '-' || before == '_') continue;
    }
    return name;
  }
  return {};
}

// Pass 3, header lines: the value of a Cookie or Set-Cookie line, and the
// credentials after a scheme other than Bearer in an Authorization or
// Proxy-Authorization line (a bearer credential is left to its shape).
std::string redact_header_lines(std::string_view text) {
  const std::string folded = fold_ascii(text);
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t colon = folded.find(':', search);
    if (colon == std::string::npos) break;
    search = colon + 1;
    const std::string_view name = header_before(folded, colon);
    if (name.empty()) continue;
    std::size_t value = colon + 1;
    while (value < text.size() && is_blank(text[value])) ++value;
    const std::size_t end = header_value_end(text, value);
    std::size_t secret = value;
    if (name.ends_with("authorization")) {
      std::size_t word_end = value;
      while (word_end < end && !is_blank(text[word_end])) ++word_end;
      std::size_t after = word_end;
      while (after < end && is_blank(text[after])) ++after;
      if (after < end) {
        if (folded.compare(value, word_end - value, "bearer") == 0) continue;
        secret = after;
      }
    }
    if (secret >= end) continue;
    out.append(text.substr(p, secret - p));
    out.append(kRedacted);
    p = search = end;
  }
  out.append(text.substr(p));
  return out;
}

// Where a URL that starts at `from` ends: before the first white space
// character, double quote, '<' or '>'.
std::size_t url_token_end(std::string_view text, std::size_t from) {
  std::size_t pos = from;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (c == '"' || c == '<' || c == '>' || c == ' ' || (c >= 0x09 && c <= 0x0d)) return pos;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    const char32_t ch = unicode::decode_next(text, next);
    if (unicode::is_white_space(ch)) return pos;
    pos = next;
  }
  return pos;
}

// Finds the earliest of the URL schemes at or after `from` in the folded
// text; remembers each scheme's next occurrence so repeated calls stay linear.
class SchemeFinder {
 public:
  explicit SchemeFinder(std::string_view folded) : folded_(folded) { next_.fill(0); }

  // {position, scheme length}; npos when there is none.
  std::pair<std::size_t, std::size_t> find(std::size_t from) {
    std::size_t best = std::string_view::npos;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < kUrlSchemes.size(); ++i) {
      if (next_[i] != std::string_view::npos && (next_[i] < from || !found_[i])) {
        next_[i] = folded_.find(kUrlSchemes[i], from);
        found_[i] = true;
      }
      if (next_[i] < best) {
        best = next_[i];
        best_len = kUrlSchemes[i].size();
      }
    }
    return {best, best_len};
  }

 private:
  std::string_view folded_;
  std::array<std::size_t, kUrlSchemes.size()> next_{};
  std::array<bool, kUrlSchemes.size()> found_{};
};

bool is_url_value_end(char c) { return c == '&' || c == '#' || c == '\\' || c == ';'; }

// Pass 4, URL credentials: the user name and password of a URL, and the value
// of a query parameter named by a secret key. A backslash ends a value too,
// so an escaped quote right after a URL inside JSON text stays intact.
std::string redact_url_credentials(std::string_view text) {
  const std::string folded = fold_ascii(text);
  SchemeFinder schemes(folded);
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  while (p < text.size()) {
    const auto [start, scheme_len] = schemes.find(p);
    if (start == std::string_view::npos) break;
    const std::size_t end = url_token_end(text, start);
    const std::size_t authority = start + scheme_len;
    out.append(text.substr(p, authority - p));
    std::size_t authority_end = authority;
    while (authority_end < end && text[authority_end] != '/' && text[authority_end] != '?' &&
           text[authority_end] != '#' && text[authority_end] != '\\') {
      ++authority_end;
    }
    const std::string_view host_part = text.substr(authority, authority_end - authority);
    const std::size_t at = host_part.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = host_part.substr(0, at);
      if (!userinfo.empty()) {
        out.append(kRedacted);
        if (userinfo.find(':') != std::string_view::npos) {
          out.push_back(':');
          out.append(kRedacted);
        }
      }
      out.append(host_part.substr(at));
    } else {
      out.append(host_part);
    }
    std::size_t pos = authority_end;
    // Searches stay inside the token, so many URLs cost one pass in all.
    const std::string_view token = text.substr(0, end);
    const std::size_t query = token.find('?', pos);
    if (query != std::string_view::npos) {
      std::size_t fragment = token.find('#', query);
      if (fragment == std::string_view::npos) fragment = end;
      out.append(text.substr(pos, query + 1 - pos));
      pos = query + 1;
      while (pos < fragment) {
        std::size_t param_end = pos;
        while (param_end < fragment && !is_url_value_end(text[param_end])) ++param_end;
        const std::size_t in_param = text.substr(pos, param_end - pos).find('=');
        const std::size_t equals = in_param == std::string_view::npos ? std::string_view::npos : pos + in_param;
        if (equals != std::string_view::npos &&
            is_secret_key(std::string_view(folded).substr(pos, equals - pos)) && equals + 1 < param_end) {
          out.append(text.substr(pos, equals + 1 - pos));
          out.append(kRedacted);
        } else {
          out.append(text.substr(pos, param_end - pos));
        }
        pos = param_end;
        if (pos < fragment) {
          out.push_back(text[pos]);
          ++pos;
        }
      }
    }
    out.append(text.substr(pos, end - pos));
    p = end;
  }
  out.append(text.substr(std::min(p, text.size())));
  return out;
}

// URL stage of redact_text_secrets: every URL becomes its origin and
// "/<redacted>".
std::string reduce_urls(std::string_view text) {
  const std::string folded = fold_ascii(text);
  SchemeFinder schemes(folded);
  std::string out;
  out.reserve(text.size());
  std::size_t h = 0;
  while (h < text.size()) {
    const auto [start, scheme_len] = schemes.find(h);
    (void)scheme_len;
    if (start == std::string_view::npos) break;
    out.append(text.substr(h, start - h));
    const std::size_t end = url_token_end(text, start);
    const auto parsed = url::parse(text.substr(start, end - start));
    if (parsed && parsed->host && !parsed->host->empty()) {
      out.append(parsed->origin());
      out.append(kRedactedPath);
    } else {
      out.append(kRedactedUrl);
    }
    h = end;
  }
  if (h < text.size()) out.append(text.substr(h));
  return out;
}

// Error-phrase stage: everything after the ": " that follows the earliest
// phrase becomes "[redacted]".
std::string cut_after_error_phrase(std::string text) {
  const std::string folded = fold_ascii(text);
  std::size_t value_start = std::string::npos;
  for (std::string_view phrase : kErrorPhrases) {
    const std::size_t at = folded.find(phrase);
    if (at == std::string::npos) continue;
    const std::size_t separator = folded.find(": ", at);
    if (separator == std::string::npos) continue;
    value_start = std::min(value_start, separator + 2);
  }
  if (value_start == std::string::npos) return text;
  text.resize(value_start);
  text.append(kRedacted);
  return text;
}

}  // namespace

std::string redact_json_secrets(std::string_view text) {
  // norva's own secret values and private keys first: the shape rules below
  // would otherwise leave only a part of them to be recognised.
  std::string out = redact_secret_key_values(secrets::redact(text));
  out = redact_token_shapes(out);
  out = redact_header_lines(out);
  return redact_url_credentials(out);
}

std::string redact_text_secrets(std::string_view text) {
  return cut_after_error_phrase(reduce_urls(redact_json_secrets(text)));
}

std::string sanitize_error_text(std::string_view text) {
  const std::string redacted = redact_text_secrets(text);
  std::string_view line = redacted;
  if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return std::string(unicode::truncate_chars(line, kErrorTextMaxChars));
}

std::string telemetry_error_text(std::string_view text) { return sanitize_error_text(redact_json_secrets(text)); }

std::string_view before_colon(std::string_view text) {
  const std::size_t colon = text.find(':');
  return colon == std::string_view::npos ? text : text.substr(0, colon);
}

}  // namespace norva::telemetry

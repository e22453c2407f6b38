#include "cloud/google.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/client.h"
#include "cloud/sms.h"
#include "cloud/wire.h"
#include "platform/home.h"
#include "telemetry/records.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/text.h"
#include "util/unicode.h"
#include "util/descriptor.h"
#include "util/url.h"
#include "util/app_version.h"

#ifndef NORVA_GOOGLE_AUTH_ENDPOINT
#define NORVA_GOOGLE_AUTH_ENDPOINT "https://accounts.google.com/o/oauth2/v2/auth"
#endif

namespace norva::cloud {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kMaxCallbackHead = 8'192;
constexpr std::size_t kCallbackReadBytes = 1'024;
// How often the accept loop looks at the stop token and the deadline.
constexpr int kAcceptPollMs = 200;

std::string form_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string form_decode(std::string_view text) { return unicode::to_valid_utf8(url::form_decode(text)); }

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& piece : text::split(query, "&")) {
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string::npos) {
      pairs.emplace_back(form_decode(piece), "");
    } else {
      pairs.emplace_back(form_decode(std::string_view(piece).substr(0, eq)),
                         form_decode(std::string_view(piece).substr(eq + 1)));
    }
  }
  return pairs;
}

std::string callback_page(bool ok) {
  const std::string body = std::string("<!doctype html><html><meta charset=\"utf-8\"><title>norva</title><p>") +
                           (ok ? "Return to norva to finish signing in."
                               : "Invalid callback. Return to norva and try again.") +
                           "</p></html>";
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
      "Connection: close\r\n\r\n{}",
      ok ? "200 OK" : "400 Bad Request", body.size(), body);
}

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// Writes the whole reply before the deadline; errors are ignored (the
// browser may have gone).
void write_reply(int fd, const std::string& reply, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < reply.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, millis_until(deadline)) <= 0) return;
    const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

http::Response send_with_context(const CloudHttpClient& client, CloudRequest& request, std::stop_token stop,
                                 Clock::time_point deadline, std::string_view context) {
  request.request.timeout = std::min<std::chrono::milliseconds>(
      request.request.timeout,
      std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())));
  try {
    return client.send(request, std::move(stop));
  } catch (Error& e) {
    if (Clock::now() >= deadline) throw Error("Google login timed out");
    e.add_context(std::string(context));
    throw;
  }
}

[[noreturn]] void fail_ended(std::stop_token stop) {
  if (stop.stop_requested()) throw Cancelled("Google login cancelled");
  throw Error("Google login timed out");
}

CloudAccount sign_in_until(const OpenBrowser& open_browser, bool link, std::stop_token stop,
                           Clock::time_point deadline) {
  const std::string base = require_cloud_base_url();
  std::optional<CloudCredentials> account;
  if (link) {
    account = load_cloud_credentials();
    if (!account || account->user_id.empty() || account->device_token.empty()) {
      throw Error("sign in before linking Google");
    }
  }
  const CloudHttpClient client = cloud_http_client();

  CloudRequest config_request = client.request("GET", base + "/v1/auth/google/config");
  const http::Response config_reply =
      send_with_context(client, config_request, stop, deadline, "failed to load Google login configuration");
  if (config_reply.status == 404 || config_reply.status == 503) throw Error("Google login is not configured");
  check_cloud_response(config_reply, "Google login config");
  const GoogleConfig config = GoogleConfig::parse(config_reply.body);
  if (unicode::trim_white_space(config.client_id).empty()) throw Error("Google login is not configured");

  fs::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    throw Error(std::strerror(errno)).add_context("failed to start Google login callback");
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw Error(std::strerror(errno));
  }
  const std::string redirect_uri =
      fmt::format("http://127.0.0.1:{}{}", ntohs(address.sin_port), kGoogleCallbackPath);

  const std::string state = random_hex_token();
  const std::string nonce = random_hex_token();
  const std::string code_verifier = random_hex_token();
  const std::string challenge = pkce_challenge(code_verifier);
  const std::pair<const char*, std::string> parameters[] = {
      {"client_id", config.client_id}, {"redirect_uri", redirect_uri},  {"response_type", "code"},
      {"scope", "openid email"},       {"state", state},                {"nonce", nonce},
      {"code_challenge", challenge},   {"code_challenge_method", "S256"}, {"prompt", "select_account"},
  };
  std::string authorisation(google_auth_endpoint());
  char separator = authorisation.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [key, value] : parameters) {
    authorisation += separator;
    authorisation += form_encode(key) + "=" + form_encode(value);
    separator = '&';
  }
  open_browser(authorisation);

  std::string code;
  while (code.empty()) {
    if (stop.stop_requested() || Clock::now() >= deadline) fail_ended(stop);
    pollfd p{listener.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, std::min(kAcceptPollMs, millis_until(deadline)));
    if (ready < 0 && errno != EINTR) throw Error(std::strerror(errno));
    if (ready <= 0) continue;
    fs::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      throw Error(std::strerror(errno));
    }
    try {
      const auto limit = std::min(deadline, Clock::now() + kGoogleCallbackConnectionLimit);
      const GoogleCallbackOutcome outcome = handle_google_callback(connection.get(), state, limit);
      if (outcome.kind == GoogleCallbackKind::Cancelled) throw Error("Google login cancelled");
      if (outcome.kind == GoogleCallbackKind::Code) code = outcome.code;
    } catch (const Error& e) {
      if (std::string_view(e.what()) == "Google login cancelled") throw;
      // A broken request only ends that connection.
    }
  }

  auto home = platform::home_dir();
  if (!home) throw Error("could not resolve $HOME");
  const std::string install_id = telemetry::load_or_create_install_id(*home / ".norva");
  CloudRequest exchange =
      client.request("POST", base + "/v1/auth/google/" + std::string(link ? "link" : "verify"));
  exchange.json_body(Json{{"code", code},
                          {"code_verifier", code_verifier},
                          {"redirect_uri", redirect_uri},
                          {"nonce", nonce},
                          {"install_id", install_id},
                          {"app_version", std::string(app_version())},
                          {"label", "desktop"}}
                         .dump());
  if (link) exchange.header("Authorization", "Bearer " + account->device_token);
  const http::Response reply = send_with_context(client, exchange, stop, deadline, "Google login request failed");
  check_cloud_response(reply, "Google login");
  return save_login_response(base, "", LoginResponse::parse(reply.body));
}

}  // namespace

GoogleConfig GoogleConfig::parse(std::string_view body) {
  const wire::Record record(body, "GoogleConfig", {"client_id"});
  return {record.string_field("client_id")};
}

std::string_view google_auth_endpoint() { return NORVA_GOOGLE_AUTH_ENDPOINT; }

std::string random_hex_token() {
  std::string token;
  for (int i = 0; i < 2; ++i) {
    for (const char c : crypto::uuid_v4()) {
      if (c != '-') token.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return token;
}

std::string pkce_challenge(std::string_view verifier) {
  const auto digest = crypto::sha256_bytes(verifier);
  return crypto::base64url_encode(std::string(digest.begin(), digest.end()));
}

std::optional<std::string> google_callback_param(const std::vector<std::pair<std::string, std::string>>& pairs,
                                                 std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [key, value] : pairs) {
    if (key != name) continue;
    if (found) return std::nullopt;
    found = value;
  }
  return found;
}

GoogleCallbackOutcome handle_google_callback(int connection, std::string_view expected_state,
                                             Clock::time_point deadline) {
  std::string buffer;
  char chunk[kCallbackReadBytes];
  while (buffer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{connection, POLLIN, 0};
    const int ready = ::poll(&p, 1, millis_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw Error(std::strerror(errno));
    if (ready == 0) return {};  // silent too long: no reply
    const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw Error(std::strerror(errno));
    }
    if (n == 0) return {};
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (buffer.size() > kMaxCallbackHead) return {};
  }
  if (!unicode::is_valid_utf8(buffer)) throw Error("callback request is not valid UTF-8");

  std::string_view line(buffer);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && unicode::is_white_space(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !unicode::is_white_space(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  const std::string_view method = tokens.empty() ? std::string_view() : tokens[0];
  const std::string_view target = tokens.size() < 2 ? std::string_view() : tokens[1];
  const auto parsed = url::parse_with_reason("http://127.0.0.1" + std::string(target));
  if (!parsed.url) throw Error(parsed.error);
  const auto pairs = form_pairs(parsed.url->query.value_or(""));

  const auto state = google_callback_param(pairs, "state");
  const bool state_ok = method == "GET" && parsed.url->path() == kGoogleCallbackPath && state &&
                        *state == expected_state;
  std::optional<std::string> code = google_callback_param(pairs, "code");
  if (code && code->empty()) code.reset();
  const bool has_error = google_callback_param(pairs, "error").has_value();

  write_reply(connection, callback_page(state_ok && (code || has_error)), deadline);
  if (state_ok && has_error) return {GoogleCallbackKind::Cancelled, {}};
  if (state_ok && code) return {GoogleCallbackKind::Code, *code};
  return {};
}

CloudAccount google_sign_in(const OpenBrowser& open_browser, bool link, std::stop_token stop) {
  // No limit of its own: google_login_timeout and the caller's stop end it.
  return sign_in_until(open_browser, link, std::move(stop), Clock::time_point::max());
}

CloudAccount google_login_timeout(const OpenBrowser& open_browser, bool link, std::stop_token stop,
                                  std::chrono::milliseconds limit) {
  return sign_in_until(open_browser, link, std::move(stop), Clock::now() + limit);
}

}  // namespace norva::cloud

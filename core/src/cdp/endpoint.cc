#include "cdp/endpoint.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/home.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/log.h"
#include "util/url.h"

namespace norva::cdp {

namespace {

constexpr std::size_t kMaxMarkerBytes = 4096;

const std::shared_ptr<spdlog::logger>& endpoint_log() {
  static const auto logger = log::logger("norva_core::cdp::endpoint");
  return logger;
}

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

enum class MarkerRead { Ok, Missing, Denied, Failed };

// Reads a small marker file, telling "may not read it" apart from everything else.
MarkerRead read_marker(const std::filesystem::path& path, std::string& contents, int& error_number) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error_number = errno;
    if (error_number == EACCES || error_number == EPERM) return MarkerRead::Denied;
    return error_number == ENOENT || error_number == ENOTDIR ? MarkerRead::Missing : MarkerRead::Failed;
  }
  char buffer[kMaxMarkerBytes];
  std::size_t used = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer + used, sizeof(buffer) - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      ::close(fd);
      return error_number == EACCES || error_number == EPERM ? MarkerRead::Denied : MarkerRead::Failed;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    if (used == sizeof(buffer)) break;  // a real marker is a few bytes; the rest is not ours to read
  }
  ::close(fd);
  contents.assign(buffer, used);
  return MarkerRead::Ok;
}

}  // namespace

bool is_loopback_ws_url(std::string_view ws_url) {
  const std::optional<url::Url> parsed = url::parse(ws_url);
  if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss") || !parsed->host) return false;
  const std::string& host = *parsed->host;
  // The parser serialises every IPv4 form as four dotted decimals.
  const bool ipv4 = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
  return host == "localhost" || host == "[::1]" || (ipv4 && host.starts_with("127."));
}

ChromeProfileAccessDenied::ChromeProfileAccessDenied(std::filesystem::path marker, std::string source)
    : Error(fmt::format("permission denied reading browser profile file {}: {}", marker.string(), source)),
      marker_(std::move(marker)),
      source_(std::move(source)) {}

std::vector<std::filesystem::path> chrome_user_data_dir() {
  if (auto dir = non_empty_env("NORVA_CHROME_USER_DATA_DIR")) return {std::filesystem::path(*dir)};
  const auto config = platform::config_dir();
  if (!config) return {};
  return {
      *config / "google-chrome",
      *config / "microsoft-edge",
      *config / "BraveSoftware" / "Brave-Browser",
      *config / "chromium",
  };
}

std::string fetch_json_version(std::string_view http_endpoint, std::stop_token stop) {
  while (!http_endpoint.empty() && http_endpoint.back() == '/') http_endpoint.remove_suffix(1);
  http::Request request;
  request.url = fmt::format("{}/json/version", http_endpoint);
  request.timeout = std::chrono::seconds(3);
  request.connect_timeout = std::chrono::seconds(1);
  request.max_body_bytes = 1 << 20;
  // The client's failure names the request already.
  const http::Response response = http::perform(request, std::move(stop));
  if (response.status != 200) {
    throw Error(fmt::format("/json/version returned HTTP {}", response.status))
        .add_context(fmt::format("GET {}", request.url));
  }
  nlohmann::json body;
  try {
    body = json::parse_strict(response.body);
  } catch (Error& e) {
    e.add_context("/json/version");
    throw;
  }
  if (!body.is_object() || !body.contains("webSocketDebuggerUrl") || !body["webSocketDebuggerUrl"].is_string() ||
      body["webSocketDebuggerUrl"].get<std::string>().empty()) {
    throw Error("/json/version missing webSocketDebuggerUrl");
  }
  return body["webSocketDebuggerUrl"].get<std::string>();
}

std::optional<std::string> parse_devtools_active_port(std::string_view contents) {
  const auto newline = contents.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  std::string_view port_line = trim(contents.substr(0, newline));
  std::string_view rest = contents.substr(newline + 1);
  std::string_view path_line = trim(rest.substr(0, rest.find('\n')));
  if (!port_line.empty() && port_line.front() == '+') port_line.remove_prefix(1);
  // The path is glued to "host:port": anything but an absolute path could move the
  // URL to another host ("@evil.test/...").
  if (port_line.empty() || path_line.empty() || path_line.front() != '/') return std::nullopt;
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_line.data(), port_line.data() + port_line.size(), port);
  if (error != std::errc() || end != port_line.data() + port_line.size() || port > 65535) return std::nullopt;
  return fmt::format("ws://127.0.0.1:{}{}", port, path_line);
}

std::optional<DebuggingEndpoint> find_debugging_endpoint(const EndpointSearchOptions& options, std::stop_token stop) {
  if (auto ws = non_empty_env("NORVA_CDP_WS")) return DebuggingEndpoint{*ws, "NORVA_CDP_WS"};
  if (auto url = non_empty_env("NORVA_CDP_URL")) {
    return DebuggingEndpoint{fetch_json_version(*url, stop), "NORVA_CDP_URL"};
  }

  std::optional<ChromeProfileAccessDenied> denied;
  for (const auto& dir : chrome_user_data_dir()) {
    const auto marker = dir / "DevToolsActivePort";
    std::string contents;
    int error_number = 0;
    switch (read_marker(marker, contents, error_number)) {
      case MarkerRead::Ok:
        if (auto ws = parse_devtools_active_port(contents)) {
          return DebuggingEndpoint{*ws, fmt::format("active_port:{}", marker.string())};
        }
        endpoint_log()->debug("ignored malformed marker path={}", marker.string());
        break;
      case MarkerRead::Denied:
        endpoint_log()->warn("marker not readable path={} error={}", marker.string(), std::generic_category().message(error_number));
        denied.emplace(marker, std::generic_category().message(error_number));
        break;
      case MarkerRead::Missing:
        break;
      case MarkerRead::Failed:
        endpoint_log()->debug("marker read failed path={} error={}", marker.string(), std::generic_category().message(error_number));
        break;
    }
  }

  for (const std::uint16_t port : options.probe_ports) {
    if (stop.stop_requested()) throw Cancelled("debugging endpoint search cancelled");
    try {
      std::string ws_url = fetch_json_version(fmt::format("http://127.0.0.1:{}", port), stop);
      // Whatever answers on a well-known local port must not send us elsewhere.
      if (!is_loopback_ws_url(ws_url)) {
        endpoint_log()->warn("probe ignored: WebSocket URL is not on loopback port={} url={}", port, ws_url);
        continue;
      }
      return DebuggingEndpoint{std::move(ws_url), fmt::format("port:{}", port)};
    } catch (const Error& e) {
      endpoint_log()->debug("probe failed port={} error={}", port, e.what());
    }
  }

  if (denied) throw *denied;
  return std::nullopt;
}

}  // namespace norva::cdp

#include "commands/browser_commands.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cdp/endpoint.h"
#include "runtime/browser_launcher.h"
#include "runtime/browser_sources.h"
#include "util/config.h"
#include "util/error.h"
#include "util/log.h"
#include "util/url.h"

namespace norva::commands {

namespace {

auto browser_log() { return log::logger("norva_app::commands::browser"); }

// The chosen browser source, only to name it in telemetry.
std::string configured_browser_source() {
  try {
    return std::string(to_string(runtime::ChromeConnectOptions::from_config().profile));
  } catch (const std::exception&) {
    return "unknown";
  }
}

CommandReply cdp_status(CommandContext& call) {
  return CommandReply::json(call.app.runtime()->browser_status().to_json());
}

// Starts an attempt and returns at once; progress reaches the window as
// status events. A request while an attempt runs is ignored by the runtime.
CommandReply cdp_connect(CommandContext& call) {
  const std::string source = configured_browser_source();
  spawn_lifecycle_task(call.app.runtime());
  call.app.telemetry().track("norva_browser_connect", {{"outcome", "requested"}, {"browser_profile", source}});
  return CommandReply::null();
}

CommandReply cdp_disconnect(CommandContext& call) {
  const auto runtime = call.app.runtime();
  try {
    runtime->close_all_run_pages(call.stop);
  } catch (const std::exception& e) {
    browser_log()->warn("closing run pages before disconnect failed error={}", e.what());
  } catch (const Cancelled&) {
    runtime->disconnect();  // asked for either way; the command still ends as stopped
    throw;
  }
  runtime->disconnect();
  return CommandReply::null();
}

// Status changes reach the window through the browser-status watcher.
CommandReply cdp_refresh(CommandContext&) { return CommandReply::null(); }

// Whether something accepts a TCP connection at host:port within the time.
bool accepts_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool accepted = false;
  for (addrinfo* a = found; a != nullptr && !accepted; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      accepted = true;
    } else if (errno == EINPROGRESS) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&pfd, 1, static_cast<int>(left.count())) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        accepted = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return accepted;
}

// The endpoint the search found; nothing while a configured NORVA_CDP_URL does
// not answer: the browser it names is usually still starting, and the guide
// shows its own waiting step instead of the probe's transport error. A value
// that is no URL at all is refused.
std::optional<cdp::DebuggingEndpoint> find_endpoint_or_wait(std::stop_token stop) {
  try {
    return cdp::find_debugging_endpoint({}, stop);
  } catch (const cdp::ChromeProfileAccessDenied&) {
    throw;
  } catch (const Error& e) {
    const char* configured = std::getenv("NORVA_CDP_URL");
    const url::ParseResult parsed = url::parse_with_reason(configured != nullptr ? configured : "");
    if (!parsed.url) throw Error(fmt::format("invalid chrome debugging endpoint: {}", parsed.error));
    browser_log()->debug("debugging endpoint not answering yet error={}", e.what());
    return std::nullopt;
  }
}

// "ready" once a debugging endpoint accepts a TCP connection, else "waiting".
// Only looks: the connection and its status are left alone.
CommandReply cdp_remote_debugging_status(CommandContext& call) {
  const auto endpoint = find_endpoint_or_wait(call.stop);
  if (!endpoint) return CommandReply::json(nlohmann::json("waiting"));
  const url::ParseResult parsed = url::parse_with_reason(endpoint->ws_url);
  if (!parsed.url) throw Error(fmt::format("invalid chrome debugging endpoint: {}", parsed.error));
  const url::Url& address = *parsed.url;
  if (!address.host || address.host->empty()) return CommandReply::json(nlohmann::json("waiting"));
  std::optional<std::uint16_t> port = address.port;
  if (!port) {
    if (address.scheme == "ws" || address.scheme == "http") port = 80;
    if (address.scheme == "wss" || address.scheme == "https") port = 443;
    if (address.scheme == "ftp") port = 21;
  }
  if (!port) return CommandReply::json(nlohmann::json("waiting"));
  std::string host = *address.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const bool ready = accepts_tcp(host, *port, std::chrono::milliseconds(350));
  return CommandReply::json(nlohmann::json(ready ? "ready" : "waiting"));
}

CommandReply open_chrome_remote_debugging(CommandContext&) {
  runtime::open_remote_debugging_page();
  return CommandReply::null();
}

}  // namespace

void spawn_lifecycle_task(const std::shared_ptr<runtime::NorvaRuntime>& runtime) {
  runtime->touch_browser_activity();
  runtime->start_maintenance();  // once: later calls find it started
  // The attempt uses the configured browser source; an unreadable
  // configuration falls back to the defaults, as the status then shows.
  runtime::ChromeConnectOptions options;
  try {
    options = runtime::ChromeConnectOptions::from_config();
  } catch (const std::exception& e) {
    browser_log()->warn("browser connect uses the default source: configuration unreadable error={}", e.what());
  }
  runtime->spawn_connect(options);
}

void register_browser_commands(CommandTable& table) {
  table.bind("cdp_status", cdp_status);
  table.bind("cdp_connect", cdp_connect);
  table.bind("cdp_disconnect", cdp_disconnect);
  table.bind("cdp_refresh", cdp_refresh);
  table.bind("open_chrome_remote_debugging", open_chrome_remote_debugging);
  table.bind("cdp_remote_debugging_status", cdp_remote_debugging_status);
}

}  // namespace norva::commands

#include "shell/http_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <httplib.h>
#include <fmt/format.h>

#include "shell/asset_scope.h"
#include "shell/event_hub.h"
#include "shell/plugin_commands.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/log.h"

namespace norva::shell {

namespace {

constexpr auto kHeartbeat = std::chrono::seconds(15);
constexpr std::size_t kHttpThreads = 64;

auto logger() { return log::logger("norva_app::shell::http"); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes once; nothing for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The raw request target without its query.
std::string_view target_path(const httplib::Request& req) {
  std::string_view target = req.target;
  if (const auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  return target;
}

std::string cookie_value(const httplib::Request& req, std::string_view name) {
  const std::size_t count = req.get_header_value_count("Cookie");
  for (std::size_t n = 0; n < count; ++n) {
    const std::string header = req.get_header_value("Cookie", n);
    std::string_view rest = header;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view item = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      const auto eq = item.find('=');
      if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
    }
  }
  return {};
}

void refuse(httplib::Response& res, int status, std::string_view why) {
  res.status = status;
  res.set_content(std::string(why), "text/plain; charset=utf-8");
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string sse_frame(const EventHub::Message& message) {
  std::string frame = "event: " + message.event + "\n";
  std::string_view data = message.data;
  // A line break inside the data would end the field: each line is its own
  // data field, which the reader joins again.
  while (true) {
    const auto nl = data.find('\n');
    frame += "data: ";
    frame += data.substr(0, nl);
    frame += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  frame += '\n';
  return frame;
}

// Content types an asset keeps: passive media, documents and data. Anything
// else (HTML, SVG, scripts) is served as bytes, since run files hold page
// content that must never run in the app's origin.
std::string asset_content_type(std::string_view path) {
  const std::string type = content_type_for(path);
  if (starts_with(type, "image/") && type != "image/svg+xml") return type;
  if (starts_with(type, "audio/") || starts_with(type, "video/")) return type;
  if (type == "application/pdf" || type == "application/json" || starts_with(type, "text/plain") ||
      starts_with(type, "text/csv") || starts_with(type, "text/markdown")) {
    return type;
  }
  return "application/octet-stream";
}

}  // namespace

bool secrets_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

struct ShellServer::Impl {
  Impl(AppHandle app_handle, std::shared_ptr<const commands::Dispatcher> dispatch, const ApplicationContext& ctx)
      : app(std::move(app_handle)),
        dispatcher(std::move(dispatch)),
        context(ctx),
        secret(crypto::hex_encode(crypto::random_bytes(32))),
        launch_token(crypto::hex_encode(crypto::random_bytes(32))) {}

  AppHandle app;
  std::shared_ptr<const commands::Dispatcher> dispatcher;
  const ApplicationContext& context;
  // Never logged or written anywhere. The window learns it from /launch (the
  // cookie, and the address fragment for the header).
  const std::string secret;
  // Opens the session once. The launch address is on the window's command
  // line, which other local users can read, so it must not carry the secret
  // itself and must not work twice.
  const std::string launch_token;
  mutable std::atomic<bool> launched{false};
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"

  // Every request passes here first; a refused one gets 403 and nothing runs.
  httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res) const {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    std::size_t header_bytes = 0;
    for (const auto& [name, value] : req.headers) header_bytes += name.size() + value.size() + 4;
    if (header_bytes > kMaxHeaderBytes) {
      refuse(res, 431, "request headers too large");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host) {
      refuse(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "POST" && req.method != "HEAD") {
      refuse(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string_view path = target_path(req);
    const bool launch = path == "/launch";
    // "none" marks a navigation the user (or the window) started, and it
    // stays "none" across the launch address's same-origin redirect to the
    // page and on a reload: the page document may come that way, still only
    // with the session cookie. Commands and run files never do.
    const bool page_navigation = req.method == "GET" && req.get_header_value("Sec-Fetch-Mode") == "navigate" &&
                                 req.get_header_value("Sec-Fetch-Dest") == "document" &&
                                 !starts_with(path, "/ipc/") && !starts_with(path, "/asset/");
    if (req.has_header("Sec-Fetch-Site")) {
      const std::string site = req.get_header_value("Sec-Fetch-Site");
      if (site != "same-origin" && !((launch || page_navigation) && site == "none")) {
        refuse(res, 403, "forbidden");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.has_header("Origin") || req.method == "POST") {
      if (req.get_header_value_count("Origin") != 1 || req.get_header_value("Origin") != origin) {
        refuse(res, 403, "forbidden");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (launch) return httplib::Server::HandlerResponse::Unhandled;
    if (!secrets_equal(cookie_value(req, kKeyCookie), secret)) {
      refuse(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (starts_with(path, "/ipc/")) {
      if (req.get_header_value_count(std::string(kKeyHeader)) != 1 ||
          !secrets_equal(req.get_header_value(std::string(kKeyHeader)), secret)) {
        refuse(res, 403, "forbidden");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.method == "POST") {
      std::string type = req.get_header_value("Content-Type");
      const auto semi = type.find(';');
      if (semi != std::string::npos) type.resize(semi);
      while (!type.empty() && type.back() == ' ') type.pop_back();
      if (type != "application/json") {
        refuse(res, 415, "content type must be application/json");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void handle_launch(const httplib::Request& req, httplib::Response& res) const {
    if (!secrets_equal(req.get_param_value("k"), launch_token) || launched.exchange(true)) {
      refuse(res, 403, "forbidden");
      return;
    }
    res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kKeyCookie, secret));
    res.set_header("Cache-Control", "no-store");
    res.set_redirect(fmt::format("/#k={}", secret), 302);
  }

  void handle_command(const httplib::Request& req, httplib::Response& res) const {
    res.set_header("Cache-Control", "no-store");
    const auto name = percent_decode(target_path(req).substr(5));
    if (!name) {
      refuse(res, 404, json_string("unknown command"));
      return;
    }
    nlohmann::json payload;
    if (!req.body.empty()) {
      payload = nlohmann::json::parse(req.body, nullptr, false);
      if (payload.is_discarded()) {
        res.status = 400;
        res.set_content(json_string(fmt::format("invalid JSON arguments for command {}", *name)),
                        "application/json");
        return;
      }
    }
    if (auto plugin = answer_plugin_command(app, context.access, *name, payload)) {
      res.status = plugin->status;
      res.set_content(plugin->body, "application/json");
      return;
    }
    auto promise = std::make_shared<std::promise<commands::CommandOutcome>>();
    auto future = promise->get_future();
    commands::CommandCall call{*name, std::move(payload),
                               [promise](commands::CommandOutcome outcome) { promise->set_value(std::move(outcome)); }};
    if (!dispatcher->invoke(std::move(call))) {
      res.status = 404;
      res.set_content(json_string(fmt::format("unknown command: {}", *name)), "application/json");
      return;
    }
    commands::CommandOutcome outcome;
    try {
      outcome = future.get();
    } catch (const std::future_error&) {
      refuse(res, 503, "the application is shutting down");
      return;
    }
    switch (outcome.kind) {
      case commands::CommandOutcome::Kind::Ok:
        res.status = 200;
        res.set_content(std::move(outcome.reply.body), outcome.reply.content_type);
        break;
      case commands::CommandOutcome::Kind::Failed:
        res.status = 422;
        res.set_content(json_string(outcome.error), "application/json");
        break;
      case commands::CommandOutcome::Kind::ArgumentError:
        res.status = 400;
        res.set_content(json_string(outcome.error), "application/json");
        break;
    }
  }

  void handle_events(httplib::Response& res) const {
    auto subscriber = app.events().subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscriber](std::size_t, httplib::DataSink& sink) {
          const auto next = subscriber->next(Deadline::in(kHeartbeat));
          std::string frame;
          switch (next.status) {
            case EventHub::Subscriber::Status::Message:
              frame = sse_frame(next.message);
              break;
            case EventHub::Subscriber::Status::Idle:
              frame = ": heartbeat\n\n";
              break;
            case EventHub::Subscriber::Status::Ended:
              sink.done();
              return true;
          }
          return sink.write(frame.data(), frame.size());
        },
        [hub = &app.events(), subscriber](bool) { hub->unsubscribe(subscriber); });
  }

  void handle_asset(const httplib::Request& req, httplib::Response& res) const {
    res.set_header("Content-Security-Policy", "sandbox");
    res.set_header("Cache-Control", "no-store");
    const auto path = percent_decode(target_path(req).substr(7));
    if (!path) {
      refuse(res, 403, "forbidden");
      return;
    }
    const AssetScope::Opened opened = app.asset_scope().open(*path);
    if (opened.status == AssetScope::Status::Forbidden) {
      refuse(res, 403, "forbidden");
      return;
    }
    if (opened.status == AssetScope::Status::NotFound) {
      refuse(res, 404, "not found");
      return;
    }
    // The file is streamed from where the response (or its range) starts, a
    // bounded chunk at a time: a large video asked for two bytes costs two
    // bytes, and a whole one never sits in memory.
    struct OpenFile {
      int fd;
      ~OpenFile() { ::close(fd); }
    };
    const auto file = std::make_shared<OpenFile>(opened.fd);
    struct stat info {};
    if (::fstat(file->fd, &info) != 0 || info.st_size <= 0) {
      res.set_content(std::string(), asset_content_type(*path));
      return;
    }
    // Left unset, the status becomes 206 with the slice when the request
    // names a single Range.
    res.set_content_provider(
        static_cast<std::size_t>(info.st_size), asset_content_type(*path),
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // On the stack: a long file makes many calls, none of which allocates.
          char buffer[64 * 1024];
          const std::size_t want = std::min(length, sizeof buffer);
          ssize_t n = -1;
          do {
            n = ::pread(file->fd, buffer, want, static_cast<off_t>(offset));
          } while (n < 0 && errno == EINTR);
          if (n <= 0) return false;  // a read error or a file cut short ends the response
          return sink.write(buffer, static_cast<std::size_t>(n));
        },
        [file](bool) {});
  }

  void handle_file(const httplib::Request& req, httplib::Response& res) const {
    auto found = lookup_embedded_file(context.embedded_files, target_path(req));
    if (!found) {
      refuse(res, 404, "not found");
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(found->bytes), found->content_type);
  }
};

ShellServer::ShellServer(AppHandle app, std::shared_ptr<const commands::Dispatcher> dispatcher,
                         const ApplicationContext& context)
    : impl_(std::make_unique<Impl>(std::move(app), std::move(dispatcher), context)) {}

ShellServer::~ShellServer() { stop(); }

void ShellServer::start() {
  Impl& impl = *impl_;
  auto& server = impl.server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_keep_alive_timeout(30);
  server.set_pre_routing_handler(
      [&impl](const httplib::Request& req, httplib::Response& res) { return impl.check(req, res); });
  server.Get(".*", [&impl](const httplib::Request& req, httplib::Response& res) {
    const std::string_view path = target_path(req);
    if (path == "/launch") return impl.handle_launch(req, res);
    if (path == "/ipc/events") return impl.handle_events(res);
    if (starts_with(path, "/ipc/")) return refuse(res, 405, "method not allowed");
    if (starts_with(path, "/asset/")) return impl.handle_asset(req, res);
    impl.handle_file(req, res);
  });
  server.Post(".*", [&impl](const httplib::Request& req, httplib::Response& res) {
    const std::string_view path = target_path(req);
    if (starts_with(path, "/ipc/") && path != "/ipc/events") return impl.handle_command(req, res);
    refuse(res, 404, "not found");
  });
  impl.port = server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) throw Error("cannot listen on 127.0.0.1");
  impl.host = fmt::format("127.0.0.1:{}", impl.port);
  impl.origin = fmt::format("http://127.0.0.1:{}", impl.port);
  impl.thread = std::thread([&server] { server.listen_after_bind(); });
  logger()->info("serving port={}", impl.port);
}

void ShellServer::stop() {
  if (!impl_) return;
  impl_->app.events().close();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int ShellServer::port() const { return impl_->port; }

std::string ShellServer::launch_url() const {
  return fmt::format("http://127.0.0.1:{}/launch?k={}", impl_->port, impl_->launch_token);
}

}  // namespace norva::shell

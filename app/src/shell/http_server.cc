#include "shell/http_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include <httplib.h>
#include <fmt/format.h>

#include "shell/app_context.h"
#include "shell/asset_scope.h"
#include "shell/connection_guard.h"
#include "shell/content_security_policy.h"
#include "shell/embedded_files.h"
#include "shell/event_hub.h"
#include "shell/instance.h"
#include "shell/plugin_commands.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/log.h"
#include "util/secrets.h"

namespace norva::shell {

namespace {

constexpr auto kHeartbeat = std::chrono::seconds(15);
constexpr auto kStreamPoll = std::chrono::seconds(1);
constexpr auto kDropPoll = std::chrono::milliseconds(100);
constexpr std::size_t kHttpThreads = 64;
constexpr std::size_t kMaxLaunchTokens = 16;

auto http_log() { return log::logger("norva_app::shell::http"); }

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

// Sent with every reply, the event stream's included.
const std::vector<std::pair<std::string, std::string>>& security_headers() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  return headers;
}

// Every body leaves as given. httplib compresses a compressible body itself,
// afresh on every request and at brotli's slowest quality: on loopback that
// cost far more time (and compressor memory) than the bytes it saved. A body
// handed over as a provider of known length is sent as it is; the front end's
// files come compressed from the build instead.
void set_body(httplib::Response& res, std::string body, const std::string& content_type) {
  if (body.empty()) {
    res.set_content(std::string(), content_type);  // nothing to compress
    return;
  }
  auto owned = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(
      owned->size(), content_type,
      [owned](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(owned->data() + offset, std::min(length, owned->size() - offset));
      },
      [owned](bool) {});
}

// A span of bytes that live as long as the program (the embedded files).
void set_static_body(httplib::Response& res, std::span<const std::uint8_t> bytes, const std::string& content_type) {
  if (bytes.empty()) {
    res.set_content(std::string(), content_type);
    return;
  }
  res.set_content_provider(
      bytes.size(), content_type,
      [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(reinterpret_cast<const char*>(bytes.data()) + offset,
                          std::min(length, bytes.size() - offset));
      },
      [](bool) {});
}

void refuse(httplib::Response& res, int status, std::string_view why) {
  // A refused request's body is never read: the connection can't carry
  // another request.
  GuardedServer::close_after_reply();
  res.set_header("Connection", "close");
  res.status = status;
  set_body(res, std::string(why), "text/plain; charset=utf-8");
}

// A navigation to a page (not a command, event stream or run file): the
// request a person sees the answer of.
bool wants_document(const httplib::Request& req) {
  if (req.method != "GET") return false;
  const std::string_view path = target_path(req);
  if (starts_with(path, "/ipc/") || starts_with(path, "/asset/")) return false;
  if (req.has_header("Sec-Fetch-Dest")) return req.get_header_value("Sec-Fetch-Dest") == "document";
  return req.get_header_value("Accept").find("text/html") != std::string::npos;
}

enum class Refusal { LaunchUsed, NoSession };

// The page a person gets instead of a bare "forbidden": what happened and
// how to get a working window again, in both languages of the interface.
std::string refusal_page(Refusal why) {
  const bool used = why == Refusal::LaunchUsed;
  return fmt::format(
      R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>norva</title>
<style>body{{margin:0;background:#fafaf9;color:#0a0a0a;font:15px/1.6 ui-sans-serif,system-ui,sans-serif}}main{{max-width:560px;margin:12vh auto;padding:0 24px}}h1{{font-size:17px;font-weight:600;margin:0 0 8px}}p{{margin:0 0 24px;color:#404040}}code{{font:13px ui-monospace,monospace;background:#f4f4f4;padding:1px 4px;border-radius:2px}}</style></head>
<body><main>
<h1>{}</h1>
<p>Start norva again: it opens its window, or with <code>norva --no-window</code> it prints a new address to open.</p>
<h1 lang="zh-CN">{}</h1>
<p lang="zh-CN">请重新启动 norva：它会打开自己的窗口；使用 <code>norva --no-window</code> 启动时会打印一个新地址供打开。</p>
</main></body></html>
)",
      used ? "This launch address was already used." : "This page has no valid norva session.",
      used ? "此启动地址已经使用过。" : "此页面没有有效的 norva 会话。");
}

void refuse_page(httplib::Response& res, Refusal why) {
  res.status = 403;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  set_body(res, refusal_page(why), "text/html; charset=utf-8");
}

// The default window icon as an .ico file (one 32-bit image), for the tab
// and the window's title bar.
const std::string& favicon_ico() {
  static const std::string ico = [] {
    const auto& rgba = default_window_icon();
    const std::uint32_t side = kWindowIconSide;
    const std::uint32_t mask_row = ((side + 31) / 32) * 4;
    const std::uint32_t image_bytes = 40 + side * side * 4 + mask_row * side;
    std::string out;
    auto u8 = [&](std::uint32_t v) { out += static_cast<char>(v & 0xff); };
    auto u16 = [&](std::uint32_t v) { u8(v); u8(v >> 8); };
    auto u32 = [&](std::uint32_t v) { u16(v); u16(v >> 16); };
    u16(0), u16(1), u16(1);                      // icon file, one image
    u8(side), u8(side), u8(0), u8(0);            // size, no palette
    u16(1), u16(32), u32(image_bytes), u32(22);  // planes, bits, bytes, offset
    u32(40), u32(side), u32(side * 2), u16(1), u16(32), u32(0), u32(side * side * 4), u32(0), u32(0), u32(0), u32(0);
    for (std::uint32_t row = side; row-- > 0;) {  // bottom-up, BGRA
      for (std::uint32_t col = 0; col < side; ++col) {
        const std::size_t at = (row * side + col) * 4;
        u8(rgba[at + 2]), u8(rgba[at + 1]), u8(rgba[at]), u8(rgba[at + 3]);
      }
    }
    out.append(mask_row * side, '\0');  // the alpha channel decides; the mask shows all
    return out;
  }();
  return ico;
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
  Impl(AppHandle app_handle, CommandEndpoint command_endpoint, const ApplicationContext& ctx, std::string session_key)
      : app(std::move(app_handle)),
        endpoint(std::move(command_endpoint)),
        context(ctx),
        secret(session_key.empty() ? crypto::hex_encode(crypto::random_bytes(32)) : std::move(session_key)) {
    secrets::remember(secret);
  }

  AppHandle app;
  CommandEndpoint endpoint;
  const ApplicationContext& context;
  // Never logged. The window learns it from /launch (the cookie, and the
  // address fragment for the header); beyond that it lives only in the
  // instance record, readable by the user alone.
  const std::string secret;
  // Each opens the session once. A launch address is on the window's command
  // line, which other local users can read, so it must not carry the secret
  // itself and must not work twice.
  mutable std::mutex launch_mutex;
  mutable std::deque<std::string> launch_tokens;  // guarded by launch_mutex
  mutable std::mutex handover_mutex;
  OpenWindow open_window;  // guarded by handover_mutex
  LaunchUsed launch_used;  // set before the server starts
  GuardedServer server;
  std::thread thread;
  int port = 0;
  std::string host;         // "127.0.0.1:<port>"
  std::string origin;       // "http://127.0.0.1:<port>"
  std::string cookie_name;  // key_cookie_name(port)

  // Every request passes here first; a refused one gets 403 and nothing runs.
  httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res) const {
    for (const auto& [name, value] : security_headers()) res.set_header(name, value);
    // Run files carry a policy of their own.
    if (!starts_with(target_path(req), "/asset/")) {
      res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
    }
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
    // The window's launch page is a file: its navigation to the launch
    // address is cross-site. Only a one-use token opens anything there.
    const bool launch_navigation = launch && req.method == "GET" &&
                                   req.get_header_value("Sec-Fetch-Mode") == "navigate" &&
                                   req.get_header_value("Sec-Fetch-Dest") == "document";
    if (req.has_header("Sec-Fetch-Site")) {
      const std::string site = req.get_header_value("Sec-Fetch-Site");
      if (site != "same-origin" && !((launch || page_navigation) && site == "none") &&
          !(launch_navigation && site == "cross-site")) {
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
    if (!secrets_equal(cookie_value(req, cookie_name), secret)) {
      if (wants_document(req)) {
        refuse_page(res, Refusal::NoSession);
      } else {
        refuse(res, 403, kSessionRefusedBody);
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    if (starts_with(path, "/ipc/") || path == kHandoverPath) {
      if (req.get_header_value_count(std::string(kKeyHeader)) != 1 ||
          !secrets_equal(req.get_header_value(std::string(kKeyHeader)), secret)) {
        refuse(res, 403, kSessionRefusedBody);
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

  // Takes the token out of the unused ones; false when it is not one of them.
  bool use_launch_token(const std::string& token) const {
    std::lock_guard lock(launch_mutex);
    for (auto it = launch_tokens.begin(); it != launch_tokens.end(); ++it) {
      if (secrets_equal(token, *it)) {
        launch_tokens.erase(it);
        return true;
      }
    }
    return false;
  }

  std::string new_launch_url() const {
    std::string token = crypto::hex_encode(crypto::random_bytes(32));
    secrets::remember(token);
    {
      std::lock_guard lock(launch_mutex);
      launch_tokens.push_back(token);
      while (launch_tokens.size() > kMaxLaunchTokens) launch_tokens.pop_front();
    }
    return fmt::format("{}/launch?k={}", origin, token);
  }

  void handle_launch(const httplib::Request& req, httplib::Response& res) const {
    if (!use_launch_token(req.get_param_value("k"))) {
      if (wants_document(req)) {
        refuse_page(res, Refusal::LaunchUsed);
      } else {
        refuse(res, 403, "forbidden");
      }
      return;
    }
    if (launch_used) launch_used(fmt::format("{}/launch?k={}", origin, req.get_param_value("k")));
    res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name, secret));
    res.set_header("Cache-Control", "no-store");
    if (req.get_header_value("Sec-Fetch-Site") == "cross-site") {
      // The next navigation starts from this origin: same-origin, with the
      // cookie just set.
      res.status = 200;
      set_body(res,
               fmt::format("<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=/#k={}\">"
                           "<title>norva</title>\n",
                           secret),
               "text/html; charset=utf-8");
      return;
    }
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
        set_body(res, json_string(fmt::format("invalid JSON arguments for command {}", *name)), "application/json");
        return;
      }
    }
    if (auto plugin = answer_plugin_command(app, context.access, *name, payload)) {
      res.status = plugin->status;
      set_body(res, plugin->body, "application/json");
      return;
    }
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    std::stop_source dropped;
    if (!endpoint(
            *name, std::move(payload), [promise](CommandAnswer answer) { promise->set_value(std::move(answer)); },
            dropped.get_token())) {
      res.status = 404;
      set_body(res, json_string(fmt::format("unknown command: {}", *name)), "application/json");
      return;
    }
    // While the command runs, a client that closes the connection (it gave
    // the request up, or its window went) stops the command: nobody waits for
    // its answer any more.
    while (future.wait_for(kDropPoll) != std::future_status::ready) {
      if (!dropped.stop_requested() && GuardedServer::client_gone()) dropped.request_stop();
    }
    CommandAnswer outcome;
    try {
      outcome = future.get();
    } catch (const std::future_error&) {
      refuse(res, 503, "the application is shutting down");
      return;
    }
    switch (outcome.kind) {
      case CommandAnswer::Kind::Ok:
        res.status = 200;
        set_body(res, std::move(outcome.body), outcome.content_type);
        break;
      case CommandAnswer::Kind::Failed:
        res.status = 422;
        set_body(res, json_string(outcome.body), "application/json");
        break;
      case CommandAnswer::Kind::ArgumentError:
        res.status = 400;
        set_body(res, json_string(outcome.body), "application/json");
        break;
    }
  }

  // The stream leaves the request workers for a writer thread of its own;
  // its body runs until either side closes the connection.
  void handle_events(httplib::Response& res) const {
    auto subscriber = app.events().subscribe();
    EventHub* hub = &app.events();
    const bool detached = GuardedServer::detach_connection([hub, subscriber](DetachedConnection& out) {
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n";
      for (const auto& [name, value] : security_headers()) head += fmt::format("{}: {}\r\n", name, value);
      head += fmt::format("Content-Security-Policy: {}\r\n", kContentSecurityPolicy);
      head += "\r\n";
      bool open = out.write(head);
      auto quiet_since = std::chrono::steady_clock::now();
      while (open) {
        // Short waits, so a closed window or a stopping server is noticed soon.
        const auto next = subscriber->next(Deadline::in(kStreamPoll), out.stop_token());
        switch (next.status) {
          case EventHub::Subscriber::Status::Message:
            open = out.write(sse_frame(next.message));
            quiet_since = std::chrono::steady_clock::now();
            break;
          case EventHub::Subscriber::Status::Idle:
            if (!out.client_connected()) {
              open = false;
            } else if (std::chrono::steady_clock::now() - quiet_since >= kHeartbeat) {
              open = out.write(": heartbeat\n\n");
              quiet_since = std::chrono::steady_clock::now();
            }
            break;
          case EventHub::Subscriber::Status::Ended:
            open = false;
            break;
        }
      }
      hub->unsubscribe(subscriber);
    });
    if (!detached) {
      hub->unsubscribe(subscriber);
      refuse(res, 503, "the event stream is unavailable");
    }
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
    if (opened.status == AssetScope::Status::MultipleLinks) {
      refuse(res, 403, "file has more than one hard link");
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
      // A constructor of its own: clang before 16 cannot make_shared an
      // aggregate from parentheses.
      explicit OpenFile(int descriptor) : fd(descriptor) {}
      OpenFile(const OpenFile&) = delete;
      OpenFile& operator=(const OpenFile&) = delete;
      ~OpenFile() { ::close(fd); }
      int fd;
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

  // A later start of norva on the same data folder: a window on a fresh
  // launch address, or the address for it to print.
  void handle_handover(const httplib::Request& req, httplib::Response& res) const {
    res.set_header("Cache-Control", "no-store");
    const auto args = nlohmann::json::parse(req.body, nullptr, false);
    const bool want_window = args.is_object() && args.value("window", false);
    const std::string url = new_launch_url();
    bool opened = false;
    if (want_window) {
      OpenWindow open;
      {
        std::lock_guard lock(handover_mutex);
        open = open_window;
      }
      try {
        opened = open && open(url);
      } catch (const std::exception& e) {
        http_log()->warn("handover window failed error={}", e.what());
      }
    }
    http_log()->info("handed over to a later start window={}", opened);
    nlohmann::json reply{{"window_opened", opened}};
    // An address the window was opened on is not handed out a second time.
    reply["launch_url"] = opened ? "" : url;
    set_body(res, reply.dump(), "application/json");
  }

  void handle_file(const httplib::Request& req, httplib::Response& res) const {
    if (target_path(req) == "/favicon.ico") {
      res.set_header("Cache-Control", "no-cache");
      set_static_body(res, {reinterpret_cast<const std::uint8_t*>(favicon_ico().data()), favicon_ico().size()}, "image/x-icon");
      return;
    }
    auto found = lookup_embedded_file(context.embedded_files, target_path(req));
    if (!found) {
      refuse(res, 404, "not found");
      return;
    }
    // Built once into the program, in each encoding: the one the request
    // accepts goes out as stored. A name carrying its content's hash never
    // changes and is kept for good; any other file is revalidated.
    const FileRepresentation chosen = choose_representation(*found->file, req.get_header_value("Accept-Encoding"));
    res.set_header("ETag", chosen.etag);
    res.set_header("Vary", "Accept-Encoding");
    res.set_header("Cache-Control", found->file->immutable ? "private, max-age=31536000, immutable" : "no-cache");
    if (etag_matches(req.get_header_value("If-None-Match"), chosen.etag)) {
      res.status = 304;
      return;
    }
    if (!chosen.content_encoding.empty()) res.set_header("Content-Encoding", std::string(chosen.content_encoding));
    set_static_body(res, chosen.bytes, found->content_type);
  }
};

ShellServer::ShellServer(AppHandle app, CommandEndpoint endpoint, const ApplicationContext& context,
                         std::string session_key)
    : impl_(std::make_unique<Impl>(std::move(app), std::move(endpoint), context, std::move(session_key))) {}

ShellServer::~ShellServer() { stop(); }

void ShellServer::start(int preferred_port) {
  Impl& impl = *impl_;
  auto& server = impl.server;
  // SO_REUSEADDR alone: the port of the last run can be bound again while its
  // old connections linger, but never beside a process still listening on it
  // (SO_REUSEPORT, the library's default, would let two servers share it).
  // The listening socket is not inherited by the programs norva starts: a
  // child outliving norva would otherwise keep its port.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  server.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  server.set_payload_max_length(kMaxBodyBytes);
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
    if (path == kHandoverPath) return impl.handle_handover(req, res);
    refuse(res, 404, "not found");
  });
  impl.port = 0;
  if (preferred_port > 0 && preferred_port <= 65535 && server.bind_to_port("127.0.0.1", preferred_port)) {
    impl.port = preferred_port;
  } else {
    if (preferred_port > 0) http_log()->info("port of the last run is taken port={}", preferred_port);
    impl.port = server.bind_to_any_port("127.0.0.1");
  }
  if (impl.port <= 0) throw Error("cannot listen on 127.0.0.1");
  impl.host = fmt::format("127.0.0.1:{}", impl.port);
  impl.origin = fmt::format("http://127.0.0.1:{}", impl.port);
  impl.cookie_name = key_cookie_name(impl.port);
  impl.thread = std::thread([&server] { server.listen_after_bind(); });
  http_log()->info("serving port={}", impl.port);
}

void ShellServer::stop() {
  if (!impl_) return;
  impl_->app.events().close();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int ShellServer::port() const { return impl_->port; }

const std::string& ShellServer::session_key() const { return impl_->secret; }

std::string ShellServer::new_launch_url() { return impl_->new_launch_url(); }

void ShellServer::set_launch_used(LaunchUsed launch_used) { impl_->launch_used = std::move(launch_used); }

void ShellServer::set_handover(OpenWindow open_window) {
  std::lock_guard lock(impl_->handover_mutex);
  impl_->open_window = std::move(open_window);
}

}  // namespace norva::shell

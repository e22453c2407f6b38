#include "cdp/raw_cdp_client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/ssl.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "cdp/incoming_message.h"
#include "util/error.h"
#include "util/log.h"
#include "util/sync.h"

namespace norva::cdp {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

const std::shared_ptr<spdlog::logger>& transport_log() {
  static const auto logger = log::logger("norva_core::cdp::transport");
  return logger;
}

struct WsTarget {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path_and_query;
};

WsTarget parse_ws_url(const std::string& ws_url) {
  auto parsed = boost::urls::parse_uri(ws_url);
  if (!parsed) throw Error(fmt::format("invalid WebSocket URL: {}", ws_url));
  const auto& url = *parsed;
  WsTarget target;
  if (url.scheme() == "ws") {
    target.tls = false;
  } else if (url.scheme() == "wss") {
    target.tls = true;
  } else {
    throw Error(fmt::format("unsupported WebSocket URL scheme: {}", ws_url));
  }
  target.host = std::string(url.encoded_host());
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  if (target.host.empty()) throw Error(fmt::format("WebSocket URL has no host: {}", ws_url));
  target.port = url.has_port() ? std::string(url.port()) : (target.tls ? "443" : "80");
  target.path_and_query = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target.path_and_query += "?" + std::string(url.encoded_query());
  return target;
}

}  // namespace

// The reply slot one caller waits on.
struct ReplySlot {
  enum class State { Waiting, Received, Unreadable, Closed };
  std::mutex mutex;
  std::condition_variable_any cv;
  State state = State::Waiting;  // guarded by mutex
  IncomingMessage reply;         // guarded by mutex; set with Received
  std::string problem;           // guarded by mutex; set with Unreadable
};

// The socket and its I/O thread. All socket work happens on that thread; other
// threads only post to it.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void send(std::string frame) = 0;
  virtual void close() = 0;
};

// Frames of a few MiB are common (screenshots); the read buffer keeps that much
// and gives back anything larger once the frame is handled.
constexpr std::size_t kKeptReadBufferBytes = std::size_t{8} << 20;

// The record every copy of one client shares.
struct ClientShared final : RawCdpClient::DetachedSender {
  std::string ws_url;
  std::atomic<std::int64_t> next_id{1};
  std::atomic<bool> unhealthy{false};
  std::atomic<bool> closed{false};  // written under mutex; read without it for a quick answer

  std::mutex mutex;
  // Guarded by mutex: callers insert and erase, the I/O thread completes,
  // on_closed fails them all and sets closed, after which nothing is inserted.
  std::unordered_map<std::int64_t, std::shared_ptr<ReplySlot>> pending;
  std::string close_reason;  // guarded by mutex
  std::condition_variable_any closed_cv;  // notified when closed becomes true

  std::mutex handlers_mutex;
  std::map<std::string, RawCdpClient::EventHandler, std::less<>> handlers;  // guarded by handlers_mutex
  // (method, session id) -> handler; guarded by handlers_mutex
  std::map<std::pair<std::string, std::string>, RawCdpClient::EventHandler> session_handlers;

  // Last: destroyed first, so the I/O thread is joined before the table it
  // completes goes away.
  std::unique_ptr<Connection> connection;
  // The same object as `connection`, set before the I/O thread starts, for sends
  // made on that thread while `connection` may still be being assigned.
  Connection* io = nullptr;

  std::string next_frame(std::string_view method, nlohmann::json params, const std::optional<std::string>& session_id,
                         std::int64_t id) {
    nlohmann::json command = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (session_id) command["sessionId"] = *session_id;
    return command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  void send_detached(std::string_view method, nlohmann::json params,
                     const std::optional<std::string>& session_id) override {
    if (closed.load() || io == nullptr) return;
    io->send(next_frame(method, std::move(params), session_id, next_id.fetch_add(1)));
  }

  // Takes the waiter of reply `id` out of the table; null when nobody waits.
  std::shared_ptr<ReplySlot> take_waiter(std::int64_t id) {
    std::lock_guard lock(mutex);
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    auto slot = std::move(it->second);
    pending.erase(it);
    return slot;
  }

  // On the I/O thread.
  void on_frame(std::string_view frame) {
    IncomingFrame read = IncomingMessage::read(frame);
    if (!read.message) {
      std::shared_ptr<ReplySlot> slot = read.unreadable_id ? take_waiter(*read.unreadable_id) : nullptr;
      if (!slot) {
        transport_log()->warn("dropped unreadable frame url={} bytes={} problem={}", ws_url, frame.size(),
                              read.problem);
        return;
      }
      // The caller would otherwise wait out its deadline for a reply that came.
      transport_log()->warn("unreadable reply id={} bytes={} problem={}", *read.unreadable_id, frame.size(),
                            read.problem);
      {
        std::lock_guard lock(slot->mutex);
        slot->problem = std::move(read.problem);
        slot->state = ReplySlot::State::Unreadable;
      }
      slot->cv.notify_all();
      return;
    }
    IncomingMessage& message = *read.message;
    if (!message.is_reply()) {
      on_event(message);
      return;
    }
    std::shared_ptr<ReplySlot> slot = take_waiter(*message.id);
    if (!slot) {
      // A reply whose caller already gave up (deadline or stop), or of a detached
      // command: nobody wants it.
      transport_log()->debug("dropped reply without waiter id={}", *message.id);
      return;
    }
    {
      std::lock_guard lock(slot->mutex);
      slot->reply = std::move(message);
      slot->state = ReplySlot::State::Received;
    }
    slot->cv.notify_all();
  }

  void on_event(const IncomingMessage& event) {
    RawCdpClient::EventHandler handler;
    {
      std::lock_guard lock(handlers_mutex);
      if (event.session_id && !session_handlers.empty()) {
        const auto own = session_handlers.find({*event.method, *event.session_id});
        if (own != session_handlers.end()) handler = own->second;
      }
      if (!handler) {
        auto it = handlers.find(*event.method);
        if (it == handlers.end()) {
          transport_log()->trace("ignored event method={}", *event.method);
          return;
        }
        handler = it->second;
      }
    }
    try {
      handler(event, *this);
    } catch (const std::exception& e) {
      transport_log()->warn("event handler failed method={} error={}", *event.method, e.what());
    } catch (const Cancelled&) {
      // The I/O thread outlives its handlers, a stopped one too.
    }
  }

  // On the I/O thread, once.
  void on_closed(std::string reason) {
    std::unordered_map<std::int64_t, std::shared_ptr<ReplySlot>> failed;
    {
      std::lock_guard lock(mutex);
      closed = true;
      close_reason = reason;
      failed.swap(pending);
    }
    closed_cv.notify_all();
    transport_log()->info("websocket closed url={} reason={} pending={}", ws_url, reason, failed.size());
    for (auto& [id, slot] : failed) {
      {
        std::lock_guard lock(slot->mutex);
        slot->state = ReplySlot::State::Closed;
      }
      slot->cv.notify_all();
    }
  }
};

namespace {

template <bool kTls>
class WsConnection final : public Connection {
  // Plain sockets (not beast::tcp_stream) and asio's ssl::stream: the handshake's
  // deadline is enforced by running the io_context only until then, and the
  // lighter layers keep this file's compile time and memory reasonable.
  using Ws = std::conditional_t<kTls, websocket::stream<ssl::stream<tcp::socket>>, websocket::stream<tcp::socket>>;

 public:
  explicit WsConnection(ClientShared* owner) : owner_(owner), ws_(make_ws()) {}

  ~WsConnection() override {
    close();
    if (thread_.joinable()) thread_.join();
  }

  // Opens the socket on the calling thread; throws on failure.
  void handshake(const WsTarget& target, const Deadline& deadline, std::stop_token stop) {
    if constexpr (kTls) {
      ssl_context_.set_default_verify_paths();
      if (const char* ca = std::getenv("NORVA_CDP_CA_FILE"); ca != nullptr && *ca != '\0') {
        ssl_context_.load_verify_file(ca);
      }
    }
    ws_.read_message_max(kMaxFrameBytes);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(beast::http::field::user_agent, "norva"); }));

    auto& lowest = beast::get_lowest_layer(ws_);
    bool done = false;
    beast::error_code failure;
    std::string failed_step;
    auto fail = [&](beast::error_code ec, const char* step) {
      failure = ec;
      failed_step = step;
      done = true;
    };
    const std::string host_header = target.host.find(':') != std::string::npos
                                        ? fmt::format("[{}]:{}", target.host, target.port)
                                        : fmt::format("{}:{}", target.host, target.port);
    auto ws_handshake = [&] {
      ws_.async_handshake(host_header, target.path_and_query, [&](beast::error_code ec) {
        if (ec) return fail(ec, "websocket handshake");
        done = true;
      });
    };

    tcp::resolver resolver(ioc_);
    resolver.async_resolve(target.host, target.port, [&](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return fail(ec, "resolve");
      net::async_connect(lowest, results, [&](beast::error_code ec2, const tcp::endpoint&) {
        if (ec2) return fail(ec2, "connect");
        if constexpr (kTls) {
          auto& tls = ws_.next_layer();
          if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
            return fail(beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()),
                        "tls server name");
          }
          tls.set_verify_mode(ssl::verify_peer);
          tls.set_verify_callback(ssl::host_name_verification(target.host));
          tls.async_handshake(ssl::stream_base::client, [&](beast::error_code ec3) {
            if (ec3) return fail(ec3, "tls handshake");
            ws_handshake();
          });
        } else {
          ws_handshake();
        }
      });
    });

    {
      std::stop_callback on_stop(stop, [this] { ioc_.stop(); });
      if (deadline.is_never()) {
        ioc_.run();
      } else {
        ioc_.run_until(deadline.time_point());
      }
    }
    if (!done) {
      if (stop.stop_requested()) throw Cancelled("CDP websocket connect cancelled");
      throw Error("timed out");
    }
    if (failure) throw Error(fmt::format("{}: {}", failed_step, failure.message()));

    // Bounds the closing handshake; commands have their own deadlines and the
    // browser never goes quiet on purpose, so no idle pings.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(5), websocket::stream_base::none(), false});
    ws_.text(true);
    ioc_.restart();
  }

  void start() {
    thread_ = std::jthread([this] {
      read_next();
      ioc_.run();
    });
  }

  void send(std::string frame) override {
    net::post(ioc_, [this, frame = std::move(frame)]() mutable {
      if (finished_) return;
      queue_.push_back(std::move(frame));
      if (!writing_) write_next();
    });
  }

  void close() override {
    net::post(ioc_, [this] { finish("CDP websocket closed by client"); });
  }

 private:
  Ws make_ws() {
    if constexpr (kTls) {
      return Ws(ioc_, ssl_context_);
    } else {
      return Ws(ioc_);
    }
  }

  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return finish(fmt::format("CDP websocket closed: {}", ec.message()));
      const auto data = buffer_.cdata();
      owner_->on_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer_.consume(buffer_.size());
      if (buffer_.capacity() > kKeptReadBufferBytes) buffer_.shrink_to_fit();
      read_next();
    });
  }

  void write_next() {
    writing_ = true;
    ws_.async_write(net::buffer(queue_.front()), [this](beast::error_code ec, std::size_t) {
      writing_ = false;
      queue_.pop_front();  // the frame this write was given; finish() leaves it in place until now
      if (finished_) {
        queue_.clear();
        return;
      }
      if (ec) return finish(fmt::format("CDP websocket write failed: {}", ec.message()));
      if (!queue_.empty()) write_next();
    });
  }

  // Ends the connection once: the socket is closed (cancelling the read and any
  // write) and every waiting caller is failed.
  void finish(std::string reason) {
    if (finished_) return;
    finished_ = true;
    // A frame being written must outlive its write: the stream still points at
    // its bytes until the write's handler runs, which then drops it.
    if (writing_) {
      queue_.erase(std::next(queue_.begin()), queue_.end());
    } else {
      queue_.clear();
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    owner_->on_closed(std::move(reason));
  }

  ClientShared* owner_;
  net::io_context ioc_{1};
  ssl::context ssl_context_{ssl::context::tls_client};
  Ws ws_;
  // The rest is touched only on the I/O thread once it runs.
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool finished_ = false;
  std::jthread thread_;  // last: joined before the stream it drives goes away
};

}  // namespace

RawCdpClient RawCdpClient::connect(const std::string& ws_url, const Deadline& deadline, std::stop_token stop) {
  auto shared = std::make_shared<ClientShared>();
  shared->ws_url = ws_url;
  try {
    const WsTarget target = parse_ws_url(ws_url);
    std::unique_ptr<Connection> connection;
    if (target.tls) {
      auto tls = std::make_unique<WsConnection<true>>(shared.get());
      tls->handshake(target, deadline, stop);
      shared->io = tls.get();
      tls->start();
      connection = std::move(tls);
    } else {
      auto plain = std::make_unique<WsConnection<false>>(shared.get());
      plain->handshake(target, deadline, stop);
      shared->io = plain.get();
      plain->start();
      connection = std::move(plain);
    }
    shared->connection = std::move(connection);
  } catch (Cancelled&) {
    throw;
  } catch (Error& e) {
    e.add_context(fmt::format("CDP websocket connect failed ({})", ws_url));
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what()).add_context(fmt::format("CDP websocket connect failed ({})", ws_url));
  }
  transport_log()->info("websocket connected url={}", ws_url);
  return RawCdpClient(std::move(shared));
}

namespace {

constexpr std::chrono::milliseconds kDefaultCommandDeadline = std::chrono::seconds(30);
// Milliseconds; 0 when no test lowered the deadlines.
std::atomic<std::int64_t> lowered_command_deadline{0};

}  // namespace

std::chrono::milliseconds default_command_deadline() {
  const std::int64_t lowered = lowered_command_deadline.load(std::memory_order_relaxed);
  return lowered > 0 ? std::chrono::milliseconds(lowered) : kDefaultCommandDeadline;
}

CommandDeadlinesForTesting::CommandDeadlinesForTesting(std::chrono::milliseconds deadline) {
  lowered_command_deadline.store(std::max<std::int64_t>(deadline.count(), 1), std::memory_order_relaxed);
}

CommandDeadlinesForTesting::~CommandDeadlinesForTesting() {
  lowered_command_deadline.store(0, std::memory_order_relaxed);
}

nlohmann::json RawCdpClient::call(std::string_view method, nlohmann::json params, std::stop_token stop) const {
  return call_with_timeout(method, std::move(params), std::nullopt, default_command_deadline(), std::move(stop));
}

namespace {

// Page work a command leaves running in the tab after its caller gave up.
std::optional<std::string_view> stopping_command(std::string_view method) {
  if (method == "Runtime.evaluate" || method == "Runtime.callFunctionOn" || method == "Runtime.awaitPromise") {
    return "Runtime.terminateExecution";
  }
  if (method == "Page.navigate" || method == "Page.reload") return "Page.stopLoading";
  return std::nullopt;
}

enum class Outcome { Reply, Unreadable, Closed, TimedOut, Stopped };

struct Awaited {
  Outcome outcome = Outcome::Closed;
  IncomingMessage reply;
  std::string problem;
};

// Sends one command and waits for its reply; throws only "CDP session is closed".
Awaited send_and_wait(ClientShared& shared, std::string_view method, nlohmann::json params,
                      const std::optional<std::string>& session_id, const Deadline& deadline,
                      const std::stop_token& stop) {
  const std::int64_t id = shared.next_id.fetch_add(1);
  std::string frame = shared.next_frame(method, std::move(params), session_id, id);
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(shared.mutex);
    if (shared.closed) throw Error("CDP session is closed");
    shared.pending.emplace(id, slot);
  }
  shared.connection->send(std::move(frame));

  std::unique_lock lock(slot->mutex);
  const WaitStatus waited =
      wait_until(slot->cv, lock, deadline, stop, [&] { return slot->state != ReplySlot::State::Waiting; });
  Awaited out;
  if (waited != WaitStatus::Ready) {
    lock.unlock();
    {
      std::lock_guard table_lock(shared.mutex);
      shared.pending.erase(id);
    }
    out.outcome = waited == WaitStatus::Stopped ? Outcome::Stopped : Outcome::TimedOut;
    return out;
  }
  switch (slot->state) {
    case ReplySlot::State::Received:
      out.outcome = Outcome::Reply;
      out.reply = std::move(slot->reply);
      break;
    case ReplySlot::State::Unreadable:
      out.outcome = Outcome::Unreadable;
      out.problem = std::move(slot->problem);
      break;
    default:
      out.outcome = Outcome::Closed;
      break;
  }
  return out;
}

}  // namespace

nlohmann::json RawCdpClient::call_with_timeout(std::string_view method, nlohmann::json params,
                                               const std::optional<std::string>& session_id,
                                               std::chrono::milliseconds timeout, std::stop_token stop,
                                               MissedDeadline on_missed) const {
  if (!shared_) throw Error("CDP session is closed");
  ClientShared& shared = *shared_;
  if (shared.unhealthy.load()) {
    throw Error(fmt::format("CDP transport is unhealthy after a command timeout: {}", method));
  }
  const Deadline deadline = Deadline::in(timeout);
  // A budget spent before the command leaves says nothing about the browser.
  if (deadline.expired()) throw Error(fmt::format("CDP command timed out: {}", method));

  Awaited awaited = send_and_wait(shared, method, std::move(params), session_id, deadline, stop);
  switch (awaited.outcome) {
    case Outcome::Reply:
      break;
    case Outcome::Stopped:
      throw Cancelled(fmt::format("CDP command cancelled: {}", method));
    case Outcome::Closed:
      throw Error(fmt::format("CDP session closed while waiting for: {}", method));
    case Outcome::Unreadable:
      throw Error(fmt::format("CDP reply unreadable ({}): {}", method, awaited.problem));
    case Outcome::TimedOut: {
      transport_log()->warn("command timed out method={} url={}", method, shared.ws_url);
      if (on_missed == MissedDeadline::kFailOnly) throw Error(fmt::format("CDP command timed out: {}", method));
      // A slow page is not a dead browser: only a browser that does not answer
      // either condemns the connection every tab shares.
      Awaited probe;
      try {
        probe = send_and_wait(shared, "Browser.getVersion", nlohmann::json::object(), std::nullopt,
                              Deadline::in(kLivenessProbeDeadline), stop);
      } catch (const Error&) {
        probe.outcome = Outcome::Closed;  // the socket went meanwhile: that is reported on its own
      }
      if (probe.outcome == Outcome::TimedOut) {
        shared.unhealthy = true;
        transport_log()->warn("browser did not answer after a missed deadline method={} url={}", method,
                              shared.ws_url);
      } else if (probe.outcome == Outcome::Reply || probe.outcome == Outcome::Unreadable) {
        if (const auto stopper = stopping_command(method)) shared.send_detached(*stopper, nlohmann::json::object(),
                                                                                session_id);
      }
      throw Error(fmt::format("CDP command timed out: {}", method));
    }
  }
  IncomingMessage& reply = awaited.reply;
  if (reply.error) {
    throw Error(fmt::format("CDP command failed ({}): {} ({})", method, reply.error->message, reply.error->code));
  }
  if (reply.result) return std::move(*reply.result);
  return nlohmann::json::object();
}

void RawCdpClient::send_detached(std::string_view method, nlohmann::json params,
                                 const std::optional<std::string>& session_id) const {
  if (!shared_) return;
  shared_->send_detached(method, std::move(params), session_id);
}

void RawCdpClient::set_event_handler(const std::string& method, EventHandler handler) const {
  if (!shared_) return;
  std::lock_guard lock(shared_->handlers_mutex);
  shared_->handlers[method] = std::move(handler);
}

void RawCdpClient::set_session_event_handler(const std::string& method, const std::string& session_id,
                                             EventHandler handler) const {
  if (!shared_) return;
  std::lock_guard lock(shared_->handlers_mutex);
  if (handler) {
    shared_->session_handlers[{method, session_id}] = std::move(handler);
  } else {
    shared_->session_handlers.erase({method, session_id});
  }
}

bool RawCdpClient::is_unhealthy() const { return shared_ && shared_->unhealthy.load(); }

bool RawCdpClient::is_closed() const { return !shared_ || shared_->closed.load(); }

std::string RawCdpClient::close_reason() const {
  if (!shared_) return {};
  std::lock_guard lock(shared_->mutex);
  return shared_->close_reason;
}

void RawCdpClient::close() const {
  if (!shared_) return;
  shared_->connection->close();
  std::unique_lock lock(shared_->mutex);
  wait_until(shared_->closed_cv, lock, Deadline::in(std::chrono::seconds(5)), {},
             [&] { return shared_->closed.load(); });
}

const std::string& RawCdpClient::ws_url() const {
  static const std::string kNone;
  return shared_ ? shared_->ws_url : kNone;
}

}  // namespace norva::cdp

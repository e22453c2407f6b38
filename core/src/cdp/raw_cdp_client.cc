#include "cdp/raw_cdp_client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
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
  enum class State { Waiting, Received, Closed };
  std::mutex mutex;
  std::condition_variable_any cv;
  State state = State::Waiting;  // guarded by mutex
  IncomingMessage reply;         // guarded by mutex; set with Received
};

// The socket and its I/O thread. All socket work happens on that thread; other
// threads only post to it.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void send(std::string frame) = 0;
  virtual void close() = 0;
};

// The record every copy of one client shares.
struct ClientShared {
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

  // Last: destroyed first, so the I/O thread is joined before the table it
  // completes goes away.
  std::unique_ptr<Connection> connection;

  // On the I/O thread.
  void on_frame(std::string_view frame) {
    auto message = IncomingMessage::parse(frame);
    if (!message) {
      transport_log()->warn("dropped malformed frame url={} bytes={}", ws_url, frame.size());
      return;
    }
    if (!message->is_reply()) {
      transport_log()->trace("ignored event method={}", *message->method);
      return;
    }
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(*message->id);
      if (it == pending.end()) {
        // A reply whose caller already gave up (deadline or stop): nobody wants it.
        transport_log()->debug("dropped reply without waiter id={}", *message->id);
        return;
      }
      slot = std::move(it->second);
      pending.erase(it);
    }
    {
      std::lock_guard lock(slot->mutex);
      slot->reply = std::move(*message);
      slot->state = ReplySlot::State::Received;
    }
    slot->cv.notify_all();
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
      tls->start();
      connection = std::move(tls);
    } else {
      auto plain = std::make_unique<WsConnection<false>>(shared.get());
      plain->handshake(target, deadline, stop);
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

nlohmann::json RawCdpClient::call(std::string_view method, nlohmann::json params, std::stop_token stop) const {
  return call_with_timeout(method, std::move(params), std::nullopt,
                           std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultCommandDeadline),
                           std::move(stop));
}

nlohmann::json RawCdpClient::call_with_timeout(std::string_view method, nlohmann::json params,
                                               const std::optional<std::string>& session_id,
                                               std::chrono::milliseconds timeout, std::stop_token stop) const {
  if (!shared_) throw Error("CDP session is closed");
  ClientShared& shared = *shared_;
  if (shared.unhealthy.load()) {
    throw Error(fmt::format("CDP transport is unhealthy after a command timeout: {}", method));
  }
  const Deadline deadline = Deadline::in(timeout);
  const std::int64_t id = shared.next_id.fetch_add(1);

  nlohmann::json command = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (session_id) command["sessionId"] = *session_id;
  std::string frame = command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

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
  if (waited != WaitStatus::Ready) {
    lock.unlock();
    {
      std::lock_guard table_lock(shared.mutex);
      shared.pending.erase(id);
    }
    if (waited == WaitStatus::Stopped) throw Cancelled(fmt::format("CDP command cancelled: {}", method));
    shared.unhealthy = true;
    transport_log()->warn("command timed out method={} id={} url={}", method, id, shared.ws_url);
    throw Error(fmt::format("CDP command timed out: {}", method));
  }
  if (slot->state == ReplySlot::State::Closed) {
    throw Error(fmt::format("CDP session closed while waiting for: {}", method));
  }
  IncomingMessage& reply = slot->reply;
  if (reply.error) {
    throw Error(fmt::format("CDP command failed ({}): {} ({})", method, reply.error->message, reply.error->code));
  }
  if (reply.result) return std::move(*reply.result);
  return nlohmann::json::object();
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

#include "testing/fake_cdp_server.h"

#include <deque>
#include <fstream>
#include <list>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace norva::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// One accepted connection; lives on the server's I/O thread.
class Session {
 public:
  virtual ~Session() = default;
  virtual void start() = 0;
  virtual void shut() = 0;
};

template <bool kTls>
class SessionImpl final : public Session {
  using Ws = std::conditional_t<kTls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                websocket::stream<beast::tcp_stream>>;

 public:
  SessionImpl(tcp::socket socket, ssl::context* tls, FakeCdpServer* owner,
              std::function<FakeCdpServer::Action(const std::string&)> handle)
      : ws_(make(std::move(socket), tls)), handle_(std::move(handle)) {
    (void)owner;
  }

  void start() override {
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [this](beast::error_code ec) {
        if (!ec) accept();
      });
    } else {
      accept();
    }
  }

  void shut() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  static Ws make(tcp::socket socket, ssl::context* tls) {
    if constexpr (kTls) {
      return Ws(std::move(socket), *tls);
    } else {
      return Ws(std::move(socket));
    }
  }

  void accept() {
    ws_.async_accept([this](beast::error_code ec) {
      if (!ec) read();
    });
  }

  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      const std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      FakeCdpServer::Action action = handle_(text);
      for (auto& frame : action.frames) out_.push_back(std::move(frame));
      close_after_ = close_after_ || action.close_after;
      if (!writing_) write();
      read();
    });
  }

  void write() {
    if (out_.empty()) {
      if (close_after_) shut();
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(out_.front()), [this](beast::error_code ec, std::size_t) {
      writing_ = false;
      if (ec) return;
      out_.pop_front();
      write();
    });
  }

  Ws ws_;
  std::function<FakeCdpServer::Action(const std::string&)> handle_;
  beast::flat_buffer buffer_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool close_after_ = false;
};

}  // namespace

struct FakeCdpServerIo {
  net::io_context ioc{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::list<std::unique_ptr<Session>> sessions;  // touched on the I/O thread only
  std::jthread thread;

  ~FakeCdpServerIo() {
    net::post(ioc, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
      for (auto& session : sessions) session->shut();
    });
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
};

FakeCdpServer::FakeCdpServer(Tls tls) : tls_(tls), io_(std::make_unique<FakeCdpServerIo>()) {
  if (tls == Tls::Yes) {
    const SelfSignedCertificate cert = make_self_signed_certificate({"localhost"}, {"127.0.0.1"});
    certificate_file_ = dir_.path() / "cert.pem";
    std::ofstream(certificate_file_) << cert.certificate_pem;
    io_->tls.use_certificate_chain(net::buffer(cert.certificate_pem));
    io_->tls.use_private_key(net::buffer(cert.private_key_pem), ssl::context::pem);
  }
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  io_->acceptor.open(endpoint.protocol());
  io_->acceptor.bind(endpoint);
  io_->acceptor.listen();
  port_ = io_->acceptor.local_endpoint().port();

  auto handle = [this](const std::string& text) -> Action {
    nlohmann::json command = nlohmann::json::parse(text, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      received_.push_back(command);
    }
    return script_for(command);
  };
  auto accept_next = std::make_shared<std::function<void()>>();
  *accept_next = [this, handle, accept_next_weak = std::weak_ptr<std::function<void()>>(accept_next)] {
    io_->acceptor.async_accept([this, handle, accept_next_weak](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::unique_ptr<Session> session;
      if (tls_ == Tls::Yes) {
        session = std::make_unique<SessionImpl<true>>(std::move(socket), &io_->tls, this, handle);
      } else {
        session = std::make_unique<SessionImpl<false>>(std::move(socket), nullptr, this, handle);
      }
      session->start();
      io_->sessions.push_back(std::move(session));
      if (auto next = accept_next_weak.lock()) (*next)();
    });
  };
  io_->thread = std::jthread([this, accept_next] {
    (*accept_next)();
    io_->ioc.run();
  });
}

FakeCdpServer::~FakeCdpServer() { io_.reset(); }

void FakeCdpServer::on(const std::string& method, Script script) {
  std::lock_guard lock(mutex_);
  scripts_[method] = std::move(script);
}

std::string FakeCdpServer::ws_url() const {
  return fmt::format("{}://127.0.0.1:{}/devtools/browser/fake", tls_ == Tls::Yes ? "wss" : "ws", port_);
}

std::vector<nlohmann::json> FakeCdpServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::string FakeCdpServer::reply(const nlohmann::json& command, const nlohmann::json& result) {
  return nlohmann::json{{"id", command.value("id", 0)}, {"result", result}}.dump();
}

FakeCdpServer::Action FakeCdpServer::script_for(const nlohmann::json& command) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    if (command.is_object()) {
      if (auto it = scripts_.find(command.value("method", "")); it != scripts_.end()) script = it->second;
    }
  }
  if (script) return script(command);
  return Action{{reply(command, nlohmann::json::object())}, false};
}

}  // namespace norva::testing

#include "testing/fake_cdp_server.h"

#include <fstream>
#include <list>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "testing/loopback_server.h"

namespace norva::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Blocking sockets, one thread per connection: a test peer needs no more, and
// synchronous Beast costs far less to compile than its asynchronous operations.
struct FakeCdpServerIo {
  net::io_context ioc{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::mutex mutex;
  std::vector<int> open_fds;                // guarded by mutex: sockets to shut down on stop
  bool stopping = false;                    // guarded by mutex
  std::list<std::jthread> sessions;         // guarded by mutex
  std::jthread accept_thread;

  ~FakeCdpServerIo() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    if (accept_thread.joinable()) accept_thread.join();
    std::list<std::jthread> running;
    {
      std::lock_guard lock(mutex);
      running.swap(sessions);
    }
    running.clear();  // joins
  }
};

namespace {

template <class Ws>
void serve(Ws& ws, const std::function<FakeCdpServer::Action(const std::string&)>& handle) {
  ws.accept();
  ws.text(true);
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    FakeCdpServer::Action action = handle(beast::buffers_to_string(buffer.data()));
    for (const auto& frame : action.frames) ws.write(net::buffer(frame));
    if (action.close_after) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
  }
}

// Takes a session's socket off the stop list before the socket is closed, so a
// stop never shuts down a descriptor number that was reused meanwhile.
struct ForgetFd {
  FakeCdpServerIo* io;
  int fd;
  ~ForgetFd() {
    std::lock_guard lock(io->mutex);
    std::erase(io->open_fds, fd);
  }
};

}  // namespace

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
  answer_without_delay(io_->acceptor.native_handle());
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
  FakeCdpServerIo* io = io_.get();
  io_->accept_thread = std::jthread([this, io, handle] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io->ioc);
      io->acceptor.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(io->mutex);
      if (io->stopping) return;
      const int fd = socket.native_handle();
      io->open_fds.push_back(fd);
      io->sessions.emplace_back([this, io, fd, handle, socket = std::move(socket)]() mutable {
        try {
          if (tls_ == Tls::Yes) {
            websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), io->tls);
            const ForgetFd forget{io, fd};  // destroyed before ws closes the socket
            ws.next_layer().handshake(ssl::stream_base::server);
            serve(ws, handle);
          } else {
            websocket::stream<tcp::socket> ws(std::move(socket));
            const ForgetFd forget{io, fd};
            serve(ws, handle);
          }
        } catch (const std::exception&) {
          // The peer went away or the test is over.
        }
      });
    }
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

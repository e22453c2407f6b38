// The loopback server's connection layer: the input's bytes arrive on one
// connection of a GuardedServer (whose pool counts what it is handed), then
// the client ends its side, and reads until the server closes.
//
// Invariants: a head the guard hands to a worker parses without one read
// past it (reads_past_head() stays 0); every connection is answered or
// closed, and closed once: the client sees the end well before any time-out
// of the server could cause it, and the server's count of open connections
// goes back to zero; whatever comes back starts as an HTTP/1.1 reply; a
// connection whose bytes hold no complete head reaches no worker.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>
#include <spdlog/spdlog.h>

#include "fuzz_support.h"
#include "shell/connection_guard.h"

namespace {

using namespace std::chrono_literals;

// Far beyond the waits below: an end the client sees comes from the guard's
// judgement or the client's own end, never from a time-out.
constexpr auto kServerTimeout = 300s;
constexpr auto kClientWait = 60s;

std::atomic<int> g_enqueued{0};

class CountingQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    g_enqueued.fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_{4};
};

struct Harness {
  norva::shell::GuardedServer server{norva::shell::ConnectionLimits{.header_timeout = kServerTimeout,
                                                                    .keep_alive = kServerTimeout}};
  std::thread thread;
  int port = 0;
};

Harness& harness() {
  static Harness* instance = [] {
    auto* h = new Harness;
    h->server.set_read_timeout(kServerTimeout);
    h->server.set_write_timeout(kServerTimeout);
    h->server.new_task_queue = [] { return new CountingQueue; };
    const auto reply = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("ok " + std::to_string(req.body.size()), "text/plain");
    };
    h->server.Get(".*", reply);
    h->server.Post(".*", reply);
    h->server.Put(".*", reply);
    h->server.Delete(".*", reply);
    h->server.Options(".*", reply);
    h->server.Patch(".*", reply);
    h->port = h->server.bind_to_any_port("127.0.0.1");
    if (h->port <= 0) norva::fuzz::fail(__FILE__, __LINE__, "cannot listen");
    h->thread = std::thread([h] { h->server.listen_after_bind(); });
    return h;
  }();
  return *instance;
}

// Sends everything, ends the sending side, reads until the server closes.
// False when it did not close within the wait.
bool exchange(int port, std::string_view bytes, std::string& received) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    norva::fuzz::fail(__FILE__, __LINE__, "cannot connect");
  }
  const auto end = std::chrono::steady_clock::now() + kClientWait;
  bool closed = false;
  std::size_t sent = 0;
  if (bytes.empty()) ::shutdown(fd, SHUT_WR);
  while (!closed && std::chrono::steady_clock::now() < end) {
    // Sending and reading in turn: a refused head is answered while the rest
    // is still on its way, and the server may stop reading.
    short events = POLLIN;
    if (sent < bytes.size()) events |= POLLOUT;
    pollfd entry{fd, events, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    if ((entry.revents & POLLOUT) != 0 && sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = bytes.size();  // the server has closed
      if (sent == bytes.size()) ::shutdown(fd, SHUT_WR);
    }
    if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed = true;
    }
  }
  ::close(fd);
  return closed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  (void)harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  const std::string_view bytes = norva::fuzz::as_text(data, size);
  const int enqueued_before = g_enqueued.load();
  std::string received;
  NORVA_FUZZ_CHECK(exchange(h.port, bytes, received), "the connection was neither answered nor closed");
  NORVA_FUZZ_CHECK(h.server.reads_past_head() == 0, "a dispatched head was read past");
  NORVA_FUZZ_CHECK(received.empty() || received.starts_with("HTTP/1.1 "), received.substr(0, 200));
  if (bytes.find("\r\n\r\n") == std::string_view::npos) {
    NORVA_FUZZ_CHECK(g_enqueued.load() == enqueued_before, "an incomplete head reached a worker");
  }
  // The server has forgotten the connection: closed once, nothing left open.
  const auto end = std::chrono::steady_clock::now() + kClientWait;
  while (h.server.open_connections() != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  NORVA_FUZZ_CHECK(h.server.open_connections() == 0, "a connection stayed open");
  return 0;
}

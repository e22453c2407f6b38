#include "shell/connection_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace norva::shell {
namespace {

using namespace std::chrono_literals;

// The pool of a server that counts what it is handed.
class CountingQueue final : public httplib::TaskQueue {
 public:
  explicit CountingQueue(std::atomic<int>& enqueued) : enqueued_(enqueued) {}
  void enqueue(std::function<void()> fn) override {
    enqueued_.fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  std::atomic<int>& enqueued_;
  httplib::ThreadPool pool_{4};
};

// Sends its bytes, then reads until the server closes the connection.
std::string exchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 1000) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return received;
}

class ConnectionGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Time-outs far beyond the test's own waits: every answer below comes
    // from the guard's judgement, not from a connection timing out.
    server_.set_read_timeout(120, 0);
    server_.new_task_queue = [this] { return new CountingQueue(enqueued_); };
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int> enqueued_{0};
  GuardedServer server_{ConnectionLimits{.header_timeout = 120s, .keep_alive = 120s}};
  std::thread thread_;
  int port_ = 0;
};

// Heads the library would not end where the guard could are answered by the
// guard and never reach a worker; a sound head still does, pipelined after
// a sound one too.
TEST_F(ConnectionGuardTest, HeadsTheLibraryWouldWaitOnAreAnsweredWithoutAWorker) {
  const std::string big_headers = [] {
    std::string lines;
    for (int i = 0; i < 20; ++i) lines += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    return lines;
  }();
  const struct {
    const char* name;
    std::string bytes;
    const char* status_line;
  } cases[] = {
      {"bare LF blank line", "GET / HTTP/1.1\r\nHost: h\n\n", "HTTP/1.1 400 "},
      {"LF only", "GET / HTTP/1.1\nHost: h\n\n", "HTTP/1.1 400 "},
      {"bare LF inside a CRLF head", "GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", "HTTP/1.1 400 "},
      {"20 KB target", "GET /" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 414 "},
      {"target still arriving past 8 KiB", "GET /" + std::string(9 * 1024, 'a'), "HTTP/1.1 414 "},
      {"one 9 KiB header line", "GET / HTTP/1.1\r\nX-Big: " + std::string(9 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"20 KB of header lines", "GET / HTTP/1.1\r\n" + big_headers + "\r\n", "HTTP/1.1 431 "},
      {"sound head, then a bare LF one",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\n\n", "HTTP/1.1 200 "},
  };
  int sound_heads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = exchange(port_, c.bytes);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
    if (std::string_view(c.status_line) == "HTTP/1.1 200 ") {
      ++sound_heads;
      // The second head of the connection is refused after the first reply.
      EXPECT_NE(reply.find("HTTP/1.1 400 "), std::string::npos) << reply;
    }
    EXPECT_EQ(enqueued_.load(), sound_heads);
  }
  EXPECT_EQ(server_.reads_past_head(), 0u);
}

}  // namespace
}  // namespace norva::shell

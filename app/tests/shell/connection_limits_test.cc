#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "../artifact_tool/package_fixtures.h"
#include "commands/dispatcher.h"
#include "shell/app_context.h"
#include "shell/embedded_files.h"
#include "shell/http_server.h"
#include "testing/test_env.h"

namespace norva::shell {
namespace {

using namespace std::chrono_literals;

// A plain loopback TCP connection that sends exactly what it is told.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `wanted` shows up in what arrived, the peer closes or the
  // deadline passes; everything read is kept.
  bool read_until(std::string_view wanted, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (received_.find(wanted) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  // True when the server closed the connection within the timeout.
  bool closed_by_server(std::chrono::milliseconds timeout) const {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN;
      // A reply before the close (a refusal): keep reading.
      if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
    }
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  ConnectionLimitsTest() : ConnectionLimitsTest(std::vector<tasks::AgentTaskSnapshot>{}) {}
  // A server over a registry of these tasks.
  explicit ConnectionLimitsTest(std::vector<tasks::AgentTaskSnapshot> tasks)
      : app_{AppState{runtime::NorvaRuntime::create(), tasks::AgentTaskRegistry::from_tasks(std::move(tasks)),
                      shell::GoogleAuthState::empty(), shell::FeishuState::idle(),
                      telemetry::DesktopTelemetry::disabled()}} {}

  void SetUp() override {
    server_ = std::make_unique<ShellServer>(app_, commands::command_endpoint(dispatcher_), context_);
    server_->start();
    port_ = server_->port();
    httplib::Client client("127.0.0.1", port_);
    const std::string launch = server_->new_launch_url();
    auto res = client.Get(launch.substr(launch.find("/launch")).c_str(), httplib::Headers{{"Sec-Fetch-Site", "none"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302);
    const std::string set_cookie = res->get_header_value("Set-Cookie");
    cookie_ = set_cookie.substr(0, set_cookie.find(';'));
    const std::string location = res->get_header_value("Location");
    key_ = location.substr(location.find("#k=") + 3);
  }
  void TearDown() override { server_.reset(); }

  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string session_headers() const {
    return fmt::format("Host: {}\r\nCookie: {}\r\nX-Norva-Key: {}\r\nOrigin: http://{}\r\nSec-Fetch-Site: same-origin\r\n",
                       host(), cookie_, key_, host());
  }
  // A command over a fresh connection, with a generous read timeout.
  httplib::Result command(const std::string& name, const std::string& body = "{}") const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(30s);
    client.set_read_timeout(30s);
    return client.Post(("/ipc/" + name).c_str(),
                       httplib::Headers{{"Host", host()},
                                        {"Cookie", cookie_},
                                        {"X-Norva-Key", key_},
                                        {"Origin", "http://" + host()},
                                        {"Sec-Fetch-Site", "same-origin"}},
                       body, "application/json");
  }

  AppHandle app_;
  std::shared_ptr<const commands::Dispatcher> dispatcher_ =
      std::make_shared<const commands::Dispatcher>(app_, commands::CommandTable::application());
  ApplicationContext context_ = build_context_on_own_thread([] { return generated_context(embedded_front_end()); });
  std::unique_ptr<ShellServer> server_;
  int port_ = 0;
  std::string cookie_;
  std::string key_;
};

TEST_F(ConnectionLimitsTest, IdleSlowAndRefusedClientsLeaveCommandsAndEventsWorking) {
  // The window's event stream, open from the start.
  RawConnection events(port_);
  ASSERT_TRUE(events.connected());
  ASSERT_TRUE(events.send("GET /ipc/events HTTP/1.1\r\n" + session_headers() + "\r\n"));
  ASSERT_TRUE(events.read_until("\r\n\r\n", 30s));
  EXPECT_EQ(events.received().rfind("HTTP/1.1 200", 0), 0u) << events.received();

  // 200 connections that send nothing.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConnection>(port_));
  // 20 that send their head a byte at a time and never finish it.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 20; ++i) slow.push_back(std::make_unique<RawConnection>(port_));
  std::jthread trickle([&slow](std::stop_token stop) {
    const std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(4000, 'a');
    for (std::size_t at = 0; at < head.size() && !stop.stop_requested(); ++at) {
      for (const auto& connection : slow) connection->send(head.substr(at, 1));
      std::this_thread::sleep_for(200ms);
    }
  });
  // 100 more than there are workers: whole requests without the session,
  // whose bodies never come.
  std::vector<std::unique_ptr<RawConnection>> refused;
  for (int i = 0; i < 100; ++i) {
    refused.push_back(std::make_unique<RawConnection>(port_));
    refused.back()->send(fmt::format(
        "POST /ipc/agent_task_list HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n",
        host()));
  }

  // Commands still answer, one after another.
  for (int i = 0; i < 3; ++i) {
    const auto reply = command("agent_task_list");
    ASSERT_TRUE(reply) << httplib::to_string(reply.error());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "[]");
  }
  // The event stream delivers.
  app_.emit("probe:one", nlohmann::json("first"));
  EXPECT_TRUE(events.read_until("event: probe:one\ndata: \"first\"\n\n", 30s)) << events.received();

  // Refused requests were closed without waiting for their bodies.
  for (const auto& connection : refused) EXPECT_TRUE(connection->closed_by_server(30s));
  // Slow heads are cut off at the header timeout.
  for (const auto& connection : slow) EXPECT_TRUE(connection->closed_by_server(30s));
  trickle.request_stop();

  // And the stream is still the same one, still delivering.
  app_.emit("probe:two", nlohmann::json("second"));
  EXPECT_TRUE(events.read_until("event: probe:two\ndata: \"second\"\n\n", 30s)) << events.received();
  EXPECT_EQ(command("agent_task_list")->status, 200);
}

TEST_F(ConnectionLimitsTest, EveryReplyCarriesTheSecurityHeaders) {
  RawConnection events(port_);
  ASSERT_TRUE(events.send("GET /ipc/events HTTP/1.1\r\n" + session_headers() + "\r\n"));
  ASSERT_TRUE(events.read_until("\r\n\r\n", 30s));
  for (const std::string header : {"X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer",
                                   "Content-Type: text/event-stream",
                                   "Content-Security-Policy: default-src 'self'; script-src 'self';"}) {
    EXPECT_NE(events.received().find(header), std::string::npos) << header;
  }

  // The page itself, and a refusal.
  httplib::Client client("127.0.0.1", port_);
  const std::string wrong = fmt::format("norva_key_{}=wrong", port_);
  for (const auto& [cookie, status] : {std::pair{cookie_, 200}, std::pair{wrong, 403}}) {
    const auto page = client.Get("/", httplib::Headers{{"Host", host()}, {"Cookie", cookie}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, status);
    const std::string policy = page->get_header_value("Content-Security-Policy");
    for (const std::string directive : {"default-src 'self'", "script-src 'self'", "object-src blob:",
                                        "base-uri 'none'", "frame-ancestors 'none'"}) {
      EXPECT_NE(policy.find(directive), std::string::npos) << directive;
    }
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  }
}

// A task whose outputs hold a workbook that takes long to read.
class PreviewRouteTest : public ConnectionLimitsTest {
 protected:
  PreviewRouteTest() : ConnectionLimitsTest({slow_task()}) {}

  static std::filesystem::path run_dir() {
    static const testing::TempDir dir;
    return std::filesystem::canonical(dir.path()) / "run";
  }
  static std::filesystem::path workbook() { return run_dir() / "outputs/slow.xlsx"; }
  static tasks::AgentTaskSnapshot slow_task() {
    if (!std::filesystem::exists(workbook())) {
      artifact_tool::testing_packages::write_zip(workbook(), artifact_tool::testing_packages::slow_workbook_entries(40),
                                                 false, 1);
    }
    tasks::AgentTaskSnapshot task;
    task.task_id = "slow";
    task.run_dir = run_dir().string();
    return task;
  }
  // Whether this process holds the workbook open: the preview does while it
  // reads it.
  static bool workbook_open(const std::filesystem::path& path = workbook()) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error) == path) return true;
    }
    return false;
  }
  static bool wait_until(const std::function<bool()>& reached, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!reached()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

// The window's request for a preview closed (it was given up, or the window
// went) ends the reading of the file within a second.
TEST_F(PreviewRouteTest, ADroppedPreviewRequestStopsItsReading) {
  const std::string body = nlohmann::json{{"taskId", "slow"}, {"path", workbook().string()}}.dump();
  {
    RawConnection request(port_);
    ASSERT_TRUE(request.connected());
    ASSERT_TRUE(request.send(fmt::format("POST /ipc/agent_task_artifact_preview HTTP/1.1\r\n{}Content-Type: "
                                         "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                         session_headers(), body.size(), body)));
    ASSERT_TRUE(wait_until([] { return workbook_open(); }, 30s)) << "the preview never began";
    // Well into the reading, which goes on for seconds.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(workbook_open()) << "the preview ended before the request was dropped";
  }
  const auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([] { return !workbook_open(); }, 30s));
  const auto took = std::chrono::steady_clock::now() - dropped;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The server answers as before.
  const auto reply = command("agent_task_list");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// Two windows previewing one file (two clients, two connections) both get
// the preview: the later request shares the reading the first began.
TEST_F(PreviewRouteTest, TwoClientsPreviewingOneFileBothGetIt) {
  // A reading of a second or two: long enough to join, short enough to wait for.
  const auto shared = run_dir() / "outputs/shared.xlsx";
  artifact_tool::testing_packages::write_zip(shared, artifact_tool::testing_packages::slow_workbook_entries(4), false, 1);
  const std::string body = nlohmann::json{{"taskId", "slow"}, {"path", shared.string()}}.dump();
  auto first = std::async(std::launch::async, [&] { return command("agent_task_artifact_preview", body); });
  ASSERT_TRUE(wait_until([&] { return workbook_open(shared); }, 30s)) << "the preview never began";
  auto second = std::async(std::launch::async, [&] { return command("agent_task_artifact_preview", body); });
  const auto one = first.get();
  const auto other = second.get();
  ASSERT_TRUE(one && other);
  EXPECT_EQ(one->status, 200) << one->body;
  EXPECT_EQ(other->status, 200) << other->body;
  EXPECT_EQ(one->body, other->body);
}

}  // namespace
}  // namespace norva::shell

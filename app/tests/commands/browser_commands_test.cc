#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "testing/fixture_server.h"
#include "testing/norva_app.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::commands {
namespace {

using nlohmann::json;

TEST(BrowserCommandsTest, StatusDisconnectAndRefreshLeaveADisconnectedBrowserAlone) {
  testing::NorvaApp app;
  const auto status = app.invoke("cdp_status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json()["state"], "disconnected");
  EXPECT_EQ(app.invoke("cdp_disconnect").body, "null");
  EXPECT_EQ(app.invoke("cdp_refresh").body, "null");
  EXPECT_EQ(app.invoke("cdp_status").json()["state"], "disconnected");
}

TEST(BrowserCommandsTest, ConnectWithAnUnreadableConfigurationStillAsksAndNamesTheSourceUnknown) {
  testing::TempDir home;
  fs::write_file_atomic(home.path() / ".norva" / "config.json", "{ not json");
  // A dead loopback endpoint: the attempt fails without finding any other browser.
  testing::NorvaApp app(testing::NorvaApp::Options{
      .env = {{"NORVA_TELEMETRY", "on"}, {"NORVA_CDP_URL", "http://127.0.0.1:9"}}, .home = home.path()});
  EXPECT_EQ(app.invoke("cdp_connect").body, "null");

  const auto events_file = home.path() / ".norva" / "app" / "telemetry" / "events.jsonl";
  std::string events;
  for (int i = 0; i < 100 && events.find("norva_browser_connect") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    events = fs::read_file_if_exists(events_file).value_or("");
  }
  ASSERT_NE(events.find("norva_browser_connect"), std::string::npos) << events;
  const auto line_start = events.rfind('\n', events.find("norva_browser_connect"));
  const auto line_end = events.find('\n', events.find("norva_browser_connect"));
  const json event = json::parse(events.substr(line_start == std::string::npos ? 0 : line_start + 1,
                                               line_end - (line_start == std::string::npos ? 0 : line_start + 1)));
  EXPECT_EQ(event["properties"]["browser_profile"], "unknown") << event;
  EXPECT_EQ(event["properties"]["outcome"], "requested") << event;
}

// Two requests at once start one attempt: the second finds the first running
// and is ignored.
TEST(BrowserCommandsTest, TwoConnectRequestsAtOnceStartOneAttempt) {
  testing::FixtureServer endpoint;
  std::mutex mutex;
  std::condition_variable changed;
  int asked = 0;
  bool answer = false;
  endpoint.route("GET", "/json/version", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    ++asked;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return answer; });
    response.status = 404;
  });
  testing::NorvaApp app(testing::NorvaApp::Options{.env = {{"NORVA_CDP_URL", endpoint.url("")}}});

  auto first = std::async(std::launch::async, [&] { return app.invoke("cdp_connect"); });
  auto second = std::async(std::launch::async, [&] { return app.invoke("cdp_connect"); });
  EXPECT_EQ(first.get().body, "null");
  EXPECT_EQ(second.get().body, "null");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return asked >= 1; }));
  }
  EXPECT_EQ(app.invoke("cdp_status").json()["attempt"], 1);
  {
    std::lock_guard lock(mutex);
    answer = true;
  }
  changed.notify_all();

  json status;
  for (int i = 0; i < 600; ++i) {
    status = app.invoke("cdp_status").json();
    if (status["state"] == "disconnected") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status["state"], "disconnected") << status;
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked, 1);
}

// A loopback port that accepts TCP connections (the kernel completes the
// handshake from the listen backlog).
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A configured endpoint that does not answer yet waits like one found
// nowhere; only a value that is no URL fails, and the guide shows that.
TEST(BrowserCommandsTest, RemoteDebuggingStatusProbesTheEndpointItFinds) {
  LoopbackListener listener;
  struct Case {
    std::string variable;
    std::string value;
    int status;
    json body;
  };
  const Case cases[] = {
      {"NORVA_CDP_WS", "ws://127.0.0.1:" + std::to_string(listener.port()) + "/devtools/browser/x", 200, "ready"},
      {"NORVA_CDP_WS", "ws://127.0.0.1:9/devtools/browser/x", 200, "waiting"},
      {"NORVA_CDP_WS", "ws://[::1]:9/devtools/browser/x", 200, "waiting"},
      {"NORVA_CDP_WS", "not a url", 422, "invalid chrome debugging endpoint: relative URL without a base"},
      {"NORVA_CDP_URL", "http://127.0.0.1:9", 200, "waiting"},
      {"NORVA_CDP_URL", "not a url", 422, "invalid chrome debugging endpoint: relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    testing::NorvaApp app(testing::NorvaApp::Options{.env = {{c.variable, c.value}}});
    const auto reply = app.invoke("cdp_remote_debugging_status");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json(), c.body);
    // Looking never connects.
    EXPECT_EQ(app.invoke("cdp_status").json()["state"], "disconnected");
  }
}

}  // namespace
}  // namespace norva::commands

#include "testing/loopback_server.h"

#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "util/http_client.h"
#include "util/stop.h"

namespace norva::testing {
namespace {

using namespace std::chrono_literals;

// The product's client keeps its connection open after a reply; a test
// server stopped under it ends that connection instead of waiting out the
// keep-alive timeout (here far beyond the test's wait) before it can be joined.
TEST(LoopbackServerTest, StoppingEndsAnIdleKeptAliveConnectionAtOnce) {
  // Shared with its thread, which a failing case leaves behind.
  const auto server = std::make_shared<httplib::Server>();
  server->set_keep_alive_timeout(600);
  server->Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  const int port = bind_loopback(*server);
  ASSERT_GT(port, 0);
  std::promise<void> ended;
  std::future<void> listened = ended.get_future();
  std::thread([server, ended = std::move(ended)]() mutable {
    server->listen_after_bind();
    ended.set_value();
  }).detach();
  while (!server->is_running()) std::this_thread::sleep_for(1ms);
  const auto reply = http::perform({.url = "http://127.0.0.1:" + std::to_string(port) + "/ping"}, kNoStop);
  EXPECT_EQ(reply.body, "pong");

  stop_loopback(*server, port);
  EXPECT_EQ(listened.wait_for(60s), std::future_status::ready) << "the server still serves the kept connection";
}

}  // namespace
}  // namespace norva::testing

// Cost of the public-web guard, which pauses every request of a watched tab
// until the policy accepts its URL: a page of 100 images (none cacheable) is
// loaded to its load event in a tab the guard watches and in one it does not,
// alternately, against a real headless Chromium and a loopback fixture
// server. Prints the median and mean of each and the guard's share.
// Run by hand: build-bench/bench/web_guard_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "sites/web/document_guard.h"
#include "testing/chromium.h"
#include "testing/test_env.h"
#include "util/config.h"
#include "util/stop.h"

namespace {

using norva::sites::web::IpAddress;
constexpr int kImages = 100;

struct Tab {
  std::string target_id;
  std::shared_ptr<norva::cdp::PageSession> page;
};

Tab open_tab(const norva::cdp::RawCdpClient& client, norva::cdp::BrowserConnection& connection) {
  const std::string target = client.call("Target.createTarget", {{"url", "about:blank"}}, norva::kNoStop).at("targetId");
  const std::string session =
      client.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, norva::kNoStop).at("sessionId");
  connection.register_page(target, norva::cdp::RegisteredPage{target, nullptr});
  return {target, norva::cdp::PageSession::create(connection, target, session, client, norva::cdp::RemoteBrowser::No,
                                                   norva::cdp::BackgroundTab::No)};
}

// Milliseconds from the navigation to the load event, every image loaded.
double load_ms(const norva::cdp::PageSession& page, const std::string& url) {
  const auto started = std::chrono::steady_clock::now();
  page.navigate(url, std::chrono::seconds(60), norva::kNoStop);
  if (!page.wait_for_ready_state("complete", std::chrono::seconds(60), norva::kNoStop)) throw std::runtime_error("the page never completed");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const int loaded = page.evaluate_without_snapshot("window.loaded", norva::kNoStop).get<int>();
  if (loaded != kImages) throw std::runtime_error(fmt::format("{} of {} images loaded", loaded, kImages));
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

void report(const char* name, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size();
  std::printf("%-10s median %7.1f ms  mean %7.1f ms  min %7.1f ms  max %7.1f ms  (%zu loads)\n", name,
              samples[samples.size() / 2], mean, samples.front(), samples.back(), samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  if (auto missing = norva::testing::chromium_missing()) {
    std::fprintf(stderr, "%s\n", missing->c_str());
    return 1;
  }
  norva::testing::TempHome home;
  norva::config_set_value("browser.action_speeds.other", "instant");

  // httplib directly, with TCP_NODELAY: small answers written in two parts
  // would otherwise wait for delayed acknowledgements and time those instead.
  httplib::Server server;
  server.set_tcp_nodelay(true);
  std::string body = "<html><head><script>window.loaded = 0;</script></head><body><p>A hundred images</p>";
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                        "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
                        43);
  for (int i = 1; i <= kImages; ++i) {
    const std::string path = fmt::format("/img/{}.gif", i);
    server.Get(path, [gif](const httplib::Request&, httplib::Response& response) {
      response.set_header("Cache-Control", "no-store");
      response.set_content(gif, "image/gif");
    });
    body += fmt::format("<img src=\"{}\" onload=\"window.loaded++\">", path);
  }
  body += "</body></html>";
  server.Get("/images", [body](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(body, "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::jthread serving([&server] { server.listen_after_bind(); });
  struct StopServer {
    httplib::Server& server;
    ~StopServer() { server.stop(); }
  } stop_server{server};

  // The policy of the tests: names under .example stand for a public address,
  // and so does a connection to the fixture server's port.
  const IpAddress stand_in = boost::asio::ip::make_address("93.184.216.34");
  norva::sites::web::WebPolicy policy{
      [stand_in](const std::string& host, std::uint16_t, std::stop_token) {
        if (!host.ends_with(".example")) throw norva::Error("Name or service not known");
        return std::vector<IpAddress>{stand_in};
      },
      [stand_in, port](const IpAddress& address, std::uint16_t connected) {
        return address.is_loopback() && connected == port ? stand_in : address;
      }};

  norva::testing::ChromiumBrowser browser;
  const norva::cdp::RawCdpClient client = norva::cdp::RawCdpClient::connect(browser.ws_url(), norva::Deadline::in(norva::cdp::kDefaultConnectDeadline), norva::kNoStop);
  norva::cdp::BrowserConnection connection;
  const Tab plain = open_tab(client, connection);
  const Tab watched = open_tab(client, connection);
  norva::sites::web::DocumentGuard guard(policy);
  guard.watch(*watched.page, {});

  const std::string url = fmt::format("http://images.example:{}/images", port);
  load_ms(*plain.page, url);  // warm both tabs up
  load_ms(*watched.page, url);
  std::vector<double> off;
  std::vector<double> on;
  for (int round = 0; round < rounds; ++round) {
    off.push_back(load_ms(*plain.page, url));
    on.push_back(load_ms(*watched.page, url));
  }
  if (guard.take_refusal()) {
    std::fprintf(stderr, "the guard refused the page\n");
    return 2;
  }
  std::printf("a page of %d images to its load event, %d rounds:\n", kImages, rounds);
  report("guard off", off);
  report("guard on", on);
  std::sort(off.begin(), off.end());
  std::sort(on.begin(), on.end());
  std::printf("guard's cost at the median: %.1f ms (%.0f%%)\n", on[on.size() / 2] - off[off.size() / 2],
              100.0 * (on[on.size() / 2] / off[off.size() / 2] - 1.0));
  return 0;
}

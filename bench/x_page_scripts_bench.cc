// Cost of the X page scripts on a busy page: pageState and searchResults
// (limit 100) on a search page of 300 post cards, each called through the
// site runner exactly as the X tools call it, against a real headless
// Chromium. The state checks poll every 400 ms, so one call should take at
// most 40 ms (median) to keep that rhythm.
// Run by hand: build-bench/bench/x_page_scripts_bench [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "sites/site_browser_tool.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "util/fs.h"
#include "util/stop.h"

namespace {

double median_ms(const norva::cdp::PageSession& page, const char* tool, const nlohmann::json& args, int calls,
                 std::size_t& items) {
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const nlohmann::json result = norva::sites::call_site_browser_tool(page, "x", tool, args, norva::kNoStop);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    items = result.is_array() ? result.size() : result.value("result_count", 0u);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  if (auto missing = norva::testing::chromium_missing()) {
    std::fprintf(stderr, "%s\n", missing->c_str());
    return 1;
  }
  norva::testing::FixtureServer server(norva::testing::Tls::Yes);
  const std::string html =
      norva::fs::read_file(std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "x" / "many.html");
  server.route("GET", "/search", [html](const httplib::Request&, httplib::Response& response) {
    response.set_content(html, "text/html; charset=utf-8");
  });
  norva::testing::ChromiumOptions options;
  options.extra_args.push_back(fmt::format("--host-resolver-rules=MAP x.com 127.0.0.1:{},MAP * ~NOTFOUND", server.port()));
  norva::testing::ChromiumBrowser browser(options);
  const norva::cdp::RawCdpClient client = norva::cdp::RawCdpClient::connect(browser.ws_url(), norva::Deadline::in(norva::cdp::kDefaultConnectDeadline), norva::kNoStop);
  norva::cdp::BrowserConnection connection;
  const std::string target =
      client.call("Target.createTarget", {{"url", "about:blank"}}, norva::kNoStop).at("targetId").get<std::string>();
  const std::string session =
      client.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, norva::kNoStop).at("sessionId").get<std::string>();
  auto page = norva::cdp::PageSession::create(connection, target, session, client, norva::cdp::RemoteBrowser::No,
                                              norva::cdp::BackgroundTab::No);
  page->navigate("https://x.com/search?q=many&src=typed_query&f=live", std::chrono::seconds(30), norva::kNoStop);

  std::size_t cards = 0;
  std::size_t posts = 0;
  const double state = median_ms(*page, "pageState", nlohmann::json::object(), calls, cards);
  const double results = median_ms(*page, "searchResults", {{"limit", 100}}, calls, posts);
  const auto verdict = [](double ms) { return ms <= 40.0 ? "kept" : "missed"; };
  std::printf("pageState on %zu cards: %.1f ms median (goal: at most 40 ms, %s)\n", cards, state, verdict(state));
  std::printf("searchResults of %zu posts: %.1f ms median (goal: at most 40 ms, %s)\n", posts, results,
              verdict(results));
  return state <= 40.0 && results <= 40.0 && cards == 300 && posts == 100 ? 0 : 2;
}

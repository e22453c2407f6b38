// Cost of one bridge round trip of a browser script: a script in the control
// tab calls norva.pageInfo() 200 times in a row against a real headless
// Chromium; each call waits for the next 40 ms poll, so the average should
// stay at or below 50 ms. Run by hand: build-bench/bench/browser_script_bench [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "sites/browser_script/script_runner.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "util/stop.h"

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  if (auto missing = norva::testing::chromium_missing()) {
    std::fprintf(stderr, "%s\n", missing->c_str());
    return 1;
  }
  norva::testing::FixtureServer server(norva::testing::Tls::Yes);
  server.mount("/xhs", std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "xhs");
  norva::testing::ChromiumOptions options;
  options.extra_args.push_back(
      fmt::format("--host-resolver-rules=MAP www.xiaohongshu.com 127.0.0.1:{},MAP * ~NOTFOUND", server.port()));
  norva::testing::ChromiumBrowser browser(options);
  const norva::cdp::RawCdpClient client = norva::cdp::RawCdpClient::connect(browser.ws_url(), norva::Deadline::in(norva::cdp::kDefaultConnectDeadline), norva::kNoStop);
  norva::cdp::BrowserConnection connection;
  const std::string target =
      client.call("Target.createTarget", {{"url", "about:blank"}}, norva::kNoStop).at("targetId").get<std::string>();
  const std::string session =
      client.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, norva::kNoStop).at("sessionId").get<std::string>();
  auto page = norva::cdp::PageSession::create(connection, target, session, client, norva::cdp::RemoteBrowser::No,
                                              norva::cdp::BackgroundTab::No);
  page->navigate("https://www.xiaohongshu.com/xhs/bridge.html", std::chrono::seconds(30), norva::kNoStop);

  const std::string script =
      "const started = Date.now();"
      "for (let i = 0; i < input.calls; ++i) await norva.pageInfo();"
      "return Date.now() - started;";
  const auto result = norva::sites::browser_script::run_browser_script("xhs", page, script, {{"calls", calls}},
                                                                       120000, norva::kNoStop);
  const double average = result.get<double>() / calls;
  std::printf("%d sequential norva.pageInfo() calls: %.1f ms each on average (goal: at most 50 ms, %s)\n", calls,
              average, average <= 50.0 ? "kept" : "missed");
  return average <= 50.0 ? 0 : 2;
}

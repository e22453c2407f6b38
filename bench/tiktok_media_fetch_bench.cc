// Cost of fetching one large TikTok video into the run's media folder: a
// 64 MiB MP4 from the loopback HTTPS fixture, once by the direct path and
// once by the page path (the direct request is refused, so the tab fetches it
// with its cookie and hands it over in base64 chunks), against a real
// headless Chromium. Goals: the page path within 5x the direct path's time,
// and the direct path, which streams to disk, growing the resident memory by
// less than 16 MiB. A goal missed is reported as such beside its figure; the
// exit status is 2 only when a stored file is wrong.
// Run by hand: build-bench/bench/tiktok_media_fetch_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <boost/asio/ip/address.hpp>

#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "sites/tiktok/tools/media_fetch.h"
#include "sites/web/public_url.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

namespace {

constexpr std::size_t kVideoBytes = 64u << 20;
constexpr std::size_t kChunk = 256u << 10;

// The process's peak resident memory in KiB (VmHWM).
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Serves the video in chunks made on the fly, so the server holds no copy.
void route_video(norva::testing::FixtureServer& server, const std::string& path, bool needs_cookie,
                 const std::string& head) {
  server.route("GET", path, [needs_cookie, head](const httplib::Request& request, httplib::Response& response) {
    if (needs_cookie && request.get_header_value("Cookie").find("tt_media=granted") == std::string::npos) {
      response.status = 403;
      return;
    }
    response.set_content_provider(kVideoBytes, "video/mp4",
                                  [head](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    std::string chunk(std::min(length, kChunk), '\0');
                                    for (std::size_t i = offset; i < head.size() && i - offset < chunk.size(); ++i) {
                                      chunk[i - offset] = head[i];
                                    }
                                    return sink.write(chunk.data(), chunk.size());
                                  });
  });
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace norva;
  if (auto missing = norva::testing::chromium_missing()) {
    std::fprintf(stderr, "%s\n", missing->c_str());
    return 1;
  }
  std::vector<std::string> names = norva::testing::default_fixture_certificate_names();
  names.emplace_back("www.tiktok.com");
  names.emplace_back("v16-webapp.tiktokcdn.com");
  norva::testing::FixtureServer server(norva::testing::Tls::Yes, names);
  const std::string head = fs::read_file(std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "tiktok" / "tiny.mp4");
  server.route("GET", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>TikTok</title>");
  route_video(server, "/bench/direct.mp4", false, head);
  route_video(server, "/bench/page.mp4", true, head);

  norva::testing::ChromiumOptions options;
  options.extra_args.push_back(
      fmt::format("--host-resolver-rules=MAP www.tiktok.com 127.0.0.1:{0},MAP "
                  "v16-webapp.tiktokcdn.com 127.0.0.1:{0},"
                  "MAP * ~NOTFOUND",
                  server.port()));
  norva::testing::ChromiumBrowser browser(options);
  const cdp::RawCdpClient client = cdp::RawCdpClient::connect(browser.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), norva::kNoStop);
  cdp::BrowserConnection connection;
  const std::string target = client.call("Target.createTarget", {{"url", "about:blank"}}, norva::kNoStop).at("targetId");
  const std::string session =
      client.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, norva::kNoStop).at("sessionId");
  auto page =
      cdp::PageSession::create(connection, target, session, client, cdp::RemoteBrowser::No, cdp::BackgroundTab::No);
  page->navigate("https://www.tiktok.com/", std::chrono::seconds(30), norva::kNoStop);
  page->send(
      "Network.setCookie",
      {{"name", "tt_media"}, {"value", "granted"}, {"domain", "www.tiktok.com"}, {"path", "/"}, {"secure", true}}, norva::kNoStop);

  auto media_client = std::make_shared<sites::tiktok::TikTokMediaClient>();
  media_client->hop_check = sites::web::public_url_hop_check([](const std::string&, std::uint16_t, std::stop_token) {
    return std::vector<sites::web::IpAddress>{boost::asio::ip::make_address("93.184.216.34")};
  });
  for (const char* host : {"www.tiktok.com", "v16-webapp.tiktokcdn.com"}) {
    media_client->connect_to.push_back(fmt::format("{}:443:127.0.0.1:{}", host, server.port()));
  }
  media_client->ca_file = server.certificate_file().string();

  norva::testing::TempDir dir;
  sites::tiktok::TikTokMediaFetch fetch;
  fetch.kind = "video";
  fetch.file_name = "video.mp4";
  fetch.max_bytes = sites::tiktok::kTikTokVideoByteLimit;
  fetch.site_media_dir = dir.path() / "site_media";
  fetch.client = media_client;
  fetch.page = page;

  fetch.url = "https://v16-webapp.tiktokcdn.com/bench/direct.mp4";
  fetch.item_key = "direct";
  const long rss_before = peak_rss_kib();
  auto start = std::chrono::steady_clock::now();
  const auto direct_path = sites::tiktok::fetch_tiktok_media(fetch, norva::kNoStop);
  const double direct = seconds_since(start);
  const long rss_growth_kib = peak_rss_kib() - rss_before;

  fetch.url = "https://www.tiktok.com/bench/page.mp4";
  fetch.item_key = "page";
  start = std::chrono::steady_clock::now();
  const auto page_path = sites::tiktok::fetch_tiktok_media(fetch, norva::kNoStop);
  const double through_page = seconds_since(start);

  const bool sizes =
      std::filesystem::file_size(direct_path) == kVideoBytes && std::filesystem::file_size(page_path) == kVideoBytes;
  const auto verdict = [](bool kept) { return kept ? "kept" : "missed"; };
  std::printf(
      "direct path: %.2f s for 64 MiB, peak resident memory +%.1f MiB "
      "(goal: under 16 MiB, %s)\n",
      direct, static_cast<double>(rss_growth_kib) / 1024.0, verdict(rss_growth_kib < 16 * 1024));
  std::printf(
      "page path: %.2f s for 64 MiB, %.1fx the direct path (goal: at "
      "most 5x, %s)\n",
      through_page, through_page / std::max(direct, 1e-6), verdict(through_page <= 5.0 * direct));
  if (!sizes) std::printf("a stored file does not have 64 MiB\n");
  return sizes ? 0 : 2;
}

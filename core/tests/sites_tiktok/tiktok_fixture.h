#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <httplib.h>

#include "sites/tiktok/tools/media_fetch.h"
#include "sites/web/public_url.h"
#include "testing/fixture_server.h"
#include "util/fs.h"

namespace norva::sites::tiktok {

inline std::filesystem::path tiktok_fixtures() { return std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "tiktok"; }

// Serves the TikTok fixture pages at the paths the real site uses (search
// by query, a post, a player page, a creator) and the tiny MP4 as
// /media/<id>.mp4 for the media host, readable from TikTok's pages.
inline void route_tiktok_fixtures(testing::FixtureServer& server) {
  const auto page = [](const std::string& file) {
    const std::string html = fs::read_file(tiktok_fixtures() / file);
    return [html](const httplib::Request&, httplib::Response& response) {
      response.set_content(html, "text/html; charset=utf-8");
    };
  };
  const std::string search = fs::read_file(tiktok_fixtures() / "search.html");
  const std::string empty = fs::read_file(tiktok_fixtures() / "search_empty.html");
  const std::string error = fs::read_file(tiktok_fixtures() / "search_error.html");
  server.route("GET", "/search", [=](const httplib::Request& request, httplib::Response& response) {
    const std::string q = request.get_param_value("q");
    response.set_content(q == "zzqx" ? empty : q == "dogs" ? error : search, "text/html; charset=utf-8");
  });
  server.route("GET", "/@ann/video/7301", page("video.html"));
  server.route("GET", "/@ann/video/7305", page("player.html"));
  server.route("GET", "/@ann", page("profile.html"));
  server.route("GET", "/captcha", page("captcha.html"));
  server.route("GET", "/login", page("login.html"));
  const std::string mp4 = fs::read_file(tiktok_fixtures() / "tiny.mp4");
  for (const char* id : {"7301", "7302"}) {
    server.route("GET", fmt::format("/media/{}.mp4", id), [mp4](const httplib::Request&, httplib::Response& response) {
      response.set_header("Access-Control-Allow-Origin", "https://www.tiktok.com");
      response.set_header("Access-Control-Allow-Credentials", "true");
      response.set_content(mp4, "video/mp4");
    });
  }
}

// The login modal page at /login-modal and the session its script polls; the
// page shows the signed-in account once `signed_in` is set.
inline void route_tiktok_sign_in(testing::FixtureServer& server, std::shared_ptr<std::atomic<bool>> signed_in) {
  const std::string html = fs::read_file(tiktok_fixtures() / "login_modal.html");
  server.route("GET", "/login-modal", [html](const httplib::Request&, httplib::Response& response) {
    response.set_content(html, "text/html; charset=utf-8");
  });
  server.route("GET", "/api/session", [signed_in](const httplib::Request&, httplib::Response& response) {
    response.set_content(signed_in->load() ? R"({"signed_in":true})" : R"({"signed_in":false})", "application/json");
  });
}

// The host rules that make www.tiktok.com and the media host the server.
inline std::string tiktok_host_rules(int port) {
  return fmt::format(
      "--host-resolver-rules=MAP www.tiktok.com 127.0.0.1:{0},MAP vm.tiktok.com 127.0.0.1:{0},"
      "MAP v16-webapp.tiktokcdn.com 127.0.0.1:{0},MAP * ~NOTFOUND",
      port);
}

// A TikTok media host that the test resolver puts on the LAN.
inline constexpr const char* kTikTokPrivateMediaHost = "p19-private.tiktokcdn.com";

// The fixture certificate's names: the usual ones and the hosts the direct
// media client is sent to (a wildcard covers one label only).
inline std::vector<std::string> tiktok_certificate_names() {
  std::vector<std::string> names = testing::default_fixture_certificate_names();
  for (const char* host : {"www.tiktok.com", "v16-webapp.tiktokcdn.com", "p16-sign.tiktokcdn.com",
                           kTikTokPrivateMediaHost, "cdn.example.org"}) {
    names.emplace_back(host);
  }
  return names;
}

// The direct media client of the tests: every name resolves to a public
// address but kTikTokPrivateMediaHost (10.0.0.7), and connect-to entries send
// the media hosts, TikTok and an off-list host to the loopback fixture, whose
// certificate names them; a request the checks failed to refuse shows in the
// fixture's log.
inline TikTokMediaClient tiktok_test_media_client(const testing::FixtureServer& server) {
  TikTokMediaClient client;
  client.hop_check = web::public_url_hop_check([](const std::string& host, std::uint16_t, std::stop_token) {
    if (host == kTikTokPrivateMediaHost) return std::vector<web::IpAddress>{boost::asio::ip::make_address("10.0.0.7")};
    return std::vector<web::IpAddress>{boost::asio::ip::make_address("93.184.216.34")};
  });
  for (const std::string& host : tiktok_certificate_names()) {
    if (host.find('.') == std::string::npos || host.starts_with("*")) continue;
    client.connect_to.push_back(fmt::format("{}:443:127.0.0.1:{}", host, server.port()));
  }
  client.ca_file = server.certificate_file().string();
  return client;
}

// Makes get_videos use tiktok_test_media_client while it lives.
class TikTokTestMediaClient {
 public:
  explicit TikTokTestMediaClient(const testing::FixtureServer& server) {
    detail::set_tiktok_media_client_for_testing([&server] { return tiktok_test_media_client(server); });
  }
  ~TikTokTestMediaClient() { detail::set_tiktok_media_client_for_testing(std::nullopt); }
  TikTokTestMediaClient(const TikTokTestMediaClient&) = delete;
  TikTokTestMediaClient& operator=(const TikTokTestMediaClient&) = delete;
};

}  // namespace norva::sites::tiktok

#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "sites/xhs/xhs.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites::xhs::publish {

// A real Chromium in which creator.xiaohongshu.com and www.xiaohongshu.com
// are the loopback HTTPS fixture server: the creator publish page at
// /publish/publish (filled from `creator_`), the probe page at
// /creator/probe.html, the sample images under /creator/. HOME, NORVA_HOME
// and NORVA_RUNS_DIR are temporary folders; the creator waits are short.
class CreatorPageTest : public ::testing::Test {
 protected:
  // What the publish page shows; shared with the server's threads.
  struct Creator {
    std::mutex mutex;
    std::string name = "小红薯";
    std::string avatar = "https://creator.xiaohongshu.com/creator/avatar-a.png?imageView2=2&w=80#top";
    std::string mode;
    // The note manager: its notes (newest first), whether it shows 全部 N,
    // its page size, and another avatar it shows when not empty.
    struct Note {
      std::string id, title, time;
    };
    std::vector<Note> notes;
    bool show_total = true;
    int page_size = 50;
    int shown_total = -1;  // when not negative, the 全部 count instead of the notes'
    std::string manager_avatar;
  };

  // Beijing wall-clock time ("%Y-%m-%d %H:%M") of `at`.
  static std::string beijing_minutes(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at + std::chrono::hours(8));
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return text;
  }

  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    saved_timing_ = xhs_timing();
    XhsTiming& timing = xhs_timing();
    timing.creator_state_poll = std::chrono::milliseconds(100);
    timing.creator_login_wait = std::chrono::milliseconds(5000);
    timing.image_mode_wait = std::chrono::milliseconds(5000);
    timing.image_mode_pause = std::chrono::milliseconds(100);
    timing.image_input_wait = std::chrono::milliseconds(5000);
    timing.field_fill_pause = std::chrono::milliseconds(20);
    timing.precommit_scan_window = std::chrono::milliseconds(6000);
    timing.publish_observation = std::chrono::milliseconds(3000);
    timing.reconcile_scan_window = std::chrono::milliseconds(6000);
    timing.reconcile_pass_pause = std::chrono::milliseconds(100);

    const std::filesystem::path dir = std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "xhs" / "creator";
    server_.mount("/creator", dir);
    server_.route("GET", "/publish/publish",
                  [creator = creator_, page = fs::read_file(dir / "publish.html")](const httplib::Request&,
                                                                                     httplib::Response& response) {
                    std::lock_guard lock(creator->mutex);
                    std::string text = page;
                    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{{NAME}}", creator->name},
                                                     {"{{AVATAR}}", creator->avatar},
                                                     {"{{MODE}}", creator->mode}}) {
                      for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
                        text.replace(at, key.size(), value);
                      }
                    }
                    response.set_content(text, "text/html; charset=utf-8");
                  });
    // 发布 creates a note at the server's clock, as the site does.
    server_.route("POST", "/api/publish", [creator = creator_](const httplib::Request& request,
                                                                httplib::Response& response) {
      std::lock_guard lock(creator->mutex);
      creator->notes.insert(creator->notes.begin(),
                            Creator::Note{fmt::format("65f{:021x}", creator->notes.size() + 0xabc),
                                          request.body, beijing_minutes(std::chrono::system_clock::now())});
      response.set_content("{}", "application/json");
    });
    server_.route("GET", "/publish/success",
                  [creator = creator_](const httplib::Request&, httplib::Response& response) {
                    std::lock_guard lock(creator->mutex);
                    response.set_content(fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"></head>"
                                                     "<body><div>创作服务平台 <span>{}</span> <img class=\"user_avatar\""
                                                     " src=\"{}\"> 发布笔记</div><p>发布成功</p></body></html>",
                                                     creator->name, creator->avatar),
                                         "text/html; charset=utf-8");
                  });
    server_.route("GET", "/new/note-manager",
                  [creator = creator_, page = fs::read_file(dir / "note-manager.html")](
                      const httplib::Request&, httplib::Response& response) {
                    std::lock_guard lock(creator->mutex);
                    nlohmann::json notes = nlohmann::json::array();
                    for (const Creator::Note& note : creator->notes) {
                      notes.push_back({{"id", note.id}, {"title", note.title}, {"time", note.time}});
                    }
                    std::string text = page;
                    const std::string avatar =
                        creator->manager_avatar.empty() ? creator->avatar : creator->manager_avatar;
                    for (const auto& [key, value] :
                         {std::pair<std::string, std::string>{"{{NAME}}", creator->name},
                          {"{{AVATAR}}", avatar},
                          {"{{NOTES}}", notes.dump()},
                          {"{{TOTAL}}", creator->show_total ? fmt::format("全部 {}", creator->shown_total >= 0
                                                                                      ? creator->shown_total
                                                                                      : static_cast<int>(creator->notes.size()))
                                               : ""},
                          {"{{PAGE_SIZE}}", std::to_string(creator->page_size)}}) {
                      for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
                        text.replace(at, key.size(), value);
                      }
                    }
                    response.set_content(text, "text/html; charset=utf-8");
                  });
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format(
        "--host-resolver-rules=MAP creator.xiaohongshu.com 127.0.0.1:{0},MAP www.xiaohongshu.com 127.0.0.1:{0},"
        "MAP * ~NOTFOUND",
        server_.port()));
    browser_ = std::make_unique<testing::ChromiumBrowser>(options);
    client_ = cdp::RawCdpClient::connect(browser_->ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
    page_ = open_tab();
    std::filesystem::create_directories(pictures());
  }

  void TearDown() override { xhs_timing() = saved_timing_; }

  // A tab of the default browser context, or of `context` when given.
  std::shared_ptr<cdp::PageSession> open_tab(const std::optional<std::string>& context = std::nullopt) {
    nlohmann::json params = {{"url", "about:blank"}};
    if (context) params["browserContextId"] = *context;
    const std::string target_id = client_->call("Target.createTarget", params, kNoStop).at("targetId");
    const std::string session_id =
        client_->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
    connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
    return cdp::PageSession::create(connection_, target_id, session_id, *client_, cdp::RemoteBrowser::No,
                                    cdp::BackgroundTab::No);
  }

  void set_creator(const std::string& name, const std::string& avatar, const std::string& mode) {
    std::lock_guard lock(creator_->mutex);
    creator_->name = name;
    creator_->avatar = avatar;
    creator_->mode = mode;
  }

  static std::string publish_url() { return "https://creator.xiaohongshu.com/publish/publish?source=official"; }

  // The user's pictures folder, inside the temporary home.
  std::filesystem::path pictures() const { return home_.home() / "Pictures"; }

  // A copy of a sample image ("sample.jpg", ...) as pictures()/name.
  std::filesystem::path sample(const std::string& sample_name, const std::string& name) {
    const std::filesystem::path to = pictures() / name;
    std::filesystem::copy_file(std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "xhs" / "creator" / sample_name,
                               to, std::filesystem::copy_options::overwrite_existing);
    return to;
  }

  // The requests under a path prefix, as "path?query".
  std::vector<std::string> requests_under(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) {
      if (!request.path.starts_with(prefix)) continue;
      out.push_back(request.query.empty() ? request.path : request.path + "?" + request.query);
    }
    return out;
  }

  // The requests under `prefix` once there are at least `count` of them;
  // beacons travel on their own, after the page action that sent them. Gives
  // up (returning what arrived) after ten seconds.
  std::vector<std::string> await_requests(const std::string& prefix, std::size_t count) const {
    for (int i = 0; i < 200; ++i) {
      if (requests_under(prefix).size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return requests_under(prefix);
  }

  testing::TempHome home_;
  testing::TempDir runs_;
  testing::ScopedEnv runs_env_{"NORVA_RUNS_DIR", runs_.path().string()};
  testing::FixtureServer server_{testing::Tls::Yes};
  std::shared_ptr<Creator> creator_ = std::make_shared<Creator>();
  std::unique_ptr<testing::ChromiumBrowser> browser_;
  std::optional<cdp::RawCdpClient> client_;
  cdp::BrowserConnection connection_;
  std::shared_ptr<cdp::PageSession> page_;
  XhsTiming saved_timing_;
};

}  // namespace norva::sites::xhs::publish

#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "../cdp/run_tab.h"
#include "sites/xhs/page.h"
#include "sites/kit/page_diagnostics.h"
#include "sites/xhs/xhs.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites::xhs {

// A real Chromium in which www.xiaohongshu.com, www.douyin.com and
// elsewhere.test are the loopback HTTPS fixture server: the Xiaohongshu
// fixture pages under /xhs, the explore page at /explore. Local site skill
// packages come from a temporary root, empty unless a test installs one.
class XhsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    saved_timing_ = xhs_timing();
    server_.mount("/xhs", std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "xhs");
    const std::string explore =
        fs::read_file(std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "xhs" / "explore_signed_in.html");
    server_.route("GET", "/explore", [explore](const httplib::Request&, httplib::Response& response) {
      response.set_content(explore, "text/html; charset=utf-8");
    });
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format(
        "--host-resolver-rules=MAP www.xiaohongshu.com 127.0.0.1:{0},MAP www.douyin.com 127.0.0.1:{0},"
        "MAP elsewhere.test 127.0.0.1:{0},MAP * ~NOTFOUND",
        server_.port()));
    browser_ = std::make_unique<testing::ChromiumBrowser>(options);
    client_ = cdp::RawCdpClient::connect(browser_->ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
    page_ = open_tab();
    context_.page = page_;
  }

  void TearDown() override {
    xhs_timing() = saved_timing_;
    kit::set_page_text_recognizer({});
  }

  // A tab as the runtime opens a run's tab.
  std::shared_ptr<cdp::PageSession> open_tab() { return cdp::open_run_like_tab(connection_, *client_); }

  // A tab whose protocol session is gone: every page command fails at once.
  std::shared_ptr<cdp::PageSession> detached_tab() {
    auto tab = open_tab();
    client_->call("Target.detachFromTarget", {{"sessionId", *tab->client(kNoStop).session_id}}, kNoStop);
    return tab;
  }

  // Opens a fixture page of the Xiaohongshu host ("explore_signed_in.html").
  void open_fixture(const std::string& file) { page_->navigate(fixture_url(file), std::chrono::seconds(30), kNoStop); }
  static std::string fixture_url(const std::string& file) { return "https://www.xiaohongshu.com/xhs/" + file; }

  // Installs a package folder of testing/fixtures/site-skills as the local
  // package `id`.
  void install_local_package(const std::string& folder, const std::string& id) {
    std::filesystem::copy(std::filesystem::path(NORVA_FIXTURES_DIR) / "site-skills" / folder, skills_.path() / id,
                          std::filesystem::copy_options::recursive);
  }

  // A recogniser double: counts its calls, checks it was handed a PNG and
  // answers with `text` (or throws `failure` when set).
  struct Recognizer {
    std::mutex mutex;
    int calls = 0;
    unsigned percent = 0;
    bool png = false;
    std::string text;
    std::optional<std::string> failure;
  };
  std::shared_ptr<Recognizer> install_recognizer(std::string text) {
    auto state = std::make_shared<Recognizer>();
    state->text = std::move(text);
    kit::set_page_text_recognizer([state](std::string_view image, unsigned percent) {
      std::lock_guard lock(state->mutex);
      ++state->calls;
      state->percent = percent;
      state->png = image.starts_with("\x89PNG\r\n\x1a\n");
      if (state->failure) throw Error(*state->failure);
      return state->text;
    });
    return state;
  }

  testing::TempHome home_;
  testing::TempDir skills_;
  testing::ScopedEnv skills_env_{"NORVA_SITE_SKILLS_DIR", skills_.path().string()};
  testing::FixtureServer server_{testing::Tls::Yes};
  std::unique_ptr<testing::ChromiumBrowser> browser_;
  std::optional<cdp::RawCdpClient> client_;
  cdp::BrowserConnection connection_;
  std::shared_ptr<cdp::PageSession> page_;
  XhsPageContext context_;
  XhsTiming saved_timing_;
};

}  // namespace norva::sites::xhs

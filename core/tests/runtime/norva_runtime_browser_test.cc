#include "runtime/norva_runtime.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "runtime/browser_launcher.h"
#include "testing/chromium.h"
#include "testing/fake_cloud_server.h"
#include "testing/loopback_server.h"
#include "testing/test_env.h"
#include "util/config.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::runtime {
namespace {

namespace stdfs = std::filesystem;
using cdp::BrowserStatusEvent;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr auto kEventWait = std::chrono::seconds(60);

const std::vector<std::string> kHeadlessArgs = {
    "--headless=new",         "--disable-gpu",         "--disable-quic",          "--disable-background-networking",
    "--disable-component-update", "--disable-sync",    "--no-sandbox",            "--disable-dev-shm-usage", "--disable-breakpad",
    testing::kNoBrowserUiPagesArg};

bool chromium_available() {
  if (::access(kChromium, X_OK) == 0) return true;
  if (testing::running_under_ci()) ADD_FAILURE() << kChromium << " is required under CI";
  return false;
}

// The pid a Chromium profile is locked by ("<host>-<pid>").
std::optional<pid_t> profile_pid(const stdfs::path& profile) {
  std::error_code ec;
  const stdfs::path target = stdfs::read_symlink(profile / "SingletonLock", ec);
  if (ec) return std::nullopt;
  const std::string text = target.string();
  const auto dash = text.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  try {
    return static_cast<pid_t>(std::stol(text.substr(dash + 1)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Kills the browser with everything it started: it runs in a process group of
// its own (the launcher starts it in a new session).
void kill_and_wait(pid_t pid) {
  const pid_t group = ::getpgid(pid);
  if (group > 1) ::kill(-group, SIGKILL);
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
}

// Waits for the first status item that satisfies `match`, collecting every
// status seen on the way.
const cdp::BrowserStatusPayload* wait_status(Broadcast<BrowserStatusEvent>::Receiver& events,
                                             std::vector<cdp::BrowserStatusPayload>& seen,
                                             const std::function<bool(const cdp::BrowserStatusPayload&)>& match) {
  const Deadline deadline = Deadline::in(kEventWait);
  for (;;) {
    auto received = events.recv(deadline, kNoStop);
    if (received.status == RecvStatus::Lagged) continue;
    if (!received.ok()) return nullptr;
    if (const auto* status = received.value->status()) {
      seen.push_back(*status);
      if (match(*status)) return &seen.back();
    }
  }
}

std::optional<cdp::BrowserLost> wait_lost(Broadcast<BrowserStatusEvent>::Receiver& events) {
  const Deadline deadline = Deadline::in(kEventWait);
  for (;;) {
    auto received = events.recv(deadline, kNoStop);
    if (received.status == RecvStatus::Lagged) continue;
    if (!received.ok()) return std::nullopt;
    if (const auto* lost = received.value->lost()) return *lost;
  }
}

bool is_connected(const cdp::BrowserStatusPayload& s) { return s.is_connected(); }

std::vector<std::string> page_target_ids(const std::string& ws_url) {
  const auto client = cdp::RawCdpClient::connect(ws_url, Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  const auto targets = client.call("Target.getTargets", nlohmann::json::object(), kNoStop);
  std::vector<std::string> ids;
  for (const auto& t : targets.at("targetInfos")) {
    if (t.value("type", "") == "page") ids.push_back(t.value("targetId", ""));
  }
  client.close();
  return ids;
}

bool wait_until_gone(const std::string& ws_url, const std::string& target_id) {
  for (int i = 0; i < 200; ++i) {
    const auto ids = page_target_ids(ws_url);
    if (std::find(ids.begin(), ids.end(), target_id) == ids.end()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// Pages for the run tabs, on loopback: "/<title>" answers a page with that title.
class PageServer {
 public:
  PageServer() {
    server_.Get(R"(/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<!doctype html><title>" + std::string(req.matches[1]) + "</title><p>ready</p>", "text/html");
    });
    port_ = testing::bind_loopback(server_);
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  ~PageServer() { testing::stop_loopback(server_, port_); }
  std::string url(const std::string& title) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + title;
  }
  // The same page on another site, which the browser puts in another renderer.
  std::string other_site_url(const std::string& title) const {
    return "http://localhost:" + std::to_string(port_) + "/" + title;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
};

RuntimeSettings test_settings() {
  RuntimeSettings settings;
  settings.run_limit = 1;
  settings.connect_backoff = milliseconds(800);
  settings.sources.extra_launch_args = kHeadlessArgs;
  settings.watchdog.interval = milliseconds(100);
  return settings;
}

class RuntimeBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!chromium_available()) GTEST_SKIP() << "chromium is not installed";
  }
  void TearDown() override {
    for (const stdfs::path& profile : profiles_) {
      if (auto pid = profile_pid(profile)) kill_and_wait(*pid);
    }
    for (pid_t pid : launched_) kill_and_wait(pid);
  }
  // A profile directory whose browser is killed when the test ends.
  stdfs::path profile(const std::string& name) {
    profiles_.push_back(home_.home() / name);
    return profiles_.back();
  }
  LaunchedBrowser launch(const stdfs::path& user_data_dir) {
    LaunchedBrowser browser =
        launch_browser({kChromium, user_data_dir, kHeadlessArgs, Deadline::in(std::chrono::seconds(60))}, kNoStop);
    launched_.push_back(browser.pid);
    return browser;
  }

  testing::TempHome home_;
  testing::ScopedEnv executable_{"NORVA_CHROME_EXECUTABLE", kChromium};
  testing::ScopedEnv no_ws_{"NORVA_CDP_WS"};
  testing::ScopedEnv no_url_{"NORVA_CDP_URL"};
  std::vector<stdfs::path> profiles_;
  std::vector<pid_t> launched_;
  PageServer pages_;
};

TEST_F(RuntimeBrowserTest, ManagedBrowserRunsPagesRecoversFromAKillAndDisconnects) {
  const stdfs::path own_profile = profile("managed-profile");
  testing::ScopedEnv profile_env("NORVA_CHROME_PROFILE_DIR", own_profile.string());
  auto runtime = NorvaRuntime::create(test_settings());
  auto events = runtime->subscribe_status();
  EXPECT_EQ(runtime->browser_status().disconnect_reason(), "not_yet_connected");

  ChromeConnectOptions managed{ChromeProfile::kManaged, std::nullopt};
  runtime->run_connect_attempt(managed, kNoStop);
  std::vector<cdp::BrowserStatusPayload> seen;
  const auto* connected = wait_status(events, seen, is_connected);
  ASSERT_NE(connected, nullptr);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(std::get<cdp::BrowserConnecting>(seen.front().state).attempt, 1);
  const auto info = std::get<cdp::BrowserConnected>(connected->state);
  EXPECT_TRUE(info.managed);
  EXPECT_FALSE(info.remote);
  EXPECT_THAT(info.source, StartsWith("managed:"));
  EXPECT_THAT(info.endpoint, StartsWith("ws://127.0.0.1:"));
  EXPECT_THAT(info.browser_version, HasSubstr("Chrome"));
  EXPECT_EQ(info.user_data_dir, own_profile.string());
  EXPECT_TRUE(stdfs::exists(own_profile / "DevToolsActivePort"));
  EXPECT_GE(info.page_count, 1u);  // the launch page

  // A run gets a DOM-ready background tab; the limit keeps a second run waiting.
  auto admitted = runtime->run_limit()->try_admit();
  ASSERT_TRUE(std::holds_alternative<BrowserRunSlot>(admitted));
  auto over_limit = runtime->run_limit()->try_admit();
  ASSERT_TRUE(std::holds_alternative<BrowserBusy>(over_limit));
  EXPECT_EQ(std::get<BrowserBusy>(over_limit).kind, BrowserBusyKind::kCapacity);
  std::string first_tab;
  {
    PageLease lease = runtime->acquire_browser_run(std::get<BrowserRunSlot>(admitted), "run-1",
                                                   pages_.url("run"), managed, kNoStop);
    first_tab = lease.target_id;
    EXPECT_THAT(lease.session->send("Runtime.evaluate", {{"expression", "document.readyState"}}, kNoStop)
                    .at("result")
                    .at("value")
                    .get<std::string>(),
                ::testing::AnyOf("interactive", "complete"));
    EXPECT_EQ(lease.session->send("Runtime.evaluate", {{"expression", "document.title"}}, kNoStop).at("result").at("value"),
              "run");
    const auto ids = page_target_ids(info.endpoint);
    EXPECT_THAT(ids, ::testing::Contains(first_tab));
    EXPECT_THROW(runtime->acquire_browser_run(std::get<BrowserRunSlot>(admitted), " ", "about:blank", managed, kNoStop), Error);
  }  // the guard goes: its tab is closed in the background
  EXPECT_TRUE(wait_until_gone(info.endpoint, first_tab));

  // The browser dies: the loss is published, a failed relaunch sets the
  // back-off, and once it has passed the runtime launches the browser again.
  const auto pid = profile_pid(own_profile);
  ASSERT_TRUE(pid.has_value());
  kill_and_wait(*pid);
  const auto lost = wait_lost(events);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->kind, cdp::BrowserDisconnectReason::TransportDisconnected);
  EXPECT_NE(wait_status(events, seen, [](const auto& s) { return s.is_disconnected(); }), nullptr);
  {
    testing::ScopedEnv broken("NORVA_CHROME_EXECUTABLE", "/nonexistent/chromium");
    try {
      runtime->acquire_browser_run(std::get<BrowserRunSlot>(admitted), "run-2", "about:blank", managed, kNoStop);
      ADD_FAILURE() << "connected without a browser";
    } catch (const BrowserBusyError&) {
      ADD_FAILURE() << "refused before trying";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("chrome not found"));
    }
    try {
      runtime->acquire_browser_run(std::get<BrowserRunSlot>(admitted), "run-2", "about:blank", managed, kNoStop);
      ADD_FAILURE() << "no back-off";
    } catch (const BrowserBusyError& e) {
      EXPECT_EQ(e.busy().kind, BrowserBusyKind::kConnect);
    }
  }
  ASSERT_TRUE(runtime->run_limit()->connect_backoff_remaining().has_value());
  while (runtime->run_limit()->connect_backoff_remaining()) std::this_thread::sleep_for(milliseconds(50));
  PageLease second = runtime->acquire_browser_run(std::get<BrowserRunSlot>(admitted), "run-2", "about:blank", managed, kNoStop);
  const auto reconnected = std::get<cdp::BrowserConnected>(runtime->browser_status().state);
  EXPECT_NE(reconnected.endpoint, info.endpoint);
  EXPECT_TRUE(reconnected.managed);

  // An internal page and the run's page are closed by the user's disconnect.
  const OpenedPage extra = runtime->open_page("about:blank", BackgroundFlag::kBackground, kNoStop);
  const std::string endpoint = reconnected.endpoint;
  runtime->disconnect();
  EXPECT_EQ(runtime->browser_status().disconnect_reason(), "user_disconnected");
  EXPECT_NE(wait_status(events, seen,
                        [](const auto& s) { return s.disconnect_reason() == std::optional<std::string>("user_disconnected"); }),
            nullptr);
  EXPECT_TRUE(wait_until_gone(endpoint, extra.target_id));
  EXPECT_TRUE(wait_until_gone(endpoint, second.target_id));
  EXPECT_THROW(runtime->open_page("about:blank", BackgroundFlag::kBackground, kNoStop), Error);
}

// What a page sees of itself: its visibility, its focus, the median delay of
// five chained 250 ms timers (a hidden page runs them about once a second) and
// the animation frames it ran meanwhile (a page that is not drawn runs none).
struct PageLiveness {
  std::string visibility;
  bool focused = false;
  double timer_ms = 0;
  int frames = 0;
};

PageLiveness page_liveness(const cdp::PageSession& page) {
  const nlohmann::json seen = page.evaluate_without_snapshot(R"((async () => {
    let frames = 0;
    let counting = true;
    const frame = () => { if (!counting) return; frames++; requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
    const delays = [];
    for (let i = 0; i < 5; i++) {
      const start = performance.now();
      await new Promise((done) => setTimeout(done, 250));
      delays.push(performance.now() - start);
    }
    counting = false;
    delays.sort((a, b) => a - b);
    return {visibility: document.visibilityState, focused: document.hasFocus(), timer_ms: delays[2], frames};
  })())", kNoStop);
  return {seen.at("visibility"), seen.at("focused"), seen.at("timer_ms"), seen.at("frames")};
}

TEST_F(RuntimeBrowserTest, RunTabsRunAsVisiblePagesAndStayInTheBackground) {
  const stdfs::path own_profile = profile("visible-profile");
  testing::ScopedEnv profile_env("NORVA_CHROME_PROFILE_DIR", own_profile.string());
  auto runtime = NorvaRuntime::create(test_settings());
  const ChromeConnectOptions managed{ChromeProfile::kManaged, std::nullopt};
  auto admitted = runtime->run_limit()->try_admit();
  ASSERT_TRUE(std::holds_alternative<BrowserRunSlot>(admitted));
  PageLease lease = runtime->acquire_browser_run(std::get<BrowserRunSlot>(admitted), "run-1", pages_.url("run"), managed, kNoStop);
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const PageLiveness seen = page_liveness(*lease.session);
    EXPECT_EQ(seen.visibility, "visible");
    EXPECT_TRUE(seen.focused);
    // A hidden page runs its timers on whole-second wake-ups, so a chain of
    // 250 ms timers has a median of about 1,000 ms there; a drawn page's comes
    // late only by what the machine's load costs it (400-530 ms seen on two
    // overloaded cores).
    EXPECT_LT(seen.timer_ms, 900);
    EXPECT_GE(seen.frames, 10);  // about 75 in the 1.25 s at 60 frames a second
  };
  check("new tab");

  // The run's tab never became the active one: the browser's own first tab,
  // standing for the user's, is still the visible page of its window.
  const auto endpoint = std::get<cdp::BrowserConnected>(runtime->browser_status().state).endpoint;
  const auto browser = cdp::RawCdpClient::connect(endpoint, Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  std::optional<std::string> users_tab;
  const nlohmann::json targets = browser.call("Target.getTargets", nlohmann::json::object(), kNoStop);
  for (const auto& target : targets.at("targetInfos")) {
    if (target.value("type", "") == "page" && target.value("targetId", "") != lease.target_id) {
      users_tab = target.value("targetId", "");
    }
  }
  ASSERT_TRUE(users_tab.has_value());
  const std::string users_session =
      browser.call("Target.attachToTarget", {{"targetId", *users_tab}, {"flatten", true}}, kNoStop).at("sessionId");
  EXPECT_EQ(browser
                .call_with_timeout("Runtime.evaluate", {{"expression", "document.visibilityState"}}, users_session,
                                   std::chrono::seconds(30), kNoStop)
                .at("result")
                .at("value"),
            "visible");

  // Another site moves the tab to a new renderer; the emulation goes with it.
  lease.session->navigate(pages_.other_site_url("elsewhere"), std::chrono::seconds(15), kNoStop);
  check("after a navigation to another site");

  // A tab left alone for a while is still drawn, also for a capture.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  check("after 20 s idle");
  const std::string png = lease.session->capture_screenshot(
      cdp::ScreenshotOptions{"png", std::nullopt, cdp::FullPage::No, cdp::kCheckScreenshotDeadline}, kNoStop);
  EXPECT_TRUE(png.starts_with("\x89PNG")) << png.size();
}

TEST_F(RuntimeBrowserTest, RecoverRunPageRebindsTheRunsSessionAfterTheBrowserWasLost) {
  const stdfs::path own_profile = profile("recover-profile");
  testing::ScopedEnv profile_env("NORVA_CHROME_PROFILE_DIR", own_profile.string());
  auto runtime = NorvaRuntime::create(test_settings());
  const ChromeConnectOptions managed{ChromeProfile::kManaged, std::nullopt};
  auto admitted = runtime->run_limit()->try_admit();
  ASSERT_TRUE(std::holds_alternative<BrowserRunSlot>(admitted));
  PageLease lease = runtime->acquire_browser_run(std::get<BrowserRunSlot>(admitted), "sess-1", "about:blank", managed, kNoStop);
  const std::shared_ptr<cdp::PageSession> session = lease.session;

  EXPECT_THROW(runtime->recover_run_page(managed, "", "web", "about:blank", session, kNoStop), Error);
  EXPECT_THROW(runtime->recover_run_page(managed, "sess-1", " ", "about:blank", session, kNoStop), Error);

  auto events = runtime->subscribe_status();
  const auto pid = profile_pid(own_profile);
  ASSERT_TRUE(pid.has_value());
  kill_and_wait(*pid);
  ASSERT_TRUE(wait_lost(events).has_value());

  PageLease recovered = runtime->recover_run_page(managed, "sess-1", "web",
                                                  pages_.url("again"), session, kNoStop);
  EXPECT_EQ(recovered.page_key, "sess-1");
  EXPECT_EQ(recovered.session, session);
  EXPECT_EQ(session->target_id(), recovered.target_id);
  EXPECT_EQ(session->send("Runtime.evaluate", {{"expression", "document.title"}}, kNoStop).at("result").at("value"), "again");

  // After the user's disconnect a recovery does not bring the browser back.
  runtime->disconnect();
  try {
    runtime->recover_run_page(managed, "sess-1", "web", "about:blank", session, kNoStop);
    ADD_FAILURE() << "reconnected after the user disconnected";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "browser reconnect cancelled by user");
  }
}

TEST_F(RuntimeBrowserTest, ExistingSourceAttachesThroughTheActivePortFile) {
  const stdfs::path user_dir = profile("users-chrome");
  launch(user_dir);
  testing::ScopedEnv user_data("NORVA_CHROME_USER_DATA_DIR", user_dir.string());
  auto runtime = NorvaRuntime::create(test_settings());
  runtime->run_connect_attempt(ChromeConnectOptions{}, kNoStop);
  const auto info = std::get<cdp::BrowserConnected>(runtime->browser_status().state);
  EXPECT_EQ(info.source, "active_port:" + (user_dir / "DevToolsActivePort").string());
  EXPECT_FALSE(info.managed);
  EXPECT_EQ(info.user_data_dir, user_dir.string());

  // A second request while one is under way is ignored, not run in parallel.
  auto runtime2 = NorvaRuntime::create(test_settings());
  auto events = runtime2->subscribe_status();
  runtime2->spawn_connect(ChromeConnectOptions{});
  runtime2->spawn_connect(ChromeConnectOptions{});
  std::vector<cdp::BrowserStatusPayload> seen;
  ASSERT_NE(wait_status(events, seen, is_connected), nullptr);
  ASSERT_EQ(seen.size(), 2u);  // one attempt: connecting, connected
  EXPECT_EQ(seen[0], cdp::BrowserStatusPayload::connecting(1));
}

// A tab an earlier norva left open is closed at the connection; the watchdog
// then sees it go, and must not take that for the user closing a tab, which
// ends the task on it. The one reported is the tab the user closes next.
TEST_F(RuntimeBrowserTest, ClosingATabAnEarlierRunLeftOpenIsNoTabTheUserClosed) {
  const stdfs::path user_dir = profile("left-open");
  const LaunchedBrowser browser = launch(user_dir);
  const auto user = cdp::RawCdpClient::connect(browser.endpoint.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  const auto open_tab = [&] {
    return user.call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId").get<std::string>();
  };
  const std::string left_open = open_tab();

  testing::ScopedEnv user_data("NORVA_CHROME_USER_DATA_DIR", user_dir.string());
  auto runtime = NorvaRuntime::create(test_settings());
  auto events = runtime->subscribe_status();
  runtime->close_stale_run_pages({left_open});
  runtime->run_connect_attempt(ChromeConnectOptions{}, kNoStop);
  ASSERT_TRUE(runtime->browser_status().is_connected());
  ASSERT_TRUE(wait_until_gone(browser.endpoint.ws_url(), left_open));
  // Past the watchdog's polls that saw it go.
  const Deadline polled = Deadline::in(kEventWait);
  const auto tracked = [&](const std::string& id) {
    const auto targets = runtime->connection().tracked_targets();
    return std::any_of(targets.begin(), targets.end(), [&](const cdp::TargetInfo& t) { return t.target_id == id; });
  };
  while (tracked(left_open) && !polled.expired()) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_FALSE(tracked(left_open));

  const std::string users_tab = open_tab();
  while (!tracked(users_tab) && !polled.expired()) std::this_thread::sleep_for(milliseconds(20));
  user.call("Target.closeTarget", {{"targetId", users_tab}}, kNoStop);
  const auto lost = wait_lost(events);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->kind, cdp::BrowserDisconnectReason::TargetClosedByUser);
  EXPECT_EQ(lost->target_id, users_tab);
  user.close();
}

// Tabs an earlier norva left open, when no browser answers at the start: the
// start's try goes on until one first answers (here the isolated profile's
// browser announces itself after a few tries) and closes them then, over a
// connection of its own: the runtime stays unconnected.
TEST_F(RuntimeBrowserTest, TabsLeftOpenAreClosedWhenABrowserFirstAnswersAfterTheStart) {
  const stdfs::path browser_dir = profile("answers-late");
  const LaunchedBrowser browser = launch(browser_dir);
  const auto user = cdp::RawCdpClient::connect(browser.endpoint.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  const std::string left_open =
      user.call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId").get<std::string>();
  const stdfs::path managed = home_.home() / "managed-profile";
  config_set_value("chrome.profile", "managed");
  config_set_value("chrome.profile_dir", managed.string());

  RuntimeSettings settings = test_settings();
  settings.stale_retry_pause = milliseconds(50);
  auto runtime = NorvaRuntime::create(settings);
  std::mutex mutex;
  std::vector<std::string> settled;
  runtime->close_stale_run_pages({left_open}, [&](const std::string& id) {
    std::lock_guard lock(mutex);
    settled.push_back(id);
  });
  // Tries go by while nothing answers; then the browser announces itself.
  std::this_thread::sleep_for(milliseconds(300));
  const auto before = page_target_ids(browser.endpoint.ws_url());
  ASSERT_NE(std::find(before.begin(), before.end(), left_open), before.end());
  stdfs::create_directories(managed);
  stdfs::copy_file(browser_dir / "DevToolsActivePort", managed / "DevToolsActivePort");
  EXPECT_TRUE(wait_until_gone(browser.endpoint.ws_url(), left_open));
  // The tab is gone once the browser has closed it; the start hears the
  // close's reply after that, so the settled list is waited for too.
  const Deadline heard = Deadline::in(kEventWait);
  const auto settled_now = [&] {
    std::lock_guard lock(mutex);
    return settled;
  };
  while (settled_now().empty() && !heard.expired()) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(settled_now(), std::vector<std::string>{left_open});
  EXPECT_FALSE(runtime->browser_status().is_connected());
  user.close();
}

TEST_F(RuntimeBrowserTest, ExistingSourceWithoutABrowserFailsAndBacksOff) {
  testing::ScopedEnv user_data("NORVA_CHROME_USER_DATA_DIR", (home_.home() / "nothing").string());
  RuntimeSettings settings = test_settings();
  auto runtime = NorvaRuntime::create(settings);
  EXPECT_THROW(runtime->run_connect_attempt(ChromeConnectOptions{}, kNoStop), Error);
  EXPECT_TRUE(runtime->browser_status().is_disconnected());
  EXPECT_TRUE(runtime->run_limit()->connect_backoff_remaining().has_value());
  auto admitted = runtime->run_limit()->try_admit();
  ASSERT_TRUE(std::holds_alternative<BrowserBusy>(admitted));
  EXPECT_EQ(std::get<BrowserBusy>(admitted).kind, BrowserBusyKind::kConnect);
}

TEST_F(RuntimeBrowserTest, HostedBrowserIsLeasedConnectedAndReleased) {
  const stdfs::path hosted_dir = profile("hosted");
  const LaunchedBrowser hosted = launch(hosted_dir);
  testing::FakeCloudServer cloud;
  cloud.set_browser_ws_url(hosted.endpoint.ws_url());
  cloud.set_lease_timeout_seconds(600);
  testing::ScopedEnv no_env_url("NORVA_CLOUD_BASE_URL");
  config_set_value("cloud.base_url", cloud.base_url());

  RuntimeSettings settings = test_settings();
  settings.idle_remote_release = milliseconds(300);
  settings.maintenance_interval = milliseconds(50);
  auto runtime = NorvaRuntime::create(settings);
  const ChromeConnectOptions remote{ChromeProfile::kRemote, std::nullopt};
  runtime->run_connect_attempt(remote, kNoStop);
  auto info = std::get<cdp::BrowserConnected>(runtime->browser_status().state);
  EXPECT_TRUE(info.remote);
  EXPECT_EQ(info.source, "remote");
  EXPECT_EQ(info.remote_timeout_seconds, 600u);
  ASSERT_TRUE(info.remote_remaining_seconds.has_value());
  EXPECT_GE(*info.remote_remaining_seconds, 590u);
  EXPECT_TRUE(runtime->uses_hosted_browser());
  EXPECT_EQ(cloud.active_sessions().size(), 1u);

  // The user's disconnect gives the lease back.
  runtime->disconnect();
  EXPECT_TRUE(cloud.wait_for_releases(1, std::chrono::seconds(10)));
  EXPECT_TRUE(cloud.active_sessions().empty());
  EXPECT_FALSE(runtime->uses_hosted_browser());

  // Idle: once nobody has used it for the idle time, maintenance releases it;
  // a run holding the run lock keeps it.
  runtime->run_connect_attempt(remote, kNoStop);
  auto events = runtime->subscribe_status();
  {
    RunLockReadGuard run = runtime->lock_run(Deadline::in(std::chrono::seconds(5)), kNoStop);
    EXPECT_TRUE(runtime->start_maintenance());
    EXPECT_FALSE(runtime->start_maintenance());
    std::this_thread::sleep_for(milliseconds(600));  // longer than the idle time: the held lock must win
    EXPECT_TRUE(runtime->uses_hosted_browser());
  }
  std::vector<cdp::BrowserStatusPayload> seen;
  EXPECT_NE(wait_status(events, seen, [](const auto& s) { return s.is_disconnected(); }), nullptr);
  EXPECT_TRUE(cloud.wait_for_releases(2, std::chrono::seconds(10)));
  EXPECT_TRUE(cloud.active_sessions().empty());

  // A refused lease is a remote-browser failure.
  cloud.fail_leases_with(503, "no capacity");
  try {
    runtime->run_connect_attempt(remote, kNoStop);
    ADD_FAILURE() << "leased";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("remote browser lease failed: HTTP 503: no capacity"));
  }
}

}  // namespace
}  // namespace norva::runtime

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/norva_app.h"
#include "testing/scripted_llm_server.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kCommandTimeout = 180s;

// `norva <site> <command> ...` run as a program, with a temporary home, in a
// headless Chromium of the test's own (reached as the user's existing browser
// through NORVA_CDP_URL) in which the site's hosts are the loopback HTTPS
// fixture server.
class SiteCliBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override { NORVA_REQUIRE_CHROMIUM(); }

  void start_browser(const std::string& host_rules) {
    testing::ChromiumOptions options;
    options.extra_args.push_back(host_rules);
    chromium_.emplace(options);
  }

  platform::ProcessOptions norva(const std::vector<std::string>& args) const {
    platform::ProcessOptions options;
    options.argv = {testing::norva_app_binary().string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env_overrides = {{"HOME", home_.path().string()},
                             {"NORVA_HOME", (home_.path() / ".norva").string()},
                             {"XDG_CONFIG_HOME", (home_.path() / ".config").string()},
                             {"NORVA_TELEMETRY", "off"},
                             {"NORVA_CDP_URL", fmt::format("http://127.0.0.1:{}", chromium_->port())},
                             {"DISPLAY", ""},
                             {"WAYLAND_DISPLAY", ""}};
    options.env_overrides.insert(options.env_overrides.end(), extra_env_.begin(), extra_env_.end());
    return options;
  }

  struct CliRun {
    int code = -1;
    std::string out;
    std::string err;
  };
  CliRun run(const std::vector<std::string>& args) const {
    const platform::ProcessResult result = platform::run_process(norva(args), kCommandTimeout, kNoStop);
    EXPECT_FALSE(result.timed_out) << json(args).dump();
    return {result.exit_code, result.stdout_text, result.stderr_text};
  }

  stdfs::path runs_dir() const { return home_.path() / ".norva" / "runs"; }

  // The run folders whose names end with `label`.
  std::vector<stdfs::path> run_folders(const std::string& label) const {
    std::vector<stdfs::path> found;
    std::error_code ignored;
    for (const auto& entry : stdfs::directory_iterator(runs_dir(), ignored)) {
      if (entry.path().filename().string().ends_with(label)) found.push_back(entry.path());
    }
    return found;
  }

  // The pages the browser has open.
  std::vector<std::string> open_page_urls() const {
    httplib::Client client("127.0.0.1", chromium_->port());
    const auto reply = client.Get("/json/list");
    std::vector<std::string> urls;
    if (!reply) return urls;
    for (const json& target : json::parse(reply->body)) {
      if (target.value("type", "") == "page") urls.push_back(target.value("url", ""));
    }
    return urls;
  }

  bool any_page_on(const std::string& part) const {
    const auto urls = open_page_urls();
    return std::any_of(urls.begin(), urls.end(), [&](const std::string& url) { return url.find(part) != std::string::npos; });
  }

  // The browser lists a closed page a little longer: whether one stays open.
  bool page_stays_open(const std::string& part) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (any_page_on(part)) {
      if (std::chrono::steady_clock::now() > deadline) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::TempDir home_;
  testing::FixtureServer server_{testing::Tls::Yes};
  std::optional<testing::ChromiumBrowser> chromium_;
  std::vector<std::pair<std::string, std::string>> extra_env_;  // more settings of every command
};

std::vector<std::string> video_ids(const json& cards) {
  std::vector<std::string> ids;
  for (const json& card : cards) ids.push_back(card.at("video_id"));
  return ids;
}

TEST_F(SiteCliBrowserTest, ATikTokSearchPrintsTheFixtureCardsAndKeepsItsRunFolder) {
  const stdfs::path fixtures = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "tiktok";
  const std::string search = fs::read_file(fixtures / "search.html");
  const std::string error = fs::read_file(fixtures / "search_error.html");
  server_.route("GET", "/search", [=](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.get_param_value("q") == "dogs" ? error : search, "text/html; charset=utf-8");
  });
  server_.route("GET", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>TikTok</title><main></main>");
  start_browser(fmt::format(
      "--host-resolver-rules=MAP www.tiktok.com 127.0.0.1:{0},MAP v16-webapp.tiktokcdn.com 127.0.0.1:{0},"
      "MAP * ~NOTFOUND",
      server_.port()));

  // The desktop application of the same home is running: the command runs
  // beside it rather than handing over to it.
  testing::NorvaApp app(testing::NorvaApp::Options{.home = home_.path(), .launch = false});

  const CliRun found = run({"tiktok", "search", "coffee", "--num", "3", "--json"});
  ASSERT_EQ(found.code, 0) << found.err;
  EXPECT_EQ(std::count(found.out.begin(), found.out.end(), '\n'), 1) << found.out;
  const json result = json::parse(found.out);
  EXPECT_EQ(result.at("command"), "search");
  EXPECT_EQ(result.at("input"), (json{{"query", "coffee"}, {"num", 3}}));
  EXPECT_EQ(video_ids(result.at("data").at("cards")), (std::vector<std::string>{"7301", "7302", "7303"}))
      << result.dump(2);
  const stdfs::path run_dir(result.at("run_dir").get<std::string>());
  EXPECT_EQ(run_dir.parent_path(), runs_dir());
  const json tool = json::parse(fs::read_file(run_dir / "tool.json"));
  EXPECT_EQ(tool.at("tool"), "tiktok.search");
  EXPECT_EQ(tool.at("status"), "completed");
  EXPECT_EQ(json::parse(fs::read_file(run_dir / "output.json")), result.at("data"));
  // The command's page is closed again.
  EXPECT_FALSE(page_stays_open("tiktok.com")) << json(open_page_urls()).dump();

  // Indented by default.
  const CliRun indented = run({"tiktok", "search", "coffee", "--num", "1"});
  ASSERT_EQ(indented.code, 0) << indented.err;
  EXPECT_NE(indented.out.find("\n  \"command\": \"search\",\n"), std::string::npos) << indented.out;

  // A usage error runs nothing; help is printed on standard output.
  const CliRun usage = run({"tiktok", "search", "--num", "3"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_TRUE(usage.err.starts_with("norva tiktok search: missing required argument QUERY\nusage: norva tiktok search QUERY"))
      << usage.err;
  const CliRun help = run({"tiktok", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: norva tiktok <command>")) << help.out;

  // A search the page refuses: the result is printed and the status says it failed.
  const CliRun refused = run({"tiktok", "search", "dogs"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(json::parse(refused.out).at("data").at("reason"), "search_unavailable");
  EXPECT_NE(refused.err.find("norva tiktok search failed: "), std::string::npos) << refused.err;

  // A tool that fails: its error on standard error, its run folder kept.
  const CliRun blank = run({"tiktok", "search", "   "});
  EXPECT_EQ(blank.code, 1);
  EXPECT_EQ(blank.out, "");
  EXPECT_NE(blank.err.find("norva tiktok search failed: missing required argument: query\n"), std::string::npos)
      << blank.err;
  const auto failed = run_folders("_tiktok_search");
  ASSERT_EQ(failed.size(), 1u);
  const json failed_tool = json::parse(fs::read_file(failed.front() / "tool.json"));
  EXPECT_EQ(failed_tool.at("status"), "failed");
  EXPECT_EQ(failed_tool.at("error"), "missing required argument: query");
}

// A page's terminal controls in a result reach standard output escaped: the
// terminal shows none of them, and the JSON reads back with them.
TEST_F(SiteCliBrowserTest, TerminalControlsOfAPageArePrintedEscaped) {
  const stdfs::path fixtures = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "tiktok";
  std::string page = fs::read_file(fixtures / "search.html");
  const std::string plain = "Cats being cats #cats";
  const std::string controlled = "Cats \u009b2J\u009d0;x\u009c\x7f \u202egnieb\u202c \u2066cats\u2069 \u200f#cats";
  page.replace(page.find(plain), plain.size(), controlled);
  server_.route("GET", "/search", 200, "text/html; charset=utf-8", page);
  server_.route("GET", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>TikTok</title><main></main>");
  start_browser(fmt::format(
      "--host-resolver-rules=MAP www.tiktok.com 127.0.0.1:{0},MAP v16-webapp.tiktokcdn.com 127.0.0.1:{0},"
      "MAP * ~NOTFOUND",
      server_.port()));

  const CliRun found = run({"tiktok", "search", "cats", "--num", "1"});
  ASSERT_EQ(found.code, 0) << found.err;
  for (const std::string raw : {"\u009b", "\u009d", "\u009c", "\x7f", "\u202e", "\u202c", "\u2066", "\u2069", "\u200f"}) {
    EXPECT_EQ(found.out.find(raw), std::string::npos) << json(raw).dump() << " raw in " << found.out;
    EXPECT_EQ(found.err.find(raw), std::string::npos) << json(raw).dump() << " raw in " << found.err;
  }
  // The escapes read back as the page's text.
  EXPECT_NE(json::parse(found.out).dump().find(controlled), std::string::npos) << found.out;
}

// The command's tab is a background tab; a feed of two cards that loads a
// third only once its end comes into view still gives three cards, and asking
// for more says the feed ended.
TEST_F(SiteCliBrowserTest, ATikTokSearchCollectsAFeedThatLoadsOnScroll) {
  const std::string feed = fs::read_file(stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "tiktok" / "search_feed.html");
  server_.route("GET", "/search", 200, "text/html; charset=utf-8", feed);
  start_browser(fmt::format("--host-resolver-rules=MAP www.tiktok.com 127.0.0.1:{},MAP * ~NOTFOUND", server_.port()));

  const CliRun found = run({"tiktok", "search", "coffee", "--num", "3", "--json"});
  ASSERT_EQ(found.code, 0) << found.err;
  const json data = json::parse(found.out).at("data");
  EXPECT_EQ(data.at("count"), 3);
  EXPECT_EQ(video_ids(data.at("cards")), (std::vector<std::string>{"7321", "7322", "7323"})) << data.dump(2);
  EXPECT_FALSE(data.contains("reason")) << data.dump(2);

  const CliRun more = run({"tiktok", "search", "coffee", "--num", "4", "--json"});
  ASSERT_EQ(more.code, 0) << more.err;
  const json all = json::parse(more.out).at("data");
  EXPECT_EQ(all.at("count"), 3);
  EXPECT_EQ(all.at("reason"), "feed_exhausted");
}

// Feeds laid out in a panel of their own that scrolls (the window does not),
// whose class names say nothing of scrolling: each site's search command
// reads them to the limit; with the panel's overflow hidden, nothing can
// scroll it and the command says so instead of calling the feed ended. A
// LinkedIn search that meets the sign-in form fails with login_required.
TEST_F(SiteCliBrowserTest, EachSearchCommandReadsAFeedInItsOwnPanel) {
  const stdfs::path fixtures = stdfs::path(NORVA_FIXTURES_DIR) / "sites";
  const auto panel = [&](const std::string& site, bool stuck) {
    std::string page = fs::read_file(fixtures / site / "search_pane.html");
    if (stuck) page.replace(page.find("overflow-y:auto"), 15, "overflow-y:hidden");
    return page;
  };
  const std::string tiktok = panel("tiktok", false);
  const std::string tiktok_stuck = panel("tiktok", true);
  const std::string linkedin = panel("linkedin", false);
  const std::string linkedin_stuck = panel("linkedin", true);
  const std::string sign_in = fs::read_file(fixtures / "linkedin" / "login.html");
  server_.route("GET", "/search", [tiktok, tiktok_stuck](const httplib::Request& request,
                                                         httplib::Response& response) {
    response.set_content(request.get_param_value("q") == "stuck" ? tiktok_stuck : tiktok, "text/html; charset=utf-8");
  });
  server_.route("GET", "/search/results/people/", [linkedin, linkedin_stuck, sign_in](const httplib::Request& request,
                                                                                    httplib::Response& response) {
    const std::string keywords = request.get_param_value("keywords");
    response.set_content(keywords == "stuck" ? linkedin_stuck : keywords == "tea" ? sign_in : linkedin,
                         "text/html; charset=utf-8");
  });
  std::string douyin_home = fs::read_file(fixtures / "dy" / "search.html");
  douyin_home.replace(douyin_home.find("__MODE__"), 8, "{}");
  server_.route("GET", "/", [douyin_home](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.get_header_value("Host").starts_with("www.douyin.com")
                             ? douyin_home
                             : std::string("<!doctype html><title>Home</title><main></main>"),
                         "text/html; charset=utf-8");
  });
  server_.route("GET", "/search/coffee", 200, "text/html; charset=utf-8", panel("dy", false));
  server_.route("GET", "/search/stuck", 200, "text/html; charset=utf-8", panel("dy", true));
  start_browser(fmt::format(
      "--host-resolver-rules=MAP www.tiktok.com 127.0.0.1:{0},MAP www.douyin.com 127.0.0.1:{0},"
      "MAP www.linkedin.com 127.0.0.1:{0},MAP * ~NOTFOUND",
      server_.port()));

  struct Case {
    std::vector<std::string> args;
    const char* items;
    std::size_t count;
    const char* reason;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {{"tiktok", "search", "coffee"}, "cards", 3, nullptr},
      {{"tiktok", "search", "stuck"}, "cards", 2, "scroll_had_no_effect"},
      {{"dy", "search", "coffee"}, "cards", 3, nullptr},
      {{"dy", "search", "stuck"}, "cards", 2, "scroll_had_no_effect"},
      {{"linkedin", "search", "coffee"}, "results", 3, nullptr},
      {{"linkedin", "search", "stuck"}, "results", 2, "scroll_had_no_effect"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (const char* extra : {"--num", "3", "--json"}) args.push_back(extra);
    const CliRun found = run(args);
    ASSERT_EQ(found.code, 0) << json(args).dump() << found.err;
    const json data = json::parse(found.out).at("data");
    EXPECT_EQ(data.at(c.items).size(), c.count) << json(args).dump() << data.dump(2);
    if (c.reason != nullptr) {
      EXPECT_EQ(data.value("reason", ""), c.reason) << json(args).dump() << data.dump(2);
    } else {
      EXPECT_EQ(data.value("reason", ""), "") << json(args).dump() << data.dump(2);
    }
  }

  const CliRun signed_out = run({"linkedin", "search", "tea", "--wait-seconds", "30", "--json"});
  EXPECT_EQ(signed_out.code, 1) << signed_out.err;
  EXPECT_EQ(json::parse(signed_out.out).at("data").at("reason"), "login_required") << signed_out.out;
  EXPECT_NE(signed_out.err.find("norva linkedin search failed: login_required\n"), std::string::npos)
      << signed_out.err;
}

// A host that takes connections and never answers: the kernel completes the
// handshake of a listening socket, and nothing is ever read or written.
class SilentHost {
 public:
  SilentHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listening socket";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentHost() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The wait bounds every page opening of a command: against a site that never
// answers, the command ends soon after its waits (the move to the site, then
// the opening of the search, of the profile, or of the post and of its player
// page, each within --wait-seconds) with the site's silence in a sentence, instead of
// waiting out the least wait a page gets once TikTok answers, and meanwhile
// the search says on standard error that it started and still runs.
TEST_F(SiteCliBrowserTest, AWaitBoundsEveryPageCommandAndTheCommandSaysItStillRuns) {
  const SilentHost host;
  start_browser(fmt::format("--host-resolver-rules=MAP www.tiktok.com 127.0.0.1:{},MAP * ~NOTFOUND", host.port()));
  struct Case {
    std::vector<std::string> args;
    const char* reading;  // the JSON pointer of the failed reading
    const char* reason;
    // Two or three openings of 5 s each (the start page, then the search, the
    // profile, or the post and its player page), and the closing of the tab.
    std::chrono::seconds bound;
  };
  const std::vector<Case> cases = {
      {{"tiktok", "search", "coffee", "--num", "3"}, "/data", "search_navigation_timeout", 20s},
      {{"tiktok", "author", "ann"}, "/data", "navigation_timeout", 20s},
      {{"tiktok", "get-videos", "--video", "7300000000000000001"}, "/data/videos/0", "navigation_timeout", 25s},
  };
  std::optional<CliRun> search;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (const char* extra : {"--wait-seconds", "5", "--json"}) args.push_back(extra);
    const std::string name = "norva tiktok " + c.args[1];
    const auto started = std::chrono::steady_clock::now();
    const CliRun silent = run(args);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(silent.code, 1) << name << "\n" << silent.err;
    EXPECT_LT(took, c.bound) << name << "\n" << silent.err;
    ASSERT_EQ(std::count(silent.out.begin(), silent.out.end(), '\n'), 1) << silent.out;
    const json reading = json::parse(silent.out).at(json::json_pointer(c.reading));
    EXPECT_EQ(reading.at("reason"), c.reason) << silent.out;
    // The site that kept silent, not the browser's internal error page.
    EXPECT_EQ(reading.at("error"), "TikTok did not answer within 5 s") << silent.out;
    EXPECT_EQ(silent.out.find("chrome-error"), std::string::npos) << silent.out;
    EXPECT_TRUE(silent.err.starts_with(name + ": started\n")) << silent.err;
    if (c.args[1] == "search") search = silent;
  }

  ASSERT_TRUE(search);
  EXPECT_NE(search->err.find("norva tiktok search failed: TikTok did not answer within 5 s\n"), std::string::npos)
      << search->err;
  const std::string still = "\nnorva tiktok search: still running (";
  const std::size_t at = search->err.find(still);
  ASSERT_NE(at, std::string::npos) << search->err;
  const std::size_t digits = search->err.find_first_not_of("0123456789", at + still.size());
  EXPECT_GT(digits, at + still.size()) << search->err;
  EXPECT_EQ(search->err.substr(digits, 4), " s)\n") << search->err;
}

// The browser-run limit counts the runs of every norva process of one data
// folder: while a task of the desktop application holds the only slot, a
// site command is refused at once with the busy browser; once the task is
// done, the command runs.
TEST_F(SiteCliBrowserTest, TheRunLimitCountsTheTasksOfTheAppOfTheSameDataFolder) {
  const stdfs::path fixtures = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "tiktok";
  server_.route("GET", "/search", 200, "text/html; charset=utf-8", fs::read_file(fixtures / "search.html"));
  server_.route("GET", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>TikTok</title><main></main>");
  start_browser(fmt::format("--host-resolver-rules=MAP www.tiktok.com 127.0.0.1:{0},MAP * ~NOTFOUND", server_.port()));
  extra_env_ = {{"NORVA_MAX_BROWSER_RUNS", "1"}};

  // The task's model thinks until the test lets it answer: meanwhile the
  // task holds its browser slot.
  testing::ScriptedLlmServer model;
  model.push_held(testing::ScriptedLlmServer::text_reply("Two cafés are open."));
  testing::NorvaApp app(testing::NorvaApp::Options{
      .env = {{"NORVA_CDP_URL", fmt::format("http://127.0.0.1:{}", chromium_->port())},
              {"NORVA_DEEPSEEK_BASE_URL", model.base_url()},
              {"DEEPSEEK_API_KEY", "sk-cli-test"},
              {"NORVA_MAX_BROWSER_RUNS", "1"}},
      .home = home_.path()});
  const auto started = app.invoke("agent_task_start", {{"task", "find coffee"}, {"sites", {"web"}}, {"provider", "deepseek"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string task_id = started.json().at("task_id");
  ASSERT_TRUE(model.wait_for_requests(1, 60s)) << app.stderr_text();

  const CliRun busy = run({"tiktok", "search", "coffee", "--num", "1", "--json"});
  EXPECT_EQ(busy.code, 1) << busy.err;
  EXPECT_EQ(busy.out, "");
  EXPECT_NE(busy.err.find("norva tiktok search failed: the browser is busy: 1 of 1 browser run slots are in use\n"),
            std::string::npos)
      << busy.err;

  model.release();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = app.invoke("agent_task_get", {{"taskId", task_id}}).json().value("status", "");
    if (status == "completed") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status, "completed") << app.stderr_text();
  const CliRun after = run({"tiktok", "search", "coffee", "--num", "1", "--json"});
  EXPECT_EQ(after.code, 0) << after.err;
  EXPECT_EQ(video_ids(json::parse(after.out).at("data").at("cards")), (std::vector<std::string>{"7301"}));
}

// A checkpoint where the post should be, and a profile page that never shows
// the profile, are failures of their commands: the first at its first reading
// (no wait run out), the second with exit status 1 and its reason.
TEST_F(SiteCliBrowserTest, AGatedPostAndAnUnloadedProfileFailTheirCommands) {
  const stdfs::path fixtures = stdfs::path(NORVA_FIXTURES_DIR) / "sites";
  server_.route("GET", "/p/ABCDE12345/", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/challenge/");
  });
  server_.route("GET", "/challenge/", 200, "text/html; charset=utf-8",
                fs::read_file(fixtures / "instagram" / "challenge.html"));
  server_.route("GET", "/in/some-profile-id/", 200, "text/html; charset=utf-8",
                "<!doctype html><html><body><main></main></body></html>");
  start_browser(fmt::format(
      "--host-resolver-rules=MAP www.instagram.com 127.0.0.1:{0},MAP www.linkedin.com 127.0.0.1:{0},MAP * ~NOTFOUND",
      server_.port()));

  const CliRun gated = run({"instagram", "get-posts", "--post", "https://www.instagram.com/p/ABCDE12345/",
                            "--wait-seconds", "5", "--num-comments", "0", "--json"});
  EXPECT_EQ(gated.code, 1) << gated.err;
  const json entry = json::parse(gated.out).at("data").at("posts").at(0);
  EXPECT_EQ(entry.at("reason"), "challenge_required") << entry.dump(2);
  EXPECT_FALSE(entry.at("entity").contains("reason")) << "the wait was run out: " << entry.dump(2);

  const CliRun unloaded = run({"linkedin", "profile", "some-profile-id", "--wait-seconds", "3", "--json"});
  EXPECT_EQ(unloaded.code, 1) << unloaded.err;
  EXPECT_EQ(json::parse(unloaded.out).at("data").at("reason"), "profile_not_hydrated");
  EXPECT_NE(unloaded.err.find("norva linkedin profile failed: profile_not_hydrated\n"), std::string::npos)
      << unloaded.err;
}

// X's page application where likes live on the server: one POST per trusted
// click on Like, so the server's count proves how many clicks reached X.
class XCliBrowserTest : public SiteCliBrowserTest {
 protected:
  void SetUp() override {
    SiteCliBrowserTest::SetUp();
    const stdfs::path folder = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "x";
    const std::string app = fs::read_file(folder / "app.html");
    for (const char* path : {"/home", "/me", "/alice/status/8101"}) {
      server_.route("GET", path, [app](const httplib::Request&, httplib::Response& response) {
        response.set_content(app, "text/html; charset=utf-8");
      });
    }
    server_.route("GET", "/fixture/state", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      const json state = {{"signed_in", true},   {"liked", liked_},      {"followed", json::array()},
                          {"never_flip", false}, {"flip_ms", 300},       {"posts", json::array()},
                          {"composer_text", ""}, {"cover_like", false},  {"sticky_card", false},
                          {"actor", "me"},       {"replies", json::array()}};
      response.set_content(state.dump(), "application/json");
    });
    server_.route("POST", "/fixture/act", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      if (request.has_param("like")) {
        liked_.insert(request.get_param_value("like"));
        ++likes_[request.get_param_value("like")];
      }
      response.set_content("{}", "application/json");
    });
    server_.route("GET", "/fixture/log", 200, "text/plain", "");
    // A search page that never fills in.
    server_.route("GET", "/search", 200, "text/html; charset=utf-8",
                  "<!doctype html><title>Search / X</title><body><p>Loading</p></body>");
    start_browser(fmt::format(
        "--host-resolver-rules=MAP x.com 127.0.0.1:{0},MAP www.x.com 127.0.0.1:{0},MAP twitter.com 127.0.0.1:{0},"
        "MAP * ~NOTFOUND",
        server_.port()));
  }

  int likes(const std::string& post) {
    std::lock_guard lock(mutex_);
    return likes_[post];
  }

  std::mutex mutex_;
  std::set<std::string> liked_;     // guarded by mutex_
  std::map<std::string, int> likes_;  // guarded by mutex_
};

// A write through the command line goes through the receipts as in a task:
// the same like twice clicks once, and the second is a replay.
TEST_F(XCliBrowserTest, TheSameLikeTwiceSendsOnceAndReplaysTheSecond) {
  const CliRun first = run({"x", "like", "https://x.com/alice/status/8101", "--wait-seconds", "10", "--json"});
  ASSERT_EQ(first.code, 0) << first.err << first.out;
  const json liked = json::parse(first.out);
  EXPECT_EQ(liked.at("command"), "like");
  EXPECT_EQ(liked.at("data").at("status"), "committed") << liked.dump(2);
  EXPECT_EQ(liked.at("data").at("submit_click_count"), 1);
  EXPECT_EQ(likes("8101"), 1);

  const CliRun second = run({"x", "like", "https://x.com/alice/status/8101", "--wait-seconds", "10", "--json"});
  ASSERT_EQ(second.code, 0) << second.err << second.out;
  const json again = json::parse(second.out);
  EXPECT_EQ(again.at("data").at("idempotent_replay"), true) << again.dump(2);
  EXPECT_EQ(again.at("data").at("action_id"), liked.at("data").at("action_id"));
  EXPECT_EQ(again.at("data").at("submit_click_count"), 0);
  EXPECT_EQ(likes("8101"), 1);
  EXPECT_NE(first.out, second.out);
}

// Ctrl-C while a search waits for its page: the run stops through its stop
// token, its page is closed and its record says it was interrupted.
TEST_F(XCliBrowserTest, CtrlCStopsALongCommandAndLeavesItsRecords) {
  platform::ChildProcess command(norva({"x", "search", "coffee", "--wait-seconds", "120"}));
  // The search has opened its page and waits for it to fill in.
  const auto deadline = std::chrono::steady_clock::now() + kCommandTimeout;
  const auto searched = [&] {
    const auto requests = server_.requests();
    return std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/search"; });
  };
  while (!searched() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(searched()) << command.stderr_text();
  const auto folders = run_folders("_x_search_coffee");
  ASSERT_EQ(folders.size(), 1u);
  ASSERT_EQ(json::parse(fs::read_file(folders.front() / "tool.json")).at("status"), "running");

  ASSERT_EQ(::kill(command.pid(), SIGINT), 0);
  const auto status = command.wait(30s);
  ASSERT_TRUE(status.has_value()) << "norva did not end";
  EXPECT_EQ(status->exit_code, 130) << command.stderr_text();
  EXPECT_NE(command.stderr_text().find("norva x search: stopping\n"), std::string::npos) << command.stderr_text();
  const json tool = json::parse(fs::read_file(folders.front() / "tool.json"));
  EXPECT_EQ(tool.at("status"), "interrupted") << tool.dump(2);
  EXPECT_FALSE(stdfs::exists(folders.front() / "output.json"));
  // A page stopped in the middle of its navigation may need asking twice.
  EXPECT_FALSE(page_stays_open("x.com/search")) << json(open_page_urls()).dump() << command.stderr_text();
}

// Xiaohongshu through the command line: get-notes, search and comment run
// their tools in run folders of their own; the same comment twice sends once
// and replays the second.
class XhsCliBrowserTest : public SiteCliBrowserTest {
 protected:
  void SetUp() override {
    SiteCliBrowserTest::SetUp();
    const stdfs::path folder = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "xhs";
    // The signed-in home feed with its search box; a search shows the grid
    // whose cards open their notes in an overlay.
    server_.mount("/xhs", folder);
    const std::string explore = fs::read_file(folder / "search_composer_trusted.html");
    server_.route("GET", "/explore", [explore](const httplib::Request&, httplib::Response& response) {
      response.set_content(explore, "text/html; charset=utf-8");
    });
    const std::string grid = fs::read_file(folder / "notes_grid.html");
    // "coffee": a results feed of two cards that loads a third from the feed
    // endpoint once its end comes into view.
    std::string feed = fs::read_file(folder / "search_results.html");
    feed.replace(feed.find("{{DISTANCE}}"), 12, "no");
    for (const char* path : {"/search_result", "/search_result/"}) {
      server_.route("GET", path, [this, grid, feed](const httplib::Request& request, httplib::Response& response) {
        if (request.get_param_value("keyword") == "coffee") {
          response.set_content(feed, "text/html; charset=utf-8");
          return;
        }
        std::string page = grid;
        std::lock_guard lock(mutex_);
        if (second_page_ > 0) {
          // The grid reads its modes from the address: a second page of cards
          // that loads when the end of the feed is drawn.
          page.replace(page.find("<body>"), 6,
                       fmt::format("<body><script>history.replaceState(null, '', location.pathname + "
                                   "location.search + '&more={}');</script>",
                                   second_page_));
        }
        response.set_content(page, "text/html; charset=utf-8");
      });
    }
    server_.route("GET", "/api/feed", [](const httplib::Request& request, httplib::Response& response) {
      const bool first = request.get_param_value("page") == "0";
      json cards = json::array();
      for (int i = first ? 0 : 2; i < (first ? 2 : 3); ++i) {
        cards.push_back({{"id", fmt::format("66{:022x}", i)}, {"title", fmt::format("coffee {}", i)}, {"likes", "12"}});
      }
      response.set_content(json{{"cards", cards}, {"has_more", first}}.dump(), "application/json");
    });
    // An author's profile whose first cards open their note in an overlay.
    std::string profile = fs::read_file(folder / "author_profile.html");
    for (const auto& [placeholder, value] : std::map<std::string, std::string>{
             {"{{VARIANT}}", "verified"}, {"{{TOTAL}}", "20"}, {"{{PAGE}}", "6"}, {"{{SIGNED}}", "in"}, {"{{DEAD}}", ""}}) {
      profile.replace(profile.find(placeholder), placeholder.size(), value);
    }
    server_.route("GET", "/user/profile/coffee8", [profile](const httplib::Request&, httplib::Response& response) {
      response.set_content(profile, "text/html; charset=utf-8");
    });
    const std::string note = fs::read_file(folder / "note_page.html");
    server_.route("GET", "/explore/img1", [note](const httplib::Request&, httplib::Response& response) {
      response.set_content(note, "text/html; charset=utf-8");
    });
    const std::string comment = fs::read_file(folder / "comment_note.html");
    server_.route("GET", "/explore/c1", [comment](const httplib::Request&, httplib::Response& response) {
      response.set_content(comment, "text/html; charset=utf-8");
    });
    server_.route("GET", "/api/fixture/comments", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      response.set_content(posted_.dump(), "application/json");
    });
    server_.route("POST", "/api/sns/web/v1/comment/post",
                  [this](const httplib::Request& request, httplib::Response& response) {
                    const json body = json::parse(request.body);
                    std::lock_guard lock(mutex_);
                    const std::string id = "new" + std::to_string(posted_.size() + 1);
                    posted_.push_back({{"id", id}, {"text", body.at("content")}, {"author", body.at("author")}});
                    response.set_content(json{{"id", id}}.dump(), "application/json");
                  });
    start_browser(
        fmt::format("--host-resolver-rules=MAP www.xiaohongshu.com 127.0.0.1:{0},MAP * ~NOTFOUND", server_.port()));
  }

  std::size_t posts() {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }

  std::mutex mutex_;
  json posted_ = json::array();  // guarded by mutex_
  int second_page_ = 0;          // guarded by mutex_: cards on the feed's second page
};

TEST_F(XhsCliBrowserTest, GetNotesAndSearchRunInTheirOwnRunFolders) {
  const CliRun notes = run({"xhs", "get-notes", "--note", "img1=tok", "--num-comments", "1", "--json"});
  ASSERT_EQ(notes.code, 0) << notes.err << notes.out;
  const json result = json::parse(notes.out);
  EXPECT_EQ(result.at("command"), "get-notes");
  EXPECT_EQ(result.at("input").at("notes"), (json::array({{{"note_id", "img1"}, {"xsec_token", "tok"}}})));
  EXPECT_NE(result.at("data").dump().find("咖啡豆推荐"), std::string::npos) << result.dump(2);
  EXPECT_TRUE(result.at("data").contains("run")) << result.dump(2);
  const stdfs::path run_dir(result.at("run_dir").get<std::string>());
  EXPECT_TRUE(run_dir.filename().string().ends_with("_xhs_get-notes")) << run_dir;
  EXPECT_EQ(json::parse(fs::read_file(run_dir / "tool.json")).at("status"), "completed");
  // The tool's own result, without the run object the command adds.
  json data = result.at("data");
  data.erase("run");
  EXPECT_EQ(json::parse(fs::read_file(run_dir / "output.json")), data);

  // A note without its token is refused before any page work.
  const CliRun bare = run({"xhs", "get-notes", "--note", "img1"});
  EXPECT_EQ(bare.code, 1);
  EXPECT_NE(bare.err.find("--note expects NOTE_ID=XSEC_TOKEN, got: img1"), std::string::npos) << bare.err;

  const CliRun search = run({"xhs", "search", "咖啡", "--num-notes", "2", "--json"});
  ASSERT_EQ(search.code, 0) << search.err << search.out;
  const json found = json::parse(search.out);
  EXPECT_EQ(found.at("command"), "search");
  EXPECT_NE(found.at("data").dump().find("咖啡笔记"), std::string::npos) << found.dump(2);
  const stdfs::path search_dir(found.at("run_dir").get<std::string>());
  EXPECT_EQ(json::parse(fs::read_file(search_dir / "tool.json")).at("status"), "completed");
  EXPECT_TRUE(stdfs::exists(search_dir / "output.json"));
}

// The command's tab is a background tab; a results feed that loads its third
// card only once its end comes into view still gives all three, and asking for
// more says the feed ended.
TEST_F(XhsCliBrowserTest, APreviewSearchCollectsAFeedThatLoadsOnScroll) {
  const CliRun found = run({"xhs", "search", "coffee", "--preview", "--num-notes", "3", "--json"});
  ASSERT_EQ(found.code, 0) << found.err << found.out;
  const json data = json::parse(found.out).at("data");
  ASSERT_EQ(data.at("cards").size(), 3u) << data.dump(2);
  EXPECT_EQ(data.at("cards")[2].at("title"), "coffee 2");
  EXPECT_FALSE(data.contains("reason")) << data.dump(2);

  const CliRun more = run({"xhs", "search", "coffee", "--preview", "--num-notes", "4", "--json"});
  ASSERT_EQ(more.code, 0) << more.err << more.out;
  const json all = json::parse(more.out).at("data");
  EXPECT_EQ(all.at("cards").size(), 3u) << all.dump(2);
  EXPECT_EQ(all.at("reason"), "feed_exhausted");
}

// The feed's first page holds four cards: six notes asked for are read
// across both pages, on the tab the command opens for itself.
TEST_F(XhsCliBrowserTest, ASearchForMoreNotesThanTheFirstPageReadsTheFeedsSecondPage) {
  {
    std::lock_guard lock(mutex_);
    second_page_ = 4;
  }
  const CliRun search = run({"xhs", "search", "咖啡", "--num-notes", "6", "--num-comments", "0", "--json"});
  ASSERT_EQ(search.code, 0) << search.err << search.out;
  const json found = json::parse(search.out);
  std::vector<std::string> ids;
  for (const json& note : found.at("data").at("notes")) ids.push_back(note.at("entity").at("note_id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n2", "n3", "n4", "m1", "m2"})) << found.dump(2);
  EXPECT_FALSE(found.at("data").contains("feed_exhausted"));
}

TEST_F(XhsCliBrowserTest, TheAuthorCommandScansTheAuthorsNotesInItsRunFolder) {
  const CliRun author = run({"xhs", "author", "coffee8", "--num-notes", "2", "--num-comments", "1", "--json"});
  ASSERT_EQ(author.code, 0) << author.err << author.out;
  const json result = json::parse(author.out);
  EXPECT_EQ(result.at("command"), "author");
  const json& data = result.at("data");
  ASSERT_EQ(data.at("notes").size(), 2u) << result.dump(2);
  EXPECT_EQ(data.at("notes")[1].at("entity").at("title"), "拿铁拉花") << result.dump(2);
  EXPECT_EQ(data.at("profile").at("followers"), "1.2万");
  const stdfs::path run_dir(result.at("run_dir").get<std::string>());
  EXPECT_TRUE(run_dir.filename().string().ends_with("_xhs_author_coffee8")) << run_dir;
  EXPECT_EQ(json::parse(fs::read_file(run_dir / "tool.json")).at("status"), "completed");
  EXPECT_TRUE(stdfs::exists(run_dir / "stats" / "scan.json"));

  // An id that would lead the tab elsewhere is refused before any page work.
  const CliRun elsewhere = run({"xhs", "author", "a/../b"});
  EXPECT_EQ(elsewhere.code, 1);
  EXPECT_NE(elsewhere.err.find("author_id must be non-empty ASCII letters/digits"), std::string::npos)
      << elsewhere.err;
}

TEST_F(XhsCliBrowserTest, TheSameCommentTwiceSendsOnceAndReplaysTheSecond) {
  const std::vector<std::string> args = {"xhs", "comment", "https://www.xiaohongshu.com/explore/c1?xsec_token=tok",
                                         "--text", "好喝！", "--wait-seconds", "10", "--json"};
  const CliRun first = run(args);
  ASSERT_EQ(first.code, 0) << first.err << first.out;
  const json posted = json::parse(first.out);
  EXPECT_EQ(posted.at("command"), "comment");
  EXPECT_EQ(posted.at("data").at("status"), "committed") << posted.dump(2);
  EXPECT_EQ(posted.at("data").at("submit_click_count"), 1);
  EXPECT_TRUE(stdfs::path(posted.at("run_dir").get<std::string>()).filename().string().ends_with("_xhs_comment"));
  EXPECT_EQ(posts(), 1u);

  const CliRun second = run(args);
  ASSERT_EQ(second.code, 0) << second.err << second.out;
  const json again = json::parse(second.out);
  EXPECT_EQ(again.at("data").at("idempotent_replay"), true) << again.dump(2);
  EXPECT_EQ(again.at("data").at("action_id"), posted.at("data").at("action_id"));
  EXPECT_EQ(again.at("data").at("submit_click_count"), 0);
  EXPECT_EQ(posts(), 1u);

  // A line break in the text is refused before the page is touched.
  const CliRun broken = run({"xhs", "comment", "https://www.xiaohongshu.com/explore/c1?xsec_token=tok", "--text",
                             "a\nb"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_NE(broken.err.find("comment text must not contain line breaks or control characters"), std::string::npos)
      << broken.err;
  EXPECT_EQ(posts(), 1u);
}

}  // namespace
}  // namespace norva

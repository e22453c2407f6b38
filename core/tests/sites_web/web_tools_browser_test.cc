#include <httplib.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "agent/loop/model_turn.h"
#include "agent/runs/utf8_text.h"
#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "sites/web/tools.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/forwarding_proxy.h"
#include "testing/test_env.h"
#include "util/config.h"
#include "util/error.h"
#include "util/stop.h"
#include "util/text.h"

namespace norva::sites::web {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "web" / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where the policy's test resolver says the fixture names live, and what a
// connection to the site server counts as: 93.184.216.34 is an ordinary
// globally routed unicast address, outside every private, local and
// special-purpose range, so the policy takes it as public. Nothing is sent
// there: the browser maps every name to 127.0.0.1.
const IpAddress kPublicStandIn = boost::asio::ip::make_address("93.184.216.34");

// The public-web tools on a real Chromium. The browser sends every name to the
// loopback fixture servers; the policy sees them through a resolver that
// answers kPublicStandIn for the fixture names and 10.0.0.7 for lan.example,
// and takes connections to the site server's port as ones to kPublicStandIn.
// The secret server is loopback to the policy too: it must never be reached.
class WebToolsBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    config_set_value("browser.action_speeds.other", "instant");
    secret_.route("GET", "/secret", 200, "text/html", "<html><body><p>TOP SECRET TEXT</p></body></html>");
    const std::string local = secret_.url("/secret");
    const std::string lan = "http://lan.example:" + std::to_string(secret_.port()) + "/secret";
    site_.route("GET", "/search/", 200, "text/html", fixture("arxiv_search.html"));
    site_.route("GET", "/abs/2501.00001", 200, "text/html", fixture("arxiv_abs.html"));
    site_.route("GET", "/list", 200, "text/html",
                text::replace_all(fixture("list.html"), "{{PORT}}", std::to_string(secret_.port())));
    site_.route("GET", "/controls", 200, "text/html",
                text::replace_all(text::replace_all(fixture("controls.html"), "{{LOCAL}}", local), "{{LAN}}", lan));
    site_.route("GET", "/redirect-local",
                [local](const httplib::Request&, httplib::Response& res) { res.set_redirect(local, 302); });
    site_.route("GET", "/redirect-lan",
                [lan](const httplib::Request&, httplib::Response& res) { res.set_redirect(lan, 302); });
    // Moves itself to the secret server a moment after it loaded.
    site_.route("GET", "/self-move", 200, "text/html",
                "<html><body><p>Public page that moves</p><script>setTimeout(() => { location.href = " +
                    nlohmann::json(local).dump() + "; }, 1500);</script></body></html>");
    // Over plain http, so that its http frames are no mixed content the
    // browser would drop by itself.
    plain_.route("GET", "/framed", 200, "text/html",
                 "<html><body><p>Public page with frames</p><iframe src=\"" + local + "\"></iframe><iframe src=\"" +
                     lan + "\"></iframe><iframe src=\"/public-frame\"></iframe></body></html>");
    plain_.route("GET", "/public-frame", 200, "text/html", "<html><body>public frame</body></html>");
    site_.mount("/sites/web", std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "web");
    browser_ = std::make_unique<testing::ChromiumBrowser>();
    client_ = cdp::RawCdpClient::connect(browser_->ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
    const std::string target_id = client_->call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId");
    const std::string session_id =
        client_->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
    connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
    page_ = cdp::PageSession::create(connection_, target_id, session_id, *client_, cdp::RemoteBrowser::No,
                                     cdp::BackgroundTab::No);
    tools_ = web_tools(page_, policy());
  }

  WebPolicy policy() {
    return WebPolicy{resolver(), [site = site_.port(), plain = plain_.port()](const IpAddress& address,
                                                                             std::uint16_t port) {
                       return address.is_loopback() && (port == site || port == plain) ? kPublicStandIn : address;
                     }};
  }

  HostResolver resolver() {
    return [this](const std::string& host, std::uint16_t, std::stop_token) {
      {
        std::lock_guard lock(mutex_);
        lookups_[host] += 1;
      }
      if (host == "lan.example") return std::vector<IpAddress>{boost::asio::ip::make_address("10.0.0.7")};
      if (host == "arxiv.org" || host.ends_with(".example") || host == "site.test") {
        return std::vector<IpAddress>{kPublicStandIn};
      }
      throw Error("Name or service not known");
    };
  }

  std::string site_url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(site_.port()) + path;
  }

  agent::AgentTool& tool(const std::string& name) {
    for (const auto& t : tools_) {
      if (t->name() == name) return *t;
    }
    throw std::runtime_error("no tool " + name);
  }

  // The result's JSON, failing the test on an error result.
  nlohmann::json run(const std::string& name, nlohmann::json input) {
    const agent::ToolResult result = tool(name).call(std::move(input), context_);
    EXPECT_FALSE(result.is_error);
    return nlohmann::json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
  }

  std::string failure(const std::string& name, nlohmann::json input) {
    try {
      tool(name).call(std::move(input), context_);
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }

  nlohmann::json page_eval(const std::string& script) { return page_->evaluate_without_snapshot(script, kNoStop); }
  std::string tab_url() { return page_eval("location.href").get<std::string>(); }

  void open(const std::string& url) { run("web_navigate", {{"url", url}}); }

  testing::TempHome home_;
  testing::TempDir run_dir_;
  agent::ToolContext context_{"run", run_dir_.path()};
  testing::FixtureServer site_{testing::Tls::Yes};
  testing::FixtureServer plain_;
  testing::FixtureServer secret_;
  std::unique_ptr<testing::ChromiumBrowser> browser_;
  std::optional<cdp::RawCdpClient> client_;
  cdp::BrowserConnection connection_;
  std::shared_ptr<cdp::PageSession> page_;
  ToolList tools_;
  std::mutex mutex_;
  std::map<std::string, int> lookups_;
};

TEST_F(WebToolsBrowserTest, NavigateNormalisesAndReturnsPageInformation) {
  const nlohmann::json info =
      run("web_navigate", {{"url", "  HTTPS://ARXIV.ORG:" + std::to_string(site_.port()) + "  "}});
  EXPECT_EQ(info.at("url"), site_url("arxiv.org", "/"));
  for (const char* key : {"h", "ph", "pw", "readyState", "sx", "sy", "title", "url", "w"}) {
    EXPECT_TRUE(info.contains(key)) << key;
  }
  // A refused URL sends no navigation: the tab stays where it was.
  const nlohmann::json entries = page_eval("history.length");
  EXPECT_EQ(failure("web_navigate", {{"url", "https://lan.example/"}}),
            "URL host resolves to a private or local network address");
  EXPECT_EQ(tab_url(), site_url("arxiv.org", "/"));
  EXPECT_EQ(page_eval("history.length"), entries);
}

TEST_F(WebToolsBrowserTest, ReadListsVisibleControlsWithoutValues) {
  EXPECT_EQ(failure("web_read", {{"scroll_by", 100}}), "");  // about:blank reads fine
  open(site_url("arxiv.org", "/search/?query=agents"));
  EXPECT_EQ(failure("web_read", {{"scroll_by", 300}}),
            "arXiv search results require web_collect_links with url_contains '/abs/'");

  open(site_url("arxiv.org", "/abs/2501.00001"));
  const agent::ToolResult raw = tool("web_read").call({{"wait_ms", 0}}, context_);
  const std::string text = std::get<agent::TextBlock>(raw.content.at(0)).text;
  // Keys sorted at every level.
  std::vector<std::size_t> at;
  for (const char* key : {"controls", "ready_state", "scroll", "text", "title", "url"}) {
    at.push_back(text.find(std::string("\n  \"") + key + "\": "));
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_LT(text.find("\"input_type\""), text.find("\"placeholder\""));
  EXPECT_EQ(text.find("prefilled-secret-value"), std::string::npos);

  const nlohmann::json snapshot = nlohmann::json::parse(text);
  EXPECT_EQ(snapshot.at("title"), "[2501.00001] Retrieval for long-context agents");
  EXPECT_NE(snapshot.at("text").get<std::string>().find("Abstract: We study retrieval"), std::string::npos);
  EXPECT_EQ(snapshot.at("text").get<std::string>().find("\n\n\n"), std::string::npos);
  const nlohmann::json& controls = snapshot.at("controls");
  ASSERT_EQ(controls.size(), 4u) << controls.dump();
  EXPECT_EQ(controls[0].at("kind"), "link");
  EXPECT_EQ(controls[0].at("url"), site_url("arxiv.org", "/pdf/2501.00001"));
  EXPECT_EQ(controls[1].at("kind"), "input");
  EXPECT_EQ(controls[1].at("input_type"), "input");
  EXPECT_EQ(controls[1].at("placeholder"), "Search arXiv");
  EXPECT_EQ(controls[1].at("text"), "Search arXiv");
  EXPECT_EQ(controls[2].at("kind"), "button");
  EXPECT_EQ(controls[3].at("text"), "");  // white-space text counts as text
  EXPECT_EQ(controls[3].at("ref"), "w4");
  EXPECT_EQ(page_eval("document.querySelectorAll('[data-norva-web-ref]').length"), 4);

  const nlohmann::json clamped = run("web_read", {{"wait_ms", 0}, {"max_chars", 5}});
  EXPECT_EQ(clamped.at("text").get<std::string>().size(), snapshot.at("text").get<std::string>().size() < 1000
                                                              ? snapshot.at("text").get<std::string>().size()
                                                              : 1000u);
}

TEST_F(WebToolsBrowserTest, ReadTagsAtMostTwoHundredControlsAndRetagsOnEachRead) {
  open(site_url("site.example", "/sites/web/many_controls.html"));
  const nlohmann::json all = run("web_read", {{"wait_ms", 0}, {"max_controls", 1000}});
  ASSERT_EQ(all.at("controls").size(), 200u);
  EXPECT_EQ(all.at("controls")[0].at("text"), "Button 1");
  EXPECT_EQ(all.at("controls")[199].at("ref"), "w200");
  const nlohmann::json few = run("web_read", {{"wait_ms", 0}, {"max_controls", 0}});
  ASSERT_EQ(few.at("controls").size(), 1u);
  EXPECT_EQ(page_eval("document.querySelectorAll('[data-norva-web-ref]').length"), 1);
}

// A long page read at the largest size: its text and controls together pass
// the limit every tool result is fitted to, so the read cuts its own text to
// fit beside its controls and says so; the model gets the read unchanged
// instead of a generic cut to a few hundred characters.
TEST_F(WebToolsBrowserTest, ALongReadFitsItselfUnderTheToolResultLimit) {
  open(site_url("site.example", "/sites/web/long_article.html"));
  const agent::ToolResult result = tool("web_read").call({{"wait_ms", 0}, {"max_chars", 30000}}, context_);
  const std::string text = std::get<agent::TextBlock>(result.content.at(0)).text;
  EXPECT_LE(agent::utf8::char_count(text), agent::kToolResultHistoryChars);
  const nlohmann::json read = nlohmann::json::parse(text);
  EXPECT_GE(agent::utf8::char_count(read.at("text").get<std::string>()), 20000u);
  EXPECT_NE(read.at("text").get<std::string>().find("Paragraph 1 begins here."), std::string::npos);
  EXPECT_EQ(read.at("controls").size(), 30u);
  const std::size_t page_chars = agent::utf8::char_count(
      page_eval("document.body.innerText.replace(/\\n{3,}/g, '\\n\\n')").get<std::string>());
  EXPECT_EQ(read.at("page_text_chars"), page_chars);
  EXPECT_TRUE(read.at("truncated").get<std::string>().starts_with(fmt::format(
      "page text is {} characters, of which the first {} are kept", page_chars,
      agent::utf8::char_count(read.at("text").get<std::string>()))))
      << read.at("truncated");

  const auto history = agent::compact_history_images(result.content);
  EXPECT_EQ(std::get<agent::TextBlock>(history.at(0)).text, text);

  // A read that fits is left as it was.
  EXPECT_FALSE(run("web_read", {{"wait_ms", 0}}).contains("truncated"));
}

// A page the size of a real documentation page: its 80 controls with long
// absolute addresses take more than a third of the tool result. A read at the
// largest size keeps 20,000 characters of text, a prefix of the page's, and
// lets controls from the end go; a default read keeps all of them.
TEST_F(WebToolsBrowserTest, AReadOfARealSizedPageKeepsItsTextBeforeItsControls) {
  open(site_url("site.example", "/sites/web/doc_page.html"));
  const std::string page_text =
      page_eval("document.body.innerText.replace(/\\n{3,}/g, '\\n\\n')").get<std::string>();
  ASSERT_GE(agent::utf8::char_count(page_text), 100000u);
  const agent::ToolResult result = tool("web_read").call({{"wait_ms", 0}, {"max_chars", 30000}}, context_);
  const std::string rendered = std::get<agent::TextBlock>(result.content.at(0)).text;
  EXPECT_LE(agent::utf8::char_count(rendered), agent::kToolResultHistoryChars);
  const nlohmann::json read = nlohmann::json::parse(rendered);
  const std::string text = read.at("text");
  EXPECT_GE(agent::utf8::char_count(text), 20000u);
  EXPECT_TRUE(page_text.starts_with(text));
  const std::size_t kept = read.at("controls").size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 80u);
  EXPECT_EQ(read.at("truncated"),
            fmt::format("page text is {} characters, of which the first {} are kept and {} of 80 controls left out "
                        "to fit the 30000-character tool result; the rest of the page text is not available to "
                        "web_read; follow its links or search within it; a smaller max_chars leaves room for more "
                        "controls",
                        agent::utf8::char_count(page_text), agent::utf8::char_count(text), 80 - kept));

  const nlohmann::json by_default = run("web_read", {{"wait_ms", 0}});
  EXPECT_EQ(by_default.at("controls").size(), 80u);
  EXPECT_EQ(by_default.at("text"), page_text.substr(0, 12000));
  EXPECT_FALSE(by_default.contains("truncated"));
}

TEST_F(WebToolsBrowserTest, CollectLinksSlicesFiltersAndChecksEveryHost) {
  open(site_url("site.example", "/list"));
  lookups_.clear();
  const nlohmann::json first = run("web_collect_links", {{"offset", 0}, {"max_links", 20}});
  const nlohmann::json& links = first.at("links");
  // 20 matches from the page; the private one is dropped but counted.
  ASSERT_EQ(links.size(), 19u) << links.dump(1);
  EXPECT_EQ(first.at("has_more"), true);
  EXPECT_EQ(first.at("next_offset"), 20);
  EXPECT_EQ(links[0].at("url"), site_url("site.example", "/item/1"));
  EXPECT_EQ(links[0].at("text"), "Record 1");
  EXPECT_EQ(links[0].at("context"), "Record 1 context for record 1");
  for (const auto& link : links) {
    const std::string url = link.at("url");
    EXPECT_TRUE(url.find("/hidden") == std::string::npos && url.find("/zero") == std::string::npos &&
                url.find("lan.example") == std::string::npos && url.starts_with("https://"))
        << url;
  }
  EXPECT_EQ(std::count_if(links.begin(), links.end(), [&](const auto& l) { return l.at("url") == links[0].at("url"); }),
            1);
  // One lookup per host within a call.
  EXPECT_EQ(lookups_["site.example"], 3);  // the tab before and after the read, then the links
  EXPECT_EQ(lookups_["lan.example"], 1);

  const nlohmann::json second = run("web_collect_links", {{"offset", 20}, {"max_links", 20}});
  ASSERT_EQ(second.at("links").size(), 20u);
  EXPECT_EQ(second.at("links")[0].at("text"), "Record 21");
  EXPECT_EQ(second.at("has_more"), true);
  EXPECT_EQ(second.at("next_offset"), 40);
  const nlohmann::json last = run("web_collect_links", {{"offset", 40}, {"max_links", 20}});
  EXPECT_EQ(last.at("links").size(), 5u);
  EXPECT_EQ(last.at("has_more"), false);
  EXPECT_TRUE(last.at("next_offset").is_null());

  const nlohmann::json filtered = run(
      "web_collect_links", {{"url_contains", "  /ITEM/4"}, {"text_contains", "CONTEXT FOR"}, {"context_chars", 10}});
  ASSERT_EQ(filtered.at("links").size(), 7u) << filtered.dump(1);  // 4, 40..45
  EXPECT_EQ(filtered.at("title"), "Result list");

  open(site_url("site.example", "/sites/web/long_list.html"));
  const nlohmann::json budget = run("web_collect_links", {{"max_links", 40}, {"context_chars", 400}});
  EXPECT_EQ(budget.at("has_more"), true);
  EXPECT_LT(budget.at("links").size(), 40u);
  EXPECT_LE(budget.at("links").dump().size(), 24000u + 2 * budget.at("links").size());
  EXPECT_EQ(budget.at("next_offset"), budget.at("links").size());
}

TEST_F(WebToolsBrowserTest, ClickByRefOrTextWithTrustedEvents) {
  open(site_url("site.example", "/controls"));
  const nlohmann::json read = run("web_read", {{"wait_ms", 0}});
  std::string tagged_ref;
  for (const auto& control : read.at("controls")) {
    if (control.at("text") == "Tagged") tagged_ref = control.at("ref");
  }
  ASSERT_FALSE(tagged_ref.empty());
  const nlohmann::json clicked = run("web_click", {{"ref", tagged_ref}, {"wait_ms", 0}});
  EXPECT_EQ(clicked.at("clicked"), "Tagged");
  EXPECT_EQ(clicked.at("ok"), true);
  EXPECT_EQ(clicked.at("page").at("url"), site_url("site.example", "/controls"));
  // A stale ref falls back to the text; an exact match beats an earlier partial one.
  EXPECT_EQ(run("web_click", {{"ref", "w999"}, {"text", "  next "}, {"wait_ms", 0}}).at("clicked"), "Next");
  EXPECT_EQ(failure("web_click", {{"ref", "w999"}}), "control not found; call web_read again");
  // The text lookup needs no visibility; the click lands where the box is (nowhere).
  run("web_click", {{"text", "invisible action"}, {"wait_ms", 0}});
  EXPECT_EQ(page_eval("JSON.stringify(window.hits)"),
            R"([{"id":"tagged","trusted":true},{"id":"next","trusted":true}])");
}

TEST_F(WebToolsBrowserTest, TypeSendsTrustedKeysAndNeverEchoesText) {
  open(site_url("site.example", "/controls"));
  const nlohmann::json read = run("web_read", {{"wait_ms", 0}});
  std::map<std::string, std::string> refs;  // element id -> ref
  for (const auto& control : read.at("controls")) {
    const std::string ref = control.at("ref");
    const nlohmann::json id = page_eval("document.querySelector('[data-norva-web-ref=\"" + ref + "\"]').id");
    refs[id.get<std::string>()] = ref;
  }
  const agent::ToolResult typed = tool("web_type").call({{"ref", refs["plain"]}, {"text", "héllo 🙂"}}, context_);
  const std::string text = std::get<agent::TextBlock>(typed.content.at(0)).text;
  EXPECT_EQ(text.find("llo"), std::string::npos);
  const nlohmann::json result = nlohmann::json::parse(text);
  EXPECT_EQ(result.at("typed"), true);
  EXPECT_EQ(result.at("pressed_enter"), false);
  EXPECT_EQ(page_eval("document.getElementById('plain').value"), "héllo 🙂");
  // One key pair per character, the emoji included, all trusted.
  EXPECT_EQ(page_eval("window.keys.length"), 7);
  EXPECT_EQ(page_eval("window.keys[6].key"), "🙂");
  EXPECT_EQ(page_eval("window.keys.every((k) => k.trusted)"), true);
  EXPECT_EQ(page_eval("window.inputs[0]"), "deleteContentBackward");

  run("web_type", {{"ref", refs["editable"]}, {"text", ""}});
  EXPECT_EQ(page_eval("document.getElementById('editable').textContent"), "");
  EXPECT_EQ(page_eval("window.keys.length"), 7);
  run("web_type", {{"ref", refs["plain"]}, {"text", "!"}, {"clear", false}});
  EXPECT_EQ(page_eval("document.getElementById('plain').value"), "héllo 🙂!");
  EXPECT_EQ(failure("web_type", {{"ref", refs["next"]}, {"text", "x"}}), "referenced control is not a text input");
  EXPECT_EQ(failure("web_type", {{"ref", refs["check"]}, {"text", ""}}), "");
  EXPECT_EQ(failure("web_type", {{"ref", "w999"}, {"text", "x"}}), "input not found; call web_read again");

  const nlohmann::json entered = run("web_type", {{"ref", refs["query"]}, {"text", "agents"}, {"press_enter", true}});
  EXPECT_EQ(entered.at("pressed_enter"), true);
  EXPECT_TRUE(entered.at("page").at("url").get<std::string>().starts_with(
      site_url("site.example", "/sites/web/searched.html?q=agents")));
}

TEST_F(WebToolsBrowserTest, TabLeavingThePublicWebIsResetToBlank) {
  const auto expect_blocked = [&](const std::string& error, const std::string& where) {
    EXPECT_TRUE(error.starts_with("blocked page " + where + ": ")) << error;
    EXPECT_TRUE(error.ends_with("; the tab was reset to about:blank")) << error;
    EXPECT_EQ(error.find("TOP SECRET"), std::string::npos);
    EXPECT_EQ(tab_url(), "about:blank");
  };
  const std::string local = secret_.url("/secret");
  const std::string lan = "http://lan.example:" + std::to_string(secret_.port()) + "/secret";

  expect_blocked(failure("web_navigate", {{"url", site_url("site.example", "/redirect-local")}}), local);
  expect_blocked(failure("web_navigate", {{"url", site_url("site.example", "/redirect-lan")}}), lan);

  for (const char* id : {"to-local", "to-lan"}) {
    SCOPED_TRACE(id);
    open(site_url("site.example", "/controls"));
    run("web_read", {{"wait_ms", 0}});
    const std::string ref =
        page_eval(std::string("document.getElementById('") + id + "').getAttribute('data-norva-web-ref')");
    expect_blocked(failure("web_click", {{"ref", ref}, {"wait_ms", 3000}}),
                   id == std::string("to-local") ? local : lan);
  }

  // The page's own script moves the tab to the secret server while the read
  // waits: the request never leaves, and the read reports the refusal
  // instead of the page it would have read.
  open(site_url("site.example", "/self-move"));
  expect_blocked(failure("web_read", {{"wait_ms", 4000}}), local);
  EXPECT_TRUE(secret_.requests().empty());

  // The reset left the blocked page one entry back: going back is refused too.
  expect_blocked(failure("web_back", {{"wait_ms", 3000}}), local);
  // No redirect hop, click or script ever reached the secret server.
  EXPECT_TRUE(secret_.requests().empty());
}

// The browser resolves names on its own: here it sends rebind.example to
// loopback while the policy's resolver says public. The address the browser
// connected to decides, and the tab is left at once. The browser's own
// request reaches that server (only the connection tells), and so may the
// icon request the browser sends for the page on its own, but nothing of
// its page reaches a tool.
TEST_F(WebToolsBrowserTest, APageServedFromAPrivateConnectionIsRefused) {
  const std::string rebound = "http://rebind.example:" + std::to_string(secret_.port()) + "/secret";
  const std::string error = failure("web_navigate", {{"url", rebound}});
  EXPECT_EQ(error, "blocked page " + rebound +
                       ": the browser connected to a private or local network address; the tab was reset to "
                       "about:blank");
  EXPECT_EQ(tab_url(), "about:blank");
  EXPECT_GE(lookups_["rebind.example"], 1);
  const nlohmann::json read = run("web_read", {{"wait_ms", 0}});
  EXPECT_EQ(read.dump().find("TOP SECRET"), std::string::npos);
  for (const auto& request : secret_.requests()) {
    if (request.path != "/favicon.ico") {
      EXPECT_EQ(request.path, "/secret");
    }
  }
}

// Behind a proxy on loopback every connection goes to the proxy's address,
// which says nothing about the page's: a page that came through it is judged
// by its name, through the policy's resolver, before it leaves, and reads
// over http and https alike. A name the policy resolves privately is still
// refused before it reaches the proxy.
TEST_F(WebToolsBrowserTest, APageThroughTheBrowsersProxyIsJudgedByItsName) {
  testing::ForwardingProxy proxy;
  testing::ChromiumBrowser proxied(testing::ChromiumOptions{.extra_args = {"--proxy-server=" + proxy.url()}});
  cdp::RawCdpClient client = cdp::RawCdpClient::connect(proxied.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  const std::string target_id = client.call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId");
  const std::string session_id =
      client.call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
  cdp::BrowserConnection connection;
  connection.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
  const auto page = cdp::PageSession::create(connection, target_id, session_id, client, cdp::RemoteBrowser::No,
                                             cdp::BackgroundTab::No);
  ToolList tools = web_tools(page, policy());
  const auto call = [&](const std::string& name, nlohmann::json input) {
    for (const auto& t : tools) {
      if (t->name() == name) return t->call(std::move(input), context_);
    }
    throw std::runtime_error("no tool " + name);
  };

  const std::string https_page = site_url("site.example", "/abs/2501.00001");
  call("web_navigate", {{"url", https_page}});
  const agent::ToolResult read = call("web_read", {{"wait_ms", 0}});
  const nlohmann::json snapshot = nlohmann::json::parse(std::get<agent::TextBlock>(read.content.at(0)).text);
  EXPECT_EQ(snapshot.at("url"), https_page);
  EXPECT_EQ(snapshot.at("title"), "[2501.00001] Retrieval for long-context agents");

  const std::string http_page = "http://site.example:" + std::to_string(plain_.port()) + "/public-frame";
  call("web_navigate", {{"url", http_page}});
  const nlohmann::json plain =
      nlohmann::json::parse(std::get<agent::TextBlock>(call("web_read", {{"wait_ms", 0}}).content.at(0)).text);
  EXPECT_EQ(plain.at("text"), "public frame");

  const std::string lan = "http://lan.example:" + std::to_string(secret_.port()) + "/secret";
  EXPECT_THROW(call("web_navigate", {{"url", lan}}), Error);
  const auto targets = proxy.targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "site.example:" + std::to_string(site_.port())), targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "site.example:" + std::to_string(plain_.port())), targets.end());
  for (const auto& target : targets) EXPECT_FALSE(target.starts_with("lan.example")) << target;
  EXPECT_TRUE(secret_.requests().empty());
}

// A public page's own requests to private addresses (an image, a script's
// fetch, a video) are refused in the browser before they leave, while the
// page and its public image load as usual.
TEST_F(WebToolsBrowserTest, APagesRequestsToPrivateAddressesNeverLeave) {
  const std::string local = "http://127.0.0.1:" + std::to_string(secret_.port());
  const std::string lan = "http://lan.example:" + std::to_string(secret_.port());
  plain_.route("GET", "/pixel.gif", 200, "image/gif",
               std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00"
                           "\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
                           43));
  plain_.route("GET", "/subresources", 200, "text/html",
               "<html><head><script>window.outcomes = {}; const note = (what, how) => { window.outcomes[what] = how; "
               "};</script></head><body><p>Public page with subresources</p>"
               "<img src=\"" + local + "/image\" onload=\"note('image', 'load')\" onerror=\"note('image', 'error')\">"
               "<img src=\"/pixel.gif\" onload=\"note('public', 'load')\" onerror=\"note('public', 'error')\">"
               "<video src=\"" + lan + "/video\" onerror=\"note('video', 'error')\"></video>"
               "<script>fetch('" + local + "/fetch', {mode: 'no-cors'}).then(() => note('fetch', 'load'), "
               "() => note('fetch', 'error'));</script></body></html>");
  open("http://site.example:" + std::to_string(plain_.port()) + "/subresources");
  nlohmann::json outcomes;
  for (int i = 0; i < 600 && (outcomes = page_eval("window.outcomes")).size() < 4; ++i) {
    sleep_for(std::chrono::milliseconds(50), {});
  }
  EXPECT_EQ(outcomes, (nlohmann::json{{"fetch", "error"}, {"image", "error"}, {"public", "load"}, {"video", "error"}}));
  const nlohmann::json read = run("web_read", {{"wait_ms", 0}});
  EXPECT_EQ(read.at("text"), "Public page with subresources");
  EXPECT_TRUE(secret_.requests().empty());
  EXPECT_EQ(lookups_["lan.example"], 1);
}

// Frames load documents of their own: those of private hosts are refused in
// the browser before they leave, while the public page and its public frame
// load as usual.
TEST_F(WebToolsBrowserTest, PrivateSubFramesAreRefusedBeforeTheyLeave) {
  const std::string framed = "http://site.example:" + std::to_string(plain_.port()) + "/framed";
  open(framed);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100; ++i) {
      for (const auto& request : plain_.requests()) {
        if (request.path == "/public-frame") return true;
      }
      sleep_for(std::chrono::milliseconds(50), {});
    }
    return false;
  }());
  const nlohmann::json read = run("web_read", {{"wait_ms", 500}});
  EXPECT_EQ(read.at("url"), framed);
  EXPECT_NE(read.at("text").get<std::string>().find("Public page with frames"), std::string::npos);
  EXPECT_EQ(read.dump().find("TOP SECRET"), std::string::npos);
  EXPECT_TRUE(secret_.requests().empty());
  EXPECT_EQ(lookups_["lan.example"], 1);
}

}  // namespace
}  // namespace norva::sites::web

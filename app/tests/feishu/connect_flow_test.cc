#include "feishu/connect_flow.h"

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include <httplib.h>
#include <gtest/gtest.h>

#include "feishu/connect_events.h"
#include "feishu/registration.h"
#include "feishu_test_support.h"
#include "testing/error_text.h"
#include "testing/fixture_server.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/url.h"

namespace norva::feishu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kTestSecret = "s3cr3t-app-secret-value";

// The Feishu accounts service: a begin reply, then the scripted poll replies
// in order (the last one repeats); a poll that is held does not answer until
// the test lets it go.
class FakeAccountsService {
 public:
  FakeAccountsService() {
    for (const char* path : {"/oauth/v1/app/registration", "/lark/oauth/v1/app/registration"}) {
      server_.route("POST", path, [this, path](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(mutex_);
        bodies_.push_back(std::string(path) + " " + request.body);
        const bool begin = request.get_param_value("action") == "begin";
        Reply reply = begin ? begin_ : polls_.front();
        if (!begin && polls_.size() > 1) polls_.pop_front();
        lock.unlock();
        if (reply.stall) std::this_thread::sleep_for(3s);
        response.status = reply.status;
        response.set_content(reply.body, reply.content_type);
      });
    }
  }
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool stall = false;
  };
  void begin(json reply) { begin_ = Reply{200, reply.dump()}; }
  void polls(std::vector<Reply> replies) { polls_.assign(replies.begin(), replies.end()); }
  static Reply json_reply(json value) { return Reply{200, value.dump()}; }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  FeishuEndpoints endpoints() const {
    FeishuEndpoints e;
    e.feishu_accounts_origin = server_.url("");
    e.lark_accounts_origin = e.feishu_accounts_origin + "/lark";
    return e;
  }

 private:
  testing::FixtureServer server_;
  std::mutex mutex_;
  Reply begin_;
  std::deque<Reply> polls_{Reply{200, R"({"error":"authorization_pending"})"}};
  std::vector<std::string> bodies_;
};

class ConnectFlowTest : public FeishuFixture {
 protected:
  // Runs a flow on a thread of its own; approves the sign-in once its link
  // has been announced, when `approve` is set.
  std::future<FeishuStatus> start_flow(std::optional<std::string> profile, bool new_account,
                                       std::optional<std::string> approve_profile = std::nullopt) {
    const auto endpoints = accounts_.endpoints();
    auto flow = std::async(std::launch::async, [this, profile, new_account, endpoints] {
      return connect_flow(app_, app_.feishu(), profile, new_account, {}, endpoints);
    });
    if (approve_profile) {
      wait_for_event("user", "awaiting_authorization");
      cli_home_.answer_login(*approve_profile, true);
    }
    return flow;
  }

  void wait_for_event(const std::string& stage, const std::string& state) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
      for (const auto& event : connect_events()) {
        if (event["stage"] == stage && event["state"] == state) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "no event " << stage << " " << state;
  }

  std::vector<std::pair<std::string, std::string>> event_states() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& event : connect_events()) out.emplace_back(event["stage"], event["state"]);
    return out;
  }

  FakeAccountsService accounts_;
};

TEST_F(ConnectFlowTest, ANewAccountBesideNorvaGoesThroughEightEventsAndEndsAsNorva2) {
  cli_home_.write_store(store_with({{"norva", true}}));
  accounts_.begin({{"device_code", "dev-1"},
                   {"verification_uri_complete", "https://open.feishu.cn/page/app?flow=1&from=elsewhere"},
                   {"interval", 0},
                   {"expires_in", 60}});
  accounts_.polls({FakeAccountsService::json_reply({{"error", "authorization_pending"}}),
                   FakeAccountsService::json_reply({{"client_id", "cli_new"}, {"client_secret", kTestSecret}})});
  fail_opener_ = true;
  auto flow = start_flow(std::nullopt, true, "norva-2");
  const FeishuStatus status = flow.get();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.profile, "norva-2");
  EXPECT_EQ(status.to_json()["profile"], "norva-2");

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"app", "starting"},          {"app", "awaiting_authorization"},  {"app", "open_failed"},
      {"app", "completed"},         {"user", "starting"},               {"user", "awaiting_authorization"},
      {"user", "open_failed"},      {"user", "completed"}};
  EXPECT_EQ(event_states(), expected);
  const auto events = connect_events();
  EXPECT_EQ(events[2]["url"], "failed to open " + events[1]["url"].get<std::string>() + ": no browser here");
  EXPECT_TRUE(events[0]["url"].is_null());
  EXPECT_EQ(events[5]["url"], "https://accounts.feishu.cn/oauth/v1/device/verify?flow_id=fake&user_code=ABCD-EFGH");
  EXPECT_EQ(opened(), (std::vector<std::string>{events[1]["url"], events[5]["url"]}));

  // The client holds the new profile, active, with the secret it read from
  // its input; no command line and no event carried the secret.
  const json store = cli_home_.store();
  EXPECT_EQ(store["active"], "norva-2");
  ASSERT_EQ(store["profiles"].size(), 2u);
  EXPECT_EQ(store["profiles"][1]["app_id"], "cli_new");
  EXPECT_EQ(store["profiles"][1]["app_secret"], kTestSecret);
  EXPECT_EQ(store["profiles"][1]["brand"], "feishu");
  bool saw_add = false;
  for (const auto& entry : cli_home_.log()) {
    EXPECT_EQ(entry.dump().find(kTestSecret), std::string::npos) << entry.dump();
    const auto argv = entry["argv"].get<std::vector<std::string>>();
    if (argv.size() > 1 && argv[0] == "profile" && argv[1] == "add") {
      saw_add = true;
      EXPECT_EQ(argv, (std::vector<std::string>{"profile", "add", "--name", "norva-2", "--app-id=cli_new",
                                                "--app-secret-stdin", "--brand", "feishu", "--lang", "zh_cn", "--use"}));
      EXPECT_EQ(entry["stdin"], "read");
    }
  }
  EXPECT_TRUE(saw_add);
  for (const auto& event : events) EXPECT_EQ(event.dump().find(kTestSecret), std::string::npos);
  const auto bodies = accounts_.bodies();
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_EQ(bodies[0],
            "/oauth/v1/app/registration "
            "action=begin&archetype=PersonalAgent&auth_method=client_secret&request_user_info=open_id");
  EXPECT_EQ(bodies[1], "/oauth/v1/app/registration action=poll&device_code=dev-1");
}

// The desktop's opener starts but fails (xdg-open exits 3 when no browser
// takes the link): both links are still announced as not opened, so the
// dialog shows them, while the flow goes on without waiting for the opener.
TEST_F(ConnectFlowTest, AnOpenerThatExitsWithAFailureIsReportedForBothLinks) {
  artifact_tool::set_program_launcher({});  // the real opener, found on PATH
  const std::filesystem::path bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  fs::write_file_atomic(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  testing::ScopedEnv path("PATH", bin.string() + ":" + testing::fake_lark_cli_dir().string() + ":" + original_path());
  cli_home_.write_store(store_with({{"norva", true}}));
  accounts_.begin({{"device_code", "dev-1"}, {"verification_uri_complete", "https://open.feishu.cn/page/app"},
                   {"interval", 0}});
  accounts_.polls({FakeAccountsService::json_reply({{"client_id", "cli_new"}, {"client_secret", kTestSecret}})});
  auto flow = start_flow(std::nullopt, true, "norva-2");
  EXPECT_TRUE(flow.get().connected);
  wait_for_event("app", "open_failed");
  wait_for_event("user", "open_failed");
  std::map<std::string, std::string> links;
  std::map<std::string, std::string> failures;
  for (const auto& event : connect_events()) {
    if (event["state"] == "awaiting_authorization") links[event["stage"]] = event["url"];
    if (event["state"] == "open_failed") failures[event["stage"]] = event["url"];
  }
  ASSERT_EQ(links.size(), 2u);
  for (const auto& [stage, link] : links) {
    EXPECT_EQ(failures[stage], "failed to open " + link + ": exit code: 3") << stage;
  }
}

TEST_F(ConnectFlowTest, CancelDuringAPollWaitEndsTheFlowWithoutAnotherPoll) {
  accounts_.begin({{"device_code", "dev-1"},
                   {"verification_uri_complete", "https://open.feishu.cn/page/app"},
                   {"interval", 30}});
  auto flow = start_flow(std::nullopt, true);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (accounts_.bodies().size() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(accounts_.bodies().size(), 2u);  // the begin and the first poll; now it waits 30 s
  std::this_thread::sleep_for(150ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  app_.feishu().cancel_connect();
  ASSERT_EQ(flow.wait_for(2s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  EXPECT_EQ(testing::error_of([&] { flow.get(); }), "已取消连接飞书");
  // The wait looks at the counter every 100 ms; the bound leaves room for a
  // loaded test machine while staying far below the 30 s interval.
  EXPECT_LT(took, 2s);
  EXPECT_EQ(accounts_.bodies().size(), 2u);
  // The lock is free again: a flow that finds a connected account just uses it.
  cli_home_.write_store(store_with({{"norva", true}}));
  EXPECT_TRUE(connect_flow(app_, app_.feishu(), std::nullopt, false, kNoStop).connected);
}

TEST_F(ConnectFlowTest, ALarkTenantMovesThePollsAndTheBrand) {
  accounts_.begin({{"device_code", "dev-9"}, {"verification_uri_complete", "https://open.larksuite.com/page/app"},
                   {"interval", 0}});
  accounts_.polls({FakeAccountsService::json_reply({{"user_info", {{"tenant_brand", "lark"}}},
                                                    {"client_id", "ignored"}, {"client_secret", "ignored"}}),
                   FakeAccountsService::json_reply({{"client_id", "cli_lark"}, {"client_secret", kTestSecret}})});
  auto flow = start_flow("work", false, "work");
  EXPECT_EQ(flow.get().profile, "work");
  const auto bodies = accounts_.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1].rfind("/oauth/", 0), 0u);
  EXPECT_EQ(bodies[2].rfind("/lark/oauth/", 0), 0u);
  EXPECT_EQ(cli_home_.store()["profiles"][0]["brand"], "lark");
  EXPECT_EQ(cli_home_.store()["profiles"][0]["app_id"], "cli_lark");
}

// A client that closes its input before reading the secret stores nothing,
// whatever it answers: the flow says so instead of going on to a sign-in. The
// secret is larger than a pipe holds, so its write meets the closed input.
TEST_F(ConnectFlowTest, AClientThatNeverReadsTheSecretEndsTheFlow) {
  cli_home_.write_script(json::array({{{"match", {"profile", "add"}}, {"close_stdin", true}, {"exit", 0}}}));
  accounts_.begin({{"device_code", "dev-1"}, {"verification_uri_complete", "https://open.feishu.cn/page/app"},
                   {"interval", 0}});
  accounts_.polls(
      {FakeAccountsService::json_reply({{"client_id", "cli_new"}, {"client_secret", std::string(1 << 20, 's')}})});
  const std::string error = testing::error_of([&] {
    connect_flow(app_, app_.feishu(), std::nullopt, true, {}, accounts_.endpoints());
  });
  EXPECT_EQ(error, "无法安全保存飞书应用凭证：Broken pipe");
  EXPECT_TRUE(cli_home_.store().is_null());
  for (const auto& argv : cli_home_.runs()) EXPECT_NE(argv.at(0), "auth") << json(argv).dump();
}

TEST_F(ConnectFlowTest, RegistrationRepliesThatEndTheFlow) {
  struct Case {
    json begin;
    std::vector<FakeAccountsService::Reply> polls;
    std::string error;
  };
  const json ok_begin = {{"device_code", "d"}, {"verification_uri_complete", "https://open.feishu.cn/x"}, {"interval", 0}};
  const std::vector<Case> cases = {
      {{{"error", "bad_request"}, {"error_description", "  "}}, {}, "飞书应用创建失败：bad_request"},
      {{{"error", "bad_request"}, {"error_description", " why "}}, {}, "飞书应用创建失败： why "},
      {{{"verification_uri_complete", "https://open.feishu.cn/x"}}, {}, "飞书应用创建请求没有返回 device code"},
      {{{"device_code", "d"}}, {}, "飞书应用创建请求没有返回确认链接"},
      {{{"device_code", "d"}, {"verification_uri_complete", "https://evil.open.feishu.cn/x"}}, {},
       "飞书应用创建链接来自未知域名"},
      {ok_begin, {FakeAccountsService::json_reply({{"error", "access_denied"}})}, "已取消创建飞书应用"},
      {ok_begin, {FakeAccountsService::json_reply({{"error", "expired_token"}})}, "飞书应用创建确认已过期，请重试"},
      {ok_begin, {FakeAccountsService::json_reply({{"client_id", "c"}, {"client_secret", ""}, {"error", "weird"}})},
       "飞书应用创建失败：weird"},
      {ok_begin, {FakeAccountsService::Reply{502, "<html>bad gateway</html>", "text/html"}},
       "无法解析飞书应用注册响应（HTTP 502）："},
  };
  for (const auto& c : cases) {
    accounts_.begin(c.begin);
    if (!c.polls.empty()) accounts_.polls(c.polls);
    const std::string error = testing::error_of([&] {
      connect_flow(app_, app_.feishu(), std::nullopt, true, {}, accounts_.endpoints());
    });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.begin.dump();
  }
  EXPECT_TRUE(cli_home_.store().is_null());  // nothing was stored
}

TEST_F(ConnectFlowTest, ASignInLinkOnStandardErrorIsRelayed) {
  json store = store_with({{"norva", false}});
  store["login"] = {{"stream", "stderr"}, {"link", "https://open.larksuite.com/device?code=Z"}};
  cli_home_.write_store(store);
  auto flow = start_flow(std::nullopt, false, "norva");
  EXPECT_TRUE(flow.get().connected);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"user", "starting"}, {"user", "awaiting_authorization"}, {"user", "completed"}};
  EXPECT_EQ(event_states(), expected);
  EXPECT_EQ(connect_events()[1]["url"], "https://open.larksuite.com/device?code=Z");
  EXPECT_EQ(opened(), std::vector<std::string>{"https://open.larksuite.com/device?code=Z"});
  EXPECT_EQ(accounts_.bodies().size(), 0u);  // a listed profile needs no new app
}

// Only an https link on one of the four hosts is announced and opened.
TEST_F(ConnectFlowTest, OnlyAnHttpsSignInLinkIsRelayed) {
  const struct {
    const char* link;
    bool relayed;
  } cases[] = {
      {"http://accounts.feishu.cn/oauth/v1/device/verify?user_code=A", false},
      {"http://open.larksuite.com/device?code=Z", false},
      {"ftp://accounts.feishu.cn/verify", false},
      {"https://accounts.feishu.cn/oauth/v1/device/verify?user_code=A", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    std::optional<std::string> relayed;
    const std::size_t events_before = connect_events().size();
    const std::size_t opened_before = opened().size();
    relay_verification_link(app_, "user", json{{"verification_uri_complete", c.link}}.dump(), relayed);
    EXPECT_EQ(relayed.has_value(), c.relayed);
    EXPECT_EQ(connect_events().size() - events_before, c.relayed ? 1u : 0u);
    EXPECT_EQ(opened().size() - opened_before, c.relayed ? 1u : 0u);
  }
}

TEST_F(ConnectFlowTest, CancelDuringTheSignInKillsTheClientAndStillCompletesTheStage) {
  cli_home_.write_store(store_with({{"norva", false}}));
  auto flow = start_flow(std::nullopt, false);
  wait_for_event("user", "awaiting_authorization");
  app_.feishu().cancel_connect();
  ASSERT_EQ(flow.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(testing::error_of([&] { flow.get(); }), "已取消连接飞书");
  EXPECT_EQ(event_states().back(), (std::pair<std::string, std::string>{"user", "completed"}));
}

// The application ending (not the user's cancel) stops a sign-in as
// Cancelled, which callers leave unreported, not as a failure of its own.
TEST_F(ConnectFlowTest, AStopDuringTheSignInEndsItAsCancelled) {
  cli_home_.write_store(store_with({{"norva", false}}));
  std::stop_source stop;
  auto sign_in = std::async(std::launch::async, [&] {
    run_lark_cli_sign_in(app_, {"--profile", "norva", "auth", "login"}, "user", std::nullopt, stop.get_token(),
                         accounts_.endpoints());
  });
  wait_for_event("user", "awaiting_authorization");
  stop.request_stop();
  ASSERT_EQ(sign_in.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(sign_in.get(), Cancelled);
}

TEST(ConnectFlowPartsTest, ProfileNamesIntervalsAndMessages) {
  auto accounts = [](std::vector<std::string> names) {
    std::vector<FeishuAccount> out;
    for (auto& name : names) out.push_back(FeishuAccount{name});
    return out;
  };
  EXPECT_EQ(new_feishu_profile_name({}), "norva");
  EXPECT_EQ(new_feishu_profile_name(accounts({"norva", "norva-2"})), "norva-3");
  EXPECT_EQ(new_feishu_profile_name(accounts({"norva-2"})), "norva");
  EXPECT_EQ(new_feishu_profile_name(accounts({"norva", "norva-3"})), "norva-2");
  for (const auto& [before, after] : std::vector<std::pair<int, int>>{{5, 10}, {10, 15}, {55, 60}, {58, 60}, {60, 60}, {120, 60}}) {
    EXPECT_EQ(slowed_poll_interval(before), static_cast<std::uint64_t>(after)) << before;
  }
  EXPECT_EQ(registration_failure_message("x", std::nullopt), "飞书应用创建失败：x");
}

TEST(AppCreationLinkTest, TheQueryIsRebuiltAndTheAddonsDecodeToThePreset) {
  const std::string preset = feishu_app_creation_preset();
  EXPECT_EQ(preset,
            R"({"preset":false,"scopes":{"user":["docx:document:create","im:chat:read","im:message.send_as_user","im:message"]}})");
  EXPECT_EQ(preset.size(), 113u);

  const std::string bare = feishu_app_creation_link("https://open.feishu.cn/page/openclaw");
  EXPECT_EQ(bare.rfind("https://open.feishu.cn/page/openclaw?from=sdk&source=node-sdk%2Fnorva&tp=sdk&name=%7Buser%7D", 0), 0u)
      << bare;
  const auto parsed = url::parse(bare);
  ASSERT_TRUE(parsed && parsed->query);
  std::string addons;
  for (const std::string& pair : text::split(*parsed->query, "&")) {
    if (pair.rfind("addons=", 0) == 0) addons = url::form_decode(pair.substr(7));
  }
  EXPECT_EQ(gzip_decompress(crypto::base64url_decode(addons)), preset);
  EXPECT_NE(bare.find("&createOnly=true"), std::string::npos);
  EXPECT_EQ(bare.find('='), bare.find("from=") + 4);

  const std::string kept =
      feishu_app_creation_link("https://open.larksuite.com/p?a=1&b=x%20y&flag&from=x&avatar=1&createOnly=0&From=k#top");
  EXPECT_EQ(kept.rfind("https://open.larksuite.com/p?a=1&b=x+y&flag=&From=k&from=sdk&", 0), 0u) << kept;
  EXPECT_EQ(kept.find("avatar"), std::string::npos);
  EXPECT_EQ(kept.substr(kept.size() - 4), "#top");

  EXPECT_EQ(testing::error_of([] { feishu_app_creation_link("https://x.open.feishu.cn/p"); }), "飞书应用创建链接来自未知域名");
  EXPECT_EQ(testing::error_of([] { feishu_app_creation_link("mailto:a@open.feishu.cn"); }), "飞书应用创建链接来自未知域名");
  EXPECT_EQ(testing::error_of([] { feishu_app_creation_link("/page/app"); }).rfind("飞书应用创建链接无效：", 0), 0u);
}

TEST(AppRegistrationReplyTest, FieldsAreCheckedStrictly) {
  EXPECT_EQ(parse_app_registration_response(R"({"interval":5,"unknown":1})").interval, 5u);
  EXPECT_THROW(parse_app_registration_response(R"({"interval":"5"})"), Error);
  EXPECT_THROW(parse_app_registration_response(R"({"interval":-1})"), Error);
  EXPECT_THROW(parse_app_registration_response(R"({"interval":1.5})"), Error);
  EXPECT_THROW(parse_app_registration_response(R"({"error":"a","error":"b"})"), Error);
  EXPECT_FALSE(parse_app_registration_response(R"({"user_info":null})").user_info);
  const auto empty_info = parse_app_registration_response(R"({"user_info":{}})").user_info;
  ASSERT_TRUE(empty_info);
  EXPECT_FALSE(empty_info->tenant_brand);
  EXPECT_EQ(parse_app_registration_response(R"( {"error":"only"} )").error, "only");
}

TEST(AppRegistrationRequestTest, ACancelEndsAStalledRequestAtOnce) {
  testing::FixtureServer stalled;
  stalled.route("POST", "/oauth/v1/app/registration", [](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(3s);
    response.set_content("{}", "application/json");
  });
  std::atomic<std::uint64_t> counter{1};
  auto call = std::async(std::launch::async, [&] {
    return testing::error_of(
        [&] {
          register_feishu_app(stalled.url("/oauth/v1/app/registration"), registration_begin_form(), counter, 1,
                              kNoStop);
        });
  });
  std::this_thread::sleep_for(300ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  counter = 2;
  ASSERT_EQ(call.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);  // the server still stalls for 3 s
  EXPECT_EQ(call.get(), "已取消连接飞书");
  EXPECT_EQ(testing::error_of(
                [&] { register_feishu_app(stalled.url("/x"), registration_begin_form(), counter, 1, kNoStop); }),
            "已取消连接飞书");
}

}  // namespace
}  // namespace norva::feishu

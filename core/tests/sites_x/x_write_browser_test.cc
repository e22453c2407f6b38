#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "agent/tools/tool_context.h"
#include "platform/process.h"
#include "sites/actions/action_store.h"
#include "sites/site_browser_run.h"
#include "sites/site_definitions.h"
#include "sites/x/tools/x_tools.h"
#include "testing/error_text.h"
#include "testing/stopped_call.h"
#include "util/stop.h"
#include "x_page_fixture.h"

namespace norva::sites::x {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// like, follow, post and reply against X's page application in a real
// Chromium where x.com is the loopback fixture server. Likes, follows, posts
// and replies live on the server: the page sends one POST per trusted click
// on Like, Follow, Post or Reply and shows the new state after a delay the
// test sets (or never), so the server's counts prove how many clicks reached
// X. Receipts go to a temporary home.
class XWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    poll_timing().interval = 100ms;
    const std::filesystem::path folder = std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "x";
    const std::string app = fs::read_file(folder / "app.html");
    for (const char* path : {"/home", "/me", "/alice", "/bob", "/carol", "/alice/status/8101", "/bob/status/8102",
                             "/carol/status/8103", "/dave/status/8104", "/alice/status/4001", "/carol/status/4003",
                             "/dave/status/4004"}) {
      server_.route("GET", path, [app](const httplib::Request&, httplib::Response& response) {
        response.set_content(app, "text/html; charset=utf-8");
      });
    }
    server_.route("GET", "/fixture/state", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      json state = {{"signed_in", signed_in_.load()},
                    {"liked", liked_},
                    {"followed", followed_},
                    {"never_flip", never_flip_.load()},
                    {"flip_ms", flip_ms_.load()},
                    {"posts", posts_},
                    {"composer_text", composer_text_},
                    {"cover_like", cover_like_.load()},
                    {"sticky_card", sticky_card_.load()},
                    {"actor", actor_},
                    {"replies", replies_},
                    {"overlay_after", overlay_after_},
                    {"overlay_disabled", overlay_disabled_.load()},
                    {"hang_submit_ms", hang_submit_ms_.load()},
                    {"enter_submits", enter_submits_.load()}};
      response.set_content(state.dump(), "application/json");
    });
    server_.route("POST", "/fixture/act", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      if (request.has_param("like")) {
        liked_.insert(request.get_param_value("like"));
        ++acts_["like " + request.get_param_value("like")];
      } else if (request.has_param("follow")) {
        followed_.insert(request.get_param_value("follow"));
        ++acts_["follow " + request.get_param_value("follow")];
      }
      response.set_content("{}", "application/json");
    });
    server_.route("POST", "/fixture/reply", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      const std::string post = request.get_param_value("post");
      ++reply_submits_[request.body];
      // A reply X turns down is counted and kept nowhere.
      if (!reject_replies_) {
        replies_.push_back({{"post", post},
                            {"id", post + "9" + std::to_string(replies_.size())},
                            {"text", request.body},
                            {"author", actor_}});
      }
      if (switch_actor_on_reply_) actor_ = "other";
      response.set_content("{}", "application/json");
    });
    server_.route("POST", "/fixture/post", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      ++post_submits_[request.body];
      posts_.insert(posts_.begin(), json{{"id", "77" + std::to_string(posts_.size())}, {"text", request.body}, {"author", actor_}});
      response.set_content("{}", "application/json");
    });
    server_.route("GET", "/fixture/log", 200, "text/plain", "");
    server_.route("GET", "/fixture/input", 200, "text/plain", "");

    page_ = start_x_browser(server_, browser_, client_, connection_);
    bind_x_site();
  }

  void open(const std::string& path) { page_->navigate("https://x.com" + path, std::chrono::seconds(30), kNoStop); }

  json run(std::string_view name, const json& input, std::stop_token stop = {}) {
    for (auto& tool : x_tools(page_)) {
      if (tool->name() != name) continue;
      const agent::ToolResult result =
          tool->call(input, agent::ToolContext("x-write-test", run_.path()).with_stop_token(std::move(stop)));
      const std::string text = std::get<agent::TextBlock>(result.content.at(0)).text;
      const json answer = json::parse(text);
      // A refusal or an unconfirmed write is an error result carrying the same object.
      EXPECT_EQ(result.is_error, answer.value("ok", false) != true) << text;
      return answer;
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
  }

  // The trusted and untrusted clicks the page saw on a control label.
  std::size_t clicks_on(std::string_view label) const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) {
      if (request.path != "/fixture/log") continue;
      if (request.query.find("click=" + std::string(label) + "&") != std::string::npos) ++count;
    }
    return count;
  }

  // The page's reports of one kind of input ("click=", "key=" or "move=").
  std::size_t page_inputs(std::string_view kind) const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) {
      if ((request.path == "/fixture/log" || request.path == "/fixture/input") && request.query.starts_with(kind)) {
        ++count;
      }
    }
    return count;
  }

  int post_submits(const std::string& text) {
    std::lock_guard lock(mutex_);
    return post_submits_[text];
  }

  int reply_submits(const std::string& text) {
    std::lock_guard lock(mutex_);
    return reply_submits_[text];
  }

  int acts(const std::string& what) {
    std::lock_guard lock(mutex_);
    return acts_[what];
  }

  std::size_t receipt_files() const {
    const auto dir = actions::actions_root() / "receipts";
    if (!std::filesystem::exists(dir)) return 0;
    return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
  }

  const SiteToolSpec& command(std::string_view name) const {
    for (const SiteToolSpec& candidate : site_definition("x")->commands) {
      if (candidate.subcommand == name) return candidate;
    }
    throw Error("no command");
  }

  testing::TempHome home_;
  testing::TempDir run_;
  testing::TempDir skills_;
  testing::ScopedEnv skills_env_{"NORVA_SITE_SKILLS_DIR", skills_.path().string()};
  std::mutex mutex_;
  std::set<std::string> liked_;     // guarded by mutex_
  std::set<std::string> followed_;  // guarded by mutex_
  std::map<std::string, int> acts_;  // guarded by mutex_
  std::map<std::string, int> reply_submits_;  // by text, guarded by mutex_
  json replies_ = json::array();               // guarded by mutex_
  json posts_ = json::array();                 // guarded by mutex_
  std::map<std::string, int> post_submits_;    // by text, guarded by mutex_
  std::string composer_text_;                  // guarded by mutex_
  std::atomic<int> flip_ms_{300};
  std::string actor_ = "me";                   // guarded by mutex_
  bool switch_actor_on_reply_ = false;         // guarded by mutex_
  bool reject_replies_ = false;                // guarded by mutex_
  std::atomic<bool> signed_in_{true};
  std::atomic<bool> never_flip_{false};
  std::atomic<bool> cover_like_{false};
  std::atomic<bool> sticky_card_{false};
  std::string overlay_after_;                  // guarded by mutex_
  std::atomic<bool> overlay_disabled_{false};
  std::atomic<int> hang_submit_ms_{0};
  std::atomic<bool> enter_submits_{false};
  testing::FixtureServer server_{testing::Tls::Yes};
  std::unique_ptr<testing::ChromiumBrowser> browser_;
  std::optional<cdp::RawCdpClient> client_;
  cdp::BrowserConnection connection_;
  std::shared_ptr<cdp::PageSession> page_;
};

TEST_F(XWriteTest, LikeClicksOnceThenReplaysAndRefusesWhatItMustNotClick) {
  const json liked = run("like", {{"post", "https://x.com/alice/status/8101"}, {"wait_seconds", 5}});
  EXPECT_EQ(liked.at("status"), "committed") << liked.dump(2);
  EXPECT_EQ(liked.at("ok"), true);
  EXPECT_EQ(liked.at("post_id"), "8101");
  EXPECT_EQ(liked.at("submit_click_count"), 1);
  EXPECT_EQ(liked.at("interaction"), "trusted_pointer");
  EXPECT_EQ(liked.at("platform_api_called"), false);
  EXPECT_EQ(liked.at("dispatch_error"), nullptr);
  EXPECT_EQ(liked.at("receipt").at("status"), "reconciled");
  EXPECT_EQ(liked.at("receipt").at("target").at("url"), "https://x.com/i/status/8101");
  EXPECT_EQ(acts("like 8101"), 1);
  EXPECT_EQ(clicks_on("Like"), 1u);
  for (const auto& request : server_.requests()) {
    if (request.path == "/fixture/log") {
      EXPECT_NE(request.query.find("trusted=true"), std::string::npos);
    }
  }

  const json again = run("like", {{"post", " https://twitter.com/alice/status/8101 "}});
  EXPECT_EQ(again.at("status"), "reconciled") << again.dump(2);
  EXPECT_EQ(again.at("idempotent_replay"), true);
  EXPECT_EQ(again.at("action_id"), liked.at("action_id"));
  EXPECT_EQ(again.at("submit_click_count"), 0);
  EXPECT_EQ(acts("like 8101"), 1);

  {
    std::lock_guard lock(mutex_);
    liked_.insert("8102");
  }
  const std::size_t receipts = receipt_files();
  const json present = run("like", {{"post", "https://x.com/bob/status/8102"}});
  EXPECT_EQ(present.at("status"), "already_present") << present.dump(2);
  EXPECT_FALSE(present.contains("action_id"));
  EXPECT_EQ(present.at("submit_click_count"), 0);

  cover_like_ = true;
  const json covered = run("like", {{"post", "https://x.com/carol/status/8103"}, {"wait_seconds", 2}});
  EXPECT_EQ(covered.at("ok"), false) << covered.dump(2);
  EXPECT_EQ(covered.at("reason"), "like_button_obscured");
  EXPECT_EQ(covered.at("submit_click_count"), 0);
  EXPECT_EQ(acts("like 8102") + acts("like 8103"), 0);
  // The already liked post leaves a draft; the covered one writes nothing.
  EXPECT_EQ(receipt_files(), receipts + 1);
}

TEST_F(XWriteTest, AnUnconfirmedOrReservedClickIsNeverSentAgain) {
  never_flip_ = true;
  const json unknown = run("like", {{"post", "https://x.com/alice/status/8101"}, {"wait_seconds", 1}});
  EXPECT_EQ(unknown.at("status"), "commit_unknown") << unknown.dump(2);
  EXPECT_EQ(unknown.at("ok"), false);
  EXPECT_EQ(unknown.at("submit_click_count"), 1);
  EXPECT_EQ(unknown.at("receipt").at("status"), "commit_unknown");
  EXPECT_EQ(unknown.at("reconcile_error"), nullptr);

  // The like landed on the server; a fresh page load now shows it.
  const json later = run("like", {{"post", "https://x.com/alice/status/8101"}, {"wait_seconds", 5}});
  EXPECT_EQ(later.at("status"), "reconciled") << later.dump(2);
  EXPECT_EQ(later.at("submit_click_count"), 0);
  EXPECT_EQ(acts("like 8101"), 1);

  // A call that died right after reserving its click left the key committing.
  const actions::ActionStore store(actions::actions_root(), kNoStop);
  const actions::ActionReceipt draft =
      store.draft("x:like:me:8104", "x", actions::SocialActionKind::kLike, {"8104", "https://x.com/i/status/8104"},
                  {"me", "@me"}, {});
  store.prepare(draft.action_id, "me", "8104", 300);
  store.begin_commit(draft.action_id, "me", "8104", {});
  const json reserved = run("like", {{"post", "https://x.com/dave/status/8104"}, {"wait_seconds", 2}});
  EXPECT_EQ(reserved.at("status"), "commit_unknown") << reserved.dump(2);
  EXPECT_EQ(reserved.at("reason"), "a click attempt was already reserved; reconcile instead of retrying");
  EXPECT_EQ(reserved.at("submit_click_count"), 0);
  EXPECT_EQ(acts("like 8104"), 0);
  EXPECT_EQ(store.load(draft.action_id).status, actions::SocialActionStatus::kCommitting);
}

TEST_F(XWriteTest, FollowThroughTheHoverCardIsReplayedByTheProfileRoute) {
  open("/home");
  const json hovered = run("follow", {{"profile", "@Alice"}, {"hover", true}, {"wait_seconds", 5}});
  EXPECT_EQ(hovered.at("status"), "committed") << hovered.dump(2);
  EXPECT_EQ(hovered.at("ok"), true);
  EXPECT_EQ(hovered.at("hover"), true);
  EXPECT_EQ(hovered.at("dismissed"), true);
  EXPECT_EQ(hovered.at("username"), "alice");
  EXPECT_EQ(hovered.at("receipt").at("target").at("url"), "https://x.com/alice");
  EXPECT_EQ(acts("follow alice"), 1);

  const json profile = run("follow", {{"profile", "https://x.com/alice"}, {"hover", "true"}});
  EXPECT_EQ(profile.at("status"), "reconciled") << profile.dump(2);
  EXPECT_EQ(profile.at("idempotent_replay"), true);
  EXPECT_EQ(profile.at("action_id"), hovered.at("action_id"));
  EXPECT_FALSE(profile.contains("hover"));
  EXPECT_EQ(acts("follow alice"), 1);

  const json bob = run("follow", {{"profile", "bob"}});
  EXPECT_EQ(bob.at("status"), "committed") << bob.dump(2);
  EXPECT_EQ(acts("follow bob"), 1);
}

TEST_F(XWriteTest, HoverFollowReportsACardLeftOpenAndANameNotOnTheTimeline) {
  open("/home");
  const std::size_t inputs = page_inputs("click=") + page_inputs("move=");
  const json missing = run("follow", {{"profile", "nobody"}, {"hover", true}, {"wait_seconds", 1}});
  EXPECT_EQ(missing.at("ok"), false) << missing.dump(2);
  EXPECT_EQ(missing.at("reason"), "name_not_found");
  EXPECT_EQ(missing.at("submit_click_count"), 0);
  EXPECT_EQ(page_inputs("click=") + page_inputs("move="), inputs);

  sticky_card_ = true;
  open("/home");  // the search above scrolled bob out of view
  const json open_card = run("follow", {{"profile", "bob"}, {"hover", true}, {"wait_seconds", 5}});
  ASSERT_TRUE(open_card.contains("status")) << open_card.dump(2);
  EXPECT_EQ(open_card.at("status"), "committed") << open_card.dump(2);
  EXPECT_EQ(open_card.at("ok"), false);
  EXPECT_EQ(open_card.at("reason"), "hover_card_still_open");
  EXPECT_EQ(open_card.at("dismissed"), false);
  EXPECT_EQ(acts("follow bob"), 1);
  EXPECT_GT(page_inputs("move="), inputs);  // the hover itself is seen
}

TEST_F(XWriteTest, ALoginWallStopsEveryWriteBeforeAnyClick) {
  signed_in_ = false;
  const json like = run("like", {{"post", "https://x.com/alice/status/8101"}, {"wait_seconds", 2}});
  EXPECT_EQ(like.at("reason"), "login_required") << like.dump(2);
  EXPECT_EQ(like.at("submit_click_count"), 0);
  const json follow = run("follow", {{"profile", "alice"}, {"wait_seconds", 2}});
  EXPECT_EQ(follow.at("reason"), "login_required") << follow.dump(2);
  EXPECT_EQ(follow.at("submit_click_count"), 0);
  const json reply = run("reply", {{"post", "https://x.com/alice/status/4001"}, {"text", "Hello"}, {"inline", true}});
  EXPECT_EQ(reply.at("reason"), "login_required") << reply.dump(2);
  EXPECT_EQ(reply.at("submit_click_count"), 0);
  // 10000 scalar values pass the text check (10001 fail: see the post text test).
  const json post = run("post", {{"text", std::string(9999, 'b') + "\u00e9"}, {"wait_seconds", 2}});
  EXPECT_EQ(post.at("reason"), "login_required") << post.dump(2);
  EXPECT_EQ(post.at("submit_click_count"), 0);
  EXPECT_EQ(page_inputs("click=") + page_inputs("key=") + page_inputs("move="), 0u);
  EXPECT_EQ(receipt_files(), 0u);
}

TEST_F(XWriteTest, TheLikeCommandRunTwiceLikesOnceAndReplays) {
  const json input = {{"post", "https://x.com/alice/status/8101"}, {"wait_seconds", 5}};
  const json first = command("like").handler(page_, input, {})({});
  EXPECT_EQ(first.at("data").at("status"), "committed") << first.dump(2);
  const json second = command("like").handler(page_, input, {})({});
  const std::filesystem::path run_dir = second.at("run_dir").get<std::string>();
  const json output = json::parse(fs::read_file(run_dir / "output.json"));
  EXPECT_NE(output.dump().find("\"idempotent_replay\":true"), std::string::npos) << output.dump(2);
  EXPECT_EQ(acts("like 8101"), 1);
}

TEST_F(XWriteTest, TheReplyCommandRunTwiceRepliesOnceAndReplays) {
  const json input = {{"post", "https://x.com/alice/status/8101"}, {"text", "Agreed: see you at 9"}, {"wait_seconds", 5}};
  const json first = command("reply").handler(page_, input, {})({});
  const json& data = first.at("data");
  EXPECT_EQ(data.at("status"), "committed") << first.dump(2);
  EXPECT_EQ(data.at("submit_click_count"), 1);
  EXPECT_EQ(data.at("interaction"), "trusted_pointer_and_keyboard");
  EXPECT_EQ(data.at("receipt").at("status"), "reconciled");
  EXPECT_EQ(data.at("receipt").at("target").at("url"), "https://x.com/i/status/8101");
  EXPECT_EQ(data.at("baseline_exact_reply_count"), 0);

  const json second = command("reply").handler(page_, input, {})({});
  const std::filesystem::path run_dir = second.at("run_dir").get<std::string>();
  const json output = json::parse(fs::read_file(run_dir / "output.json"));
  EXPECT_NE(output.dump().find("\"idempotent_replay\":true"), std::string::npos) << output.dump(2);
  EXPECT_EQ(reply_submits("Agreed: see you at 9"), 1);
  EXPECT_EQ(clicks_on("Reply"), 1u);
}

// Editors that send on Enter: a reply's and a post's line break is typed as
// a new line, and each goes once, by the receipt's click.
TEST_F(XWriteTest, ALineBreakInAReplyOrPostNeverSendsItEarly) {
  enter_submits_ = true;
  const std::string reply_text = "Agreed!\nSee you at 9";
  const json replied = run("reply", {{"post", "https://x.com/alice/status/8101"}, {"text", reply_text}, {"wait_seconds", 5}});
  EXPECT_EQ(replied.at("status"), "committed") << replied.dump(2);
  EXPECT_EQ(replied.at("submit_click_count"), 1);
  const std::string post_text = "Roasting today\nCome by";
  const json posted = run("post", {{"text", post_text}, {"wait_seconds", 5}});
  EXPECT_EQ(posted.at("status"), "committed") << posted.dump(2);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(reply_submits_, (std::map<std::string, int>{{reply_text, 1}}));
  EXPECT_EQ(post_submits_, (std::map<std::string, int>{{post_text, 1}}));
}

TEST_F(XWriteTest, ReplyChecksItsTextAndRefusesWithoutSubmitting) {
  const std::string long_text(10000, 'a');
  struct Case {
    json text;
    std::string error;
  };
  const Case cases[] = {
      {"trailing line break\n", "reply text must be non-empty and have no leading or trailing whitespace"},
      {"", "reply text must be non-empty and have no leading or trailing whitespace"},
      {7, "missing required argument: text"},
      {long_text + "\u00e9", "reply text must contain at most 10000 characters"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::error_of([&] { run("reply", {{"post", "https://x.com/alice/status/8101"}, {"text", c.text}}); }),
              c.error)
        << c.text.dump();
  }
  // 10000 scalar values pass the check (here the login wall stops the call).
  signed_in_ = false;
  const json walled = run("reply", {{"post", "https://x.com/alice/status/8101"},
                                    {"text", std::string(9999, 'a') + "\u00e9"}, {"wait_seconds", 2}});
  EXPECT_EQ(walled.at("reason"), "login_required") << walled.dump(2);
  EXPECT_EQ(walled.at("submit_click_count"), 0);
  signed_in_ = true;

  {
    std::lock_guard lock(mutex_);
    replies_.push_back({{"post", "8102"}, {"id", "81029"}, {"text", "Already said"}, {"author", "me"}});
  }
  const json present = run("reply", {{"post", "https://x.com/bob/status/8102"}, {"text", "Already said"}});
  EXPECT_EQ(present.at("status"), "already_present") << present.dump(2);
  EXPECT_EQ(present.at("submit_click_count"), 0);
  EXPECT_EQ(reply_submits("Already said"), 0);
  EXPECT_EQ(clicks_on("Reply") + clicks_on(""), 0u);
}

TEST_F(XWriteTest, ReplyWhoseAccountChangesAfterTheSubmitIsUnknownAndNeverSentAgain) {
  {
    std::lock_guard lock(mutex_);
    switch_actor_on_reply_ = true;
  }
  const json changed = run("reply", {{"post", "https://x.com/alice/status/8101"}, {"text", "Hi"}, {"wait_seconds", 3}});
  EXPECT_EQ(changed.at("status"), "commit_unknown") << changed.dump(2);
  EXPECT_EQ(changed.at("reconcile_error"), "signed-in actor changed after submit dispatch");
  EXPECT_EQ(changed.at("receipt").at("status"), "commit_unknown");
  EXPECT_EQ(reply_submits("Hi"), 1);

  // The original account is back and the page shows its reply: reconciled, no second submit.
  {
    std::lock_guard lock(mutex_);
    actor_ = "me";
    switch_actor_on_reply_ = false;
  }
  const json later = run("reply", {{"post", "https://x.com/alice/status/8101"}, {"text", "Hi"}});
  EXPECT_EQ(later.at("status"), "reconciled") << later.dump(2);
  EXPECT_EQ(later.at("idempotent_replay"), true);
  EXPECT_EQ(later.at("submit_click_count"), 0);
  EXPECT_EQ(reply_submits("Hi"), 1);
}

TEST_F(XWriteTest, PostPublishesOnceFromTheHomeComposerAndReconcilesALateRender) {
  open("/alice");  // off the home timeline: the tool clicks the Home link
  flip_ms_ = 2000;
  const json posted = run("post", {{"text", "Fresh coffee: day 2"}, {"wait_seconds", 5}});
  EXPECT_EQ(posted.at("status"), "committed") << posted.dump(2);
  EXPECT_EQ(posted.at("post_id"), "770");
  EXPECT_EQ(posted.at("receipt").at("status"), "reconciled");
  EXPECT_EQ(post_submits("Fresh coffee: day 2"), 1);
  EXPECT_EQ(clicks_on("Home"), 1u);
  EXPECT_EQ(clicks_on("Post"), 1u);

  // An identical post already on the timeline, without a receipt of this key.
  {
    std::lock_guard lock(mutex_);
    posts_.push_back({{"id", "7799"}, {"text", "Said before"}, {"author", "me"}});
  }
  open("/home");
  const json present = run("post", {{"text", "Said before"}});
  EXPECT_EQ(present.at("status"), "already_present") << present.dump(2);
  EXPECT_EQ(present.at("post_id"), "7799");

  never_flip_ = true;
  const json unknown = run("post", {{"text", "Never drawn"}, {"wait_seconds", 1}});
  EXPECT_EQ(unknown.at("status"), "commit_unknown") << unknown.dump(2);
  EXPECT_EQ(unknown.at("post_id"), "");
  EXPECT_EQ(unknown.at("receipt").at("status"), "commit_unknown");
  open("/home");  // the post shows once the timeline is drawn again
  const json later = run("post", {{"text", "Never drawn"}});
  EXPECT_EQ(later.at("status"), "reconciled") << later.dump(2);
  EXPECT_EQ(later.at("submit_click_count"), 0);
  EXPECT_EQ(post_submits("Never drawn"), 1);
}

TEST_F(XWriteTest, PostChecksItsTextAndLeavesSomeoneElsesDraftAlone) {
  struct Case {
    json text;
    std::string error;
  };
  const Case cases[] = {
      {"trailing line break\n", "post text must be non-empty and have no leading or trailing whitespace"},
      {"", "post text must be non-empty and have no leading or trailing whitespace"},
      {json::array(), "missing required argument: text"},
      {std::string(10001, 'b'), "post text must contain at most 10000 characters"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::error_of([&] { run("post", {{"text", c.text}}); }), c.error) << c.text.dump();
  }
  {
    std::lock_guard lock(mutex_);
    composer_text_ = "half written by hand";
  }
  open("/home");
  const json refused = run("post", {{"text", "Mine"}});
  EXPECT_EQ(refused.at("reason"), "post_editor_not_empty_or_focused") << refused.dump(2);
  EXPECT_EQ(refused.at("submit_click_count"), 0);
  EXPECT_EQ(page_->evaluate("document.querySelector('[data-testid=\"tweetTextarea_0\"]').innerText", kNoStop),
            "half written by hand");
  EXPECT_EQ(clicks_on("Post"), 0u);
}

// The page takes the submit but stalls past the deadline of the click's own
// dispatch: the click fails, and the reply that then shows still commits.
TEST_F(XWriteTest, AReplyWhoseClickFailedButLandedIsCommittedWithTheDispatchError) {
  const cdp::CommandDeadlinesForTesting lowered(std::chrono::seconds(3));
  hang_submit_ms_ = static_cast<int>(cdp::page_command_deadline().count()) + 2000;
  const json sent = run("reply", {{"post", "https://x.com/alice/status/8101"}, {"text", "Slow page"}, {"wait_seconds", 20}});
  EXPECT_EQ(sent.at("status"), "committed") << sent.dump(2);
  EXPECT_EQ(sent.at("ok"), true);
  EXPECT_EQ(sent.at("submit_click_count"), 1);
  ASSERT_TRUE(sent.at("dispatch_error").is_string()) << sent.dump(2);
  EXPECT_NE(sent.at("dispatch_error").get<std::string>().find("Input.dispatchMouseEvent"), std::string::npos);
  EXPECT_EQ(sent.at("receipt").at("status"), "reconciled");
  EXPECT_EQ(reply_submits("Slow page"), 1);
}

// The overlay closing back onto the timeline does not prove the reply (X
// closes it after a reply it turned down too), and the route may not leave
// the timeline to look: the outcome stays unknown until the post page's
// route settles the same key against the replies it shows.
TEST_F(XWriteTest, InlineReplyWhoseOverlayClosesBackIsUnknownUntilThePostPageSeesTheReply) {
  open("/home");  // post 4004 is drawn only once the timeline is scrolled
  const json inline_input = {
      {"post", "https://x.com/dave/status/4004"}, {"text", "Good read: thanks"}, {"inline", true}, {"wait_seconds", 10}};
  const json sent = run("reply", inline_input);
  EXPECT_EQ(sent.at("status"), "commit_unknown") << sent.dump(2);
  EXPECT_EQ(sent.at("ok"), false);
  EXPECT_EQ(sent.at("overlay_closed"), true);
  EXPECT_NE(sent.at("reason").get<std::string>().find("reply without inline"), std::string::npos) << sent.dump(2);
  EXPECT_EQ(sent.at("inline"), true);
  EXPECT_EQ(sent.at("interaction"), "timeline_reply_overlay");
  EXPECT_EQ(sent.at("submit_click_count"), 1);
  EXPECT_EQ(sent.at("dispatch_error"), nullptr);
  EXPECT_EQ(sent.at("reconcile_error"), nullptr);
  EXPECT_EQ(sent.at("receipt_error"), nullptr);
  EXPECT_EQ(sent.at("url"), "https://x.com/home");
  EXPECT_EQ(sent.at("return_url"), "https://x.com/home");
  EXPECT_EQ(sent.at("state").at("status"), "returned");
  EXPECT_EQ(sent.at("receipt").at("status"), "commit_unknown");
  EXPECT_EQ(sent.at("receipt").at("target").at("url"), "https://x.com/i/status/4004");
  EXPECT_EQ(reply_submits("Good read: thanks"), 1);
  EXPECT_EQ(clicks_on("Replies"), 1u);

  // The same key through the post page: settled by the reply it shows.
  const json page_route = run("reply", {{"post", "https://x.com/dave/status/4004"}, {"text", "Good read: thanks"}});
  EXPECT_EQ(page_route.at("status"), "reconciled") << page_route.dump(2);
  EXPECT_EQ(page_route.at("idempotent_replay"), true);
  EXPECT_EQ(page_route.at("action_id"), sent.at("action_id"));
  EXPECT_EQ(page_route.at("submit_click_count"), 0);
  EXPECT_EQ(page_route.at("receipt").at("status"), "reconciled");

  // A reply X turns down closes the overlay all the same: the post page
  // shows no reply, and the key stays unknown without a second submit.
  {
    std::lock_guard lock(mutex_);
    reject_replies_ = true;
  }
  open("/home");
  const json turned_down = run("reply", {{"post", "https://x.com/carol/status/4003"},
                                         {"text", "Not taken"},
                                         {"inline", true},
                                         {"wait_seconds", 10}});
  EXPECT_EQ(turned_down.at("status"), "commit_unknown") << turned_down.dump(2);
  EXPECT_EQ(turned_down.at("overlay_closed"), true);
  const json unsettled = run("reply", {{"post", "https://x.com/carol/status/4003"}, {"text", "Not taken"}});
  EXPECT_EQ(unsettled.at("status"), "commit_unknown") << unsettled.dump(2);
  EXPECT_EQ(unsettled.at("reason"), "a submit attempt was already reserved; reconcile instead of retrying");
  EXPECT_EQ(unsettled.at("submit_click_count"), 0);
  EXPECT_EQ(reply_submits("Not taken"), 1);
  {
    std::lock_guard lock(mutex_);
    reject_replies_ = false;
  }

  // And the other way round: a reply on the post page, then the overlay route.
  const json on_page = run("reply", {{"post", "https://x.com/alice/status/4001"}, {"text", "Same here"}});
  EXPECT_EQ(on_page.at("status"), "committed") << on_page.dump(2);
  open("/home");
  const json overlay_route =
      run("reply", {{"post", "https://x.com/alice/status/4001"}, {"text", "Same here"}, {"inline", true}, {"wait_seconds", 5}});
  EXPECT_EQ(overlay_route.at("status"), "reconciled") << overlay_route.dump(2);
  EXPECT_EQ(overlay_route.at("idempotent_replay"), true);
  EXPECT_EQ(overlay_route.at("inline"), true);
  EXPECT_EQ(overlay_route.at("action_id"), on_page.at("action_id"));
  EXPECT_EQ(overlay_route.at("submit_click_count"), 0);
  EXPECT_EQ(reply_submits("Good read: thanks") + reply_submits("Same here"), 2);
  EXPECT_EQ(clicks_on("Replies"), 2u);
}

// The overlay can no longer be read after the submit (here the tab has left
// X): the reply may have gone out, so the call ends with the submitted
// result, unknown, and the error beside it.
TEST_F(XWriteTest, InlineReplyWhoseOverlayCannotBeReadAfterTheSubmitIsUnknown) {
  {
    std::lock_guard lock(mutex_);
    overlay_after_ = "offsite";
  }
  open("/home");
  const json sent = run("reply", {{"post", "https://x.com/alice/status/4001"},
                                  {"text", "Read fails"},
                                  {"inline", true},
                                  {"wait_seconds", 10}});
  EXPECT_EQ(sent.at("status"), "commit_unknown") << sent.dump(2);
  EXPECT_EQ(sent.at("ok"), false);
  EXPECT_TRUE(sent.at("action_id").is_string());
  EXPECT_EQ(sent.at("submit_click_count"), 1);
  EXPECT_TRUE(sent.at("reconcile_error").is_string()) << sent.dump(2);
  EXPECT_EQ(sent.at("receipt").at("status"), "commit_unknown");
  EXPECT_EQ(reply_submits("Read fails"), 1);
}

TEST_F(XWriteTest, InlineReplyThatLeavesTheTimelineOrMeetsADisabledButtonIsNotCommitted) {
  open("/alice/status/8101");
  const json not_timeline = run("reply", {{"post", "https://x.com/alice/status/8101"}, {"text", "Hm"}, {"inline", true}});
  EXPECT_EQ(not_timeline.at("reason"), "not_timeline") << not_timeline.dump(2);
  EXPECT_EQ(not_timeline.at("submit_click_count"), 0);

  {
    std::lock_guard lock(mutex_);
    overlay_after_ = "left";
  }
  open("/home");
  const json left = run("reply", {{"post", "https://x.com/alice/status/4001"}, {"text", "Off we go"}, {"inline", true}, {"wait_seconds", 5}});
  EXPECT_EQ(left.at("status"), "commit_unknown") << left.dump(2);
  EXPECT_EQ(left.at("ok"), false);
  EXPECT_EQ(left.at("submit_click_count"), 1);
  EXPECT_EQ(left.at("state").at("status"), "left_timeline");
  EXPECT_EQ(left.at("url"), "https://x.com/me");
  EXPECT_EQ(left.at("receipt").at("status"), "commit_unknown");
  open("/home");
  const json again = run("reply", {{"post", "https://x.com/alice/status/4001"}, {"text", "Off we go"}, {"inline", true}, {"wait_seconds", 5}});
  EXPECT_EQ(again.at("status"), "commit_unknown") << again.dump(2);
  EXPECT_EQ(again.at("reason"), "a submit attempt was already reserved; reconcile instead of retrying");
  EXPECT_EQ(again.at("submit_click_count"), 0);
  EXPECT_EQ(reply_submits("Off we go"), 1);

  overlay_disabled_ = true;
  open("/home");
  const json disabled = run("reply", {{"post", "https://x.com/bob/status/4002"}, {"text", "Stuck"}, {"inline", true}, {"wait_seconds", 5}});
  EXPECT_EQ(disabled.at("reason"), "reply_submit_disabled") << disabled.dump(2);
  EXPECT_EQ(disabled.at("submit_click_count"), 0);
  EXPECT_EQ(disabled.at("submit").at("disabled"), true);
  EXPECT_EQ(reply_submits("Stuck"), 0);
  EXPECT_EQ(page_->evaluate("document.querySelectorAll('[role=\"dialog\"]').length", kNoStop), 0);
  EXPECT_EQ(page_->evaluate("location.pathname", kNoStop), "/home");
  const actions::ActionStore store(actions::actions_root(), kNoStop);
  const actions::ActionReceipt receipt =
      store.draft("x:reply:me:4002:Stuck", "x", actions::SocialActionKind::kReply,
                  {"4002", "https://x.com/i/status/4002"}, {"me", "@me"}, {"Stuck", nullptr});
  EXPECT_EQ(receipt.status, actions::SocialActionStatus::kDraft);
}

// A stop while a write watches the page for its outcome ends the call at
// once and leaves the receipt committing: the next call answers from the
// receipt (reconciled when the page it opens shows the write) and clicks
// nothing.
TEST_F(XWriteTest, AStopWhileAWriteIsWatchedLeavesItsReceiptCommitting) {
  never_flip_ = true;  // what the page sends never shows on that page
  struct Case {
    const char* tool;
    const char* start;  // the page both calls start on, or none
    json input;
    std::string key;
    std::function<int()> sent;
    const char* next;  // the next call's status
  };
  const Case cases[] = {
      {"like", nullptr, {{"post", "https://x.com/alice/status/8101"}}, "x:like:me:8101",
       [&] { return acts("like 8101"); }, "reconciled"},
      {"follow", nullptr, {{"profile", "bob"}}, "x:follow:me:bob", [&] { return acts("follow bob"); }, "reconciled"},
      {"reply", nullptr, {{"post", "https://x.com/alice/status/8101"}, {"text", "Stopped reply"}},
       "x:reply:me:8101:Stopped reply", [&] { return reply_submits("Stopped reply"); }, "reconciled"},
      {"reply", "/home", {{"post", "https://x.com/dave/status/4004"}, {"text", "Stopped inline"}, {"inline", true}},
       "x:reply:me:4004:Stopped inline", [&] { return reply_submits("Stopped inline"); }, "commit_unknown"},
      {"post", "/home", {{"text", "Stopped post"}}, "x:post:me:Stopped post",
       [&] { return post_submits("Stopped post"); }, "reconciled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    json input = c.input;
    input["wait_seconds"] = 120;
    if (c.start) open(c.start);
    const auto call = [&](std::stop_token stop) { run(c.tool, input, std::move(stop)); };
    EXPECT_EQ(testing::outcome_when_stopped(call, [&] { return c.sent() == 1; }), "cancelled");
    const actions::ActionStore store(actions::actions_root(), kNoStop);
    EXPECT_EQ(store.load(actions::action_id_for_key(c.key)).status, actions::SocialActionStatus::kCommitting);

    if (c.start) open(c.start);
    const json next = run(c.tool, c.input);
    EXPECT_EQ(next.at("status"), c.next) << next.dump(2);
    EXPECT_EQ(next.at("submit_click_count"), 0);
    EXPECT_EQ(c.sent(), 1);
  }
}

// The reply call of one tab: its status (or reason), or "error: " and the error.
std::string reply_outcome_in(const std::shared_ptr<cdp::PageSession>& page, const json& input,
                             const std::filesystem::path& run_dir) {
  try {
    for (auto& tool : x_tools(page)) {
      if (tool->name() != "reply") continue;
      const agent::ToolResult result = tool->call(input, agent::ToolContext("x-write-race", run_dir));
      const json answer = json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
      return answer.value("status", answer.value("reason", ""));
    }
  } catch (const Error& error) {
    return std::string("error: ") + error.what();
  }
  return "no reply tool";
}

std::shared_ptr<cdp::PageSession> open_race_tab(cdp::RawCdpClient& client, cdp::BrowserConnection& connection) {
  auto page = cdp::open_run_like_tab(connection, client);
  page->send("Emulation.setDeviceMetricsOverride",
             {{"width", 1000}, {"height", 1000}, {"deviceScaleFactor", 1}, {"mobile", false}}, kNoStop);
  return page;
}

const json kRaceInput = {{"post", "https://x.com/alice/status/8101"}, {"text", "One of us"}, {"wait_seconds", 10}};

// Runs this test program again as another process, in the mode given: one
// reply call in a new tab of this test's browser ("reply"), or the
// reservation of a reply's submit followed by the process's own death
// ("reserve_and_die").
platform::ProcessResult run_write_child(std::string_view mode, const std::string& ws_url) {
  platform::ProcessOptions options;
  options.argv = {"/proc/self/exe", "--gtest_filter=XWriteChildProcess.DISABLED_Act",
                  "--gtest_also_run_disabled_tests"};
  options.env_overrides = {{"NORVA_X_CHILD_MODE", std::string(mode)}, {"NORVA_X_CHILD_WS", ws_url}};
  return platform::run_process(options, std::chrono::minutes(3), kNoStop);
}

// Eight tabs of this process and two other processes race one reply key: the
// store lets exactly one of them reach the submit; the others refuse with the
// store's transition error or answer from the receipt.
TEST_F(XWriteTest, RacingRepliesWithOneKeySubmitOnceAcrossThreadsAndProcesses) {
  constexpr int kTabs = 8;
  std::vector<std::shared_ptr<cdp::PageSession>> pages;
  for (int i = 0; i < kTabs; ++i) pages.push_back(open_race_tab(*client_, connection_));
  std::vector<std::string> outcomes(kTabs + 2);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTabs; ++i) {
    threads.emplace_back([&, i] { outcomes[i] = reply_outcome_in(pages[i], kRaceInput, run_.path()); });
  }
  for (int i = kTabs; i < kTabs + 2; ++i) {
    threads.emplace_back([&, i] {
      const platform::ProcessResult child = run_write_child("reply", browser_->ws_url());
      const auto at = child.stdout_text.find("outcome=");
      outcomes[i] = at == std::string::npos
                        ? "child failed: " + child.stdout_text.substr(child.stdout_text.size() > 2000 ? child.stdout_text.size() - 2000 : 0)
                        : child.stdout_text.substr(at + 8, child.stdout_text.find('\n', at) - at - 8);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(reply_submits("One of us"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "committed"), 1) << json(outcomes).dump(2);
  for (const std::string& outcome : outcomes) {
    EXPECT_TRUE(outcome == "committed" || outcome == "reconciled" || outcome == "commit_unknown" ||
                outcome.starts_with("error: invalid action transition"))
        << json(outcomes).dump(2);
  }
}

// A process killed right after it reserved a reply's submit leaves the key
// committing; the next call sends nothing.
TEST_F(XWriteTest, AReplyReservedByAProcessThatDiedIsNeverSubmitted) {
  const platform::ProcessResult child = run_write_child("reserve_and_die", browser_->ws_url());
  ASSERT_EQ(child.signal, SIGKILL) << child.stdout_text << child.stderr_text;
  const actions::ActionStore store(actions::actions_root(), kNoStop);
  const actions::ActionReceipt left =
      store.draft("x:reply:me:8102:Left behind", "x", actions::SocialActionKind::kReply,
                  {"8102", "https://x.com/i/status/8102"}, {"me", "@me"}, {"Left behind", nullptr});
  ASSERT_EQ(left.status, actions::SocialActionStatus::kCommitting);

  const json reserved = run("reply", {{"post", "https://x.com/bob/status/8102"}, {"text", "Left behind"}});
  EXPECT_EQ(reserved.at("status"), "commit_unknown") << reserved.dump(2);
  EXPECT_EQ(reserved.at("reason"), "a submit attempt was already reserved; reconcile instead of retrying");
  EXPECT_EQ(reserved.at("submit_click_count"), 0);
  EXPECT_EQ(reply_submits("Left behind"), 0);
  EXPECT_EQ(clicks_on("Reply"), 0u);
  EXPECT_EQ(store.load(left.action_id).status, actions::SocialActionStatus::kCommitting);
}

// The other process of the two tests above; ctest never runs it by itself.
TEST(XWriteChildProcess, DISABLED_Act) {
  const char* mode = std::getenv("NORVA_X_CHILD_MODE");
  ASSERT_NE(mode, nullptr);
  if (std::string_view(mode) == "reserve_and_die") {
    const actions::ActionStore store(actions::actions_root(), kNoStop);
    const actions::ActionReceipt draft =
        store.draft("x:reply:me:8102:Left behind", "x", actions::SocialActionKind::kReply,
                    {"8102", "https://x.com/i/status/8102"}, {"me", "@me"}, {"Left behind", nullptr});
    store.prepare(draft.action_id, "me", "8102", 300);
    store.begin_commit(draft.action_id, "me", "8102", {});
    std::raise(SIGKILL);
  }
  cdp::RawCdpClient client = cdp::RawCdpClient::connect(std::getenv("NORVA_X_CHILD_WS"), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  cdp::BrowserConnection connection;
  bind_x_site();
  const testing::TempDir run_dir;
  const std::string outcome = reply_outcome_in(open_race_tab(client, connection), kRaceInput, run_dir.path());
  std::cout << "outcome=" << outcome << std::endl;
}

}  // namespace
}  // namespace norva::sites::x

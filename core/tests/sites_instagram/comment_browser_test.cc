#include <atomic>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../cdp/page_browser_fixture.h"
#include "agent/tools/run_state.h"
#include "sites/actions/action_store.h"
#include "sites/instagram/tools/comment.h"
#include "sites/instagram/tools/instagram_site.h"
#include "sites/site_definitions.h"
#include "testing/error_text.h"
#include "testing/stopped_call.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites::instagram {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr const char* kText = "Steeped this twice, still lovely";

// A real Chromium in which www.instagram.com is the loopback HTTPS fixture
// server: an opened post with its comment editor whose trusted Post click
// sends the text to the server and shows the new comment after a moment;
// the server renders every comment it received on later visits.
class InstagramCommentBrowserTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    const stdfs::path dir = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "instagram";
    page_html_ = fs::read_file(dir / "post_dialog.html");
    https_.route("GET", "/p/TeaPost01/", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(render(), "text/html; charset=utf-8");
    });
    https_.route("POST", "/__fixture/submit", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      submitted_.push_back(request.body);
      response.set_content("ok", "text/plain");
    });
    https_.route("GET", "/p/Gated0001/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          "<!doctype html><html><body><nav><a href=\"/accounts/login/\">Log in</a></nav><main></main></body></html>",
          "text/html; charset=utf-8");
    });
    PageBrowserTest::SetUp();
    CommentTiming& timing = instagram_comment_timing();
    saved_timing_ = timing;
  }

  void TearDown() override {
    instagram_comment_timing() = saved_timing_;
    PageBrowserTest::TearDown();
  }

  std::string render() {
    std::string html = page_html_;
    std::string rendered;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < submitted_.size(); ++i) {
        rendered += fmt::format(
            "<li><div class=\"row\"><a href=\"/tester/\">tester</a><span>{}</span>"
            "<a href=\"/p/TeaPost01/c/{}/\"><time datetime=\"2026-03-02T08:00:00.000Z\">now</time></a></div></li>",
            submitted_[i], 1900 + i);
      }
    }
    html.replace(html.find("    </ul>\n    <form"), 9, rendered + "    </ul>");
    if (draft_) html.replace(html.find("id=\"editor\"></textarea>"), 24, "id=\"editor\">half a thought</textarea>");
    if (disabled_) html.replace(html.find("id=\"post\">"), 10, "id=\"post\" aria-disabled=\"true\">");
    // The Post control: a trusted click sends the text and, a moment later,
    // shows the comment with an id of its own (never with quiet_). With
    // switch_account_ the page signs in another account at the click, which
    // shows a comment of the same text at once.
    std::string script = R"(<script>
  document.getElementById('post').addEventListener('click', (event) => {
    if (!event.isTrusted) return;
    const editor = document.getElementById('editor');
    const text = editor.value;
    fetch('/__fixture/submit', { method: 'POST', body: text });
    if (SWITCH_ACCOUNT) {
      document.querySelector('nav a[aria-label="Profile"]').setAttribute('href', '/other/');
      const list = document.querySelector('[role="dialog"] ul');
      list.insertAdjacentHTML('beforeend', '<li><div class="row"><a href="/other/">other</a><span></span>' +
        '<a href="/p/TeaPost01/c/2950/"><time datetime="2026-03-02T08:00:00.000Z">now</time></a></div></li>');
      list.lastElementChild.querySelector('span').textContent = text;
    }
    if (QUIET) return;
    setTimeout(() => {
      const list = document.querySelector('[role="dialog"] ul');
      const id = 1900 + list.querySelectorAll('a[href*="/c/19"]').length;
      list.insertAdjacentHTML('beforeend', '<li><div class="row"><a href="/tester/">tester</a><span></span>' +
        '<a href="/p/TeaPost01/c/' + id + '/"><time datetime="2026-03-02T08:00:00.000Z">now</time></a></div></li>');
      list.lastElementChild.querySelector('span').textContent = text;
      editor.value = '';
    }, 700);
  });
</script>
</body>)";
    script.replace(script.find("SWITCH_ACCOUNT"), 14, switch_account_ ? "true" : "false");
    script.replace(script.find("QUIET"), 5, quiet_ ? "true" : "false");
    html.replace(html.rfind("</body>"), 7, script);
    return html;
  }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format(
        "--host-resolver-rules=MAP www.instagram.com:443 127.0.0.1:{0},MAP * ~NOTFOUND", https_.port()));
    return options;
  }

  agent::ToolContext context() const {
    return agent::ToolContext(key_, run_.path()).with_run_state(std::make_shared<agent::RunState>("task"));
  }

  json comment(const json& input) {
    const agent::ToolResult result = InstagramCommentTool(page_).call(input, context());
    return json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
  }

  std::size_t submits() {
    std::lock_guard lock(mutex_);
    return submitted_.size();
  }

  int trusted_post_clicks() {
    const json clicks = page_->evaluate("window.__clicks", kNoStop);
    int count = 0;
    for (const json& click : clicks) count += click.value("id", "") == "post" && click.value("trusted", false);
    return count;
  }

  testing::TempHome home_;
  testing::FixtureServer https_{testing::Tls::Yes};
  testing::TempDir run_;
  std::string key_ = "instagram-comment-test";
  std::string page_html_;
  std::mutex mutex_;
  std::vector<std::string> submitted_;  // guarded by mutex_
  std::atomic<bool> draft_{false};
  std::atomic<bool> disabled_{false};
  std::atomic<bool> switch_account_{false};
  std::atomic<bool> quiet_{false};
  CommentTiming saved_timing_;
};

TEST_F(InstagramCommentBrowserTest, OneSubmitIsReservedClickedSettledAndThenReplayed) {
  const json first = comment({{"post", "https://www.instagram.com/p/TeaPost01/"}, {"text", kText}, {"wait_seconds", 10}});
  ASSERT_EQ(first.at("status"), "committed") << first.dump(2);
  EXPECT_EQ(first.at("ok"), true);
  EXPECT_EQ(first.at("submit_click_count"), 1);
  EXPECT_EQ(first.at("receipt").at("status"), "reconciled") << first.dump(2);
  EXPECT_EQ(first.at("receipt").at("reconciled_target_id"), "1900");
  // Before the submit no comment of the account had this text.
  EXPECT_EQ(first.at("receipt").at("precommit_target_ids"), json::array());
  EXPECT_EQ(trusted_post_clicks(), 1);
  EXPECT_EQ(submits(), 1u);

  // The same call again replays the receipt and clicks nothing.
  const json again = comment({{"post", "TeaPost01"}, {"text", kText}, {"wait_seconds", 10}});
  EXPECT_EQ(again.at("ok"), true) << again.dump(2);
  EXPECT_EQ(again.at("status"), "reconciled");
  EXPECT_EQ(again.at("idempotent_replay"), true);
  EXPECT_EQ(again.at("submit_click_count"), 0);
  EXPECT_EQ(trusted_post_clicks(), 0);
  EXPECT_EQ(submits(), 1u);
}

TEST_F(InstagramCommentBrowserTest, AnInterruptedSubmitIsReconciledOnlyOnceItsCommentShows) {
  // A receipt an interrupted call left committing, before the comment shows.
  const actions::ActionStore store(actions::actions_root(), kNoStop);
  const auto receipt = store.draft(fmt::format("instagram:comment:tester:TeaPost01:{}", kText), "instagram",
                                   actions::SocialActionKind::kComment,
                                   {"TeaPost01", "https://www.instagram.com/p/TeaPost01/"}, {"tester", "@tester"},
                                   {kText, nullptr});
  store.prepare(receipt.action_id, "tester", "TeaPost01", 300);
  store.begin_commit(receipt.action_id, "tester", "TeaPost01", {"1801", "1802"});
  for (int round = 0; round < 2; ++round) {
    const json unknown = comment({{"post", "TeaPost01"}, {"text", kText}, {"wait_seconds", 5}});
    EXPECT_EQ(unknown.at("ok"), false) << unknown.dump(2);
    EXPECT_EQ(unknown.at("status"), "commit_unknown");
    EXPECT_EQ(unknown.at("reason"), "a submit attempt was already reserved; reconcile instead of retrying");
    EXPECT_EQ(trusted_post_clicks(), 0);
  }
  {
    std::lock_guard lock(mutex_);
    submitted_.push_back(kText);
  }
  const json reconciled = comment({{"post", "TeaPost01"}, {"text", kText}, {"wait_seconds", 5}});
  EXPECT_EQ(reconciled.at("ok"), true) << reconciled.dump(2);
  EXPECT_EQ(reconciled.at("status"), "reconciled");
  EXPECT_EQ(reconciled.at("receipt").at("reconciled_target_id"), "1900");
  EXPECT_EQ(trusted_post_clicks(), 0);
}

// The page switches to another account at the submit, and that account
// shows a comment of the same text: a reading of another account proves
// nothing.
TEST_F(InstagramCommentBrowserTest, AnAccountChangeAfterTheSubmitStopsTheObservation) {
  switch_account_ = true;
  const json result = comment({{"post", "TeaPost01"}, {"text", kText}, {"wait_seconds", 5}});
  EXPECT_EQ(result.at("ok"), false) << result.dump(2);
  EXPECT_EQ(result.at("status"), "commit_unknown");
  EXPECT_EQ(result.at("reconcile_error"), "signed-in actor changed after submit dispatch");
  EXPECT_EQ(result.at("reconcile").at("actor").at("id"), "other");
  EXPECT_EQ(result.at("reconcile").at("ids"), json::array({"2950"}));
  EXPECT_EQ(result.at("receipt").at("status"), "commit_unknown");
  EXPECT_EQ(submits(), 1u);
}

// A stop while the submit is watched ends the call at once and leaves the
// receipt committing: the next call answers from it and clicks nothing.
TEST_F(InstagramCommentBrowserTest, AStopWhileWatchingTheSubmitLeavesTheReceiptCommitting) {
  quiet_ = true;
  const auto call = [&](std::stop_token stop) {
    InstagramCommentTool(page_).call({{"post", "TeaPost01"}, {"text", kText}, {"wait_seconds", 120}},
                                     context().with_stop_token(stop));
  };
  EXPECT_EQ(testing::outcome_when_stopped(call, [&] { return submits() == 1; }), "cancelled");
  EXPECT_EQ(submits(), 1u);
  const actions::ActionStore store(actions::actions_root(), kNoStop);
  EXPECT_EQ(store.load(actions::action_id_for_key(fmt::format("instagram:comment:tester:TeaPost01:{}", kText))).status,
            actions::SocialActionStatus::kCommitting);

  // The post shows the sent comment when it is opened again.
  quiet_ = false;
  const json again = comment({{"post", "TeaPost01"}, {"text", kText}, {"wait_seconds", 5}});
  EXPECT_EQ(again.at("status"), "reconciled") << again.dump(2);
  EXPECT_EQ(again.at("submit_click_count"), 0);
  EXPECT_EQ(trusted_post_clicks(), 0);
  EXPECT_EQ(submits(), 1u);
}

TEST_F(InstagramCommentBrowserTest, RefusalsTouchNothingAndAreFailedResults) {
  instagram_comment_timing().read_back_budget = std::chrono::milliseconds(1000);
  struct Case {
    const char* name;
    const char* post;
    const char* text;
    bool draft;
    bool disabled;
    const char* reason;
  } cases[] = {
      {"another's exact comment", "TeaPost01", "Lovely tea!", false, false, "exact_comment_preexists"},
      {"a leftover draft", "TeaPost01", kText, true, false, "comment_editor_not_empty_or_focused"},
      {"a disabled Post control", "TeaPost01", kText, false, true, "comment_submit_disabled"},
      {"a signed-out page", "Gated0001", kText, false, false, "login_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    draft_ = c.draft;
    disabled_ = c.disabled;
    const json refused = comment({{"post", c.post}, {"text", c.text}, {"wait_seconds", 3}});
    EXPECT_EQ(refused.at("ok"), false) << refused.dump(2);
    EXPECT_EQ(refused.at("reason"), c.reason) << refused.dump(2);
    EXPECT_EQ(refused.at("submit_click_count"), 0);
    EXPECT_EQ(trusted_post_clicks(), 0);
  }
  EXPECT_EQ(submits(), 0u);

  // A line break would be typed as Enter and submit the box unreserved: the
  // text is refused before the page is touched.
  const auto before = https_.requests().size();
  for (const char* text : {"first line\nsecond line", "tab\there", "bell\x7f"}) {
    EXPECT_EQ(testing::error_of([&] { comment({{"post", "TeaPost01"}, {"text", text}}); }),
              "comment text must not contain line breaks or control characters");
  }
  EXPECT_EQ(testing::error_of([&] { comment({{"post", "TeaPost01"}, {"text", " padded"}}); }),
            "comment text must be non-empty and have no leading or trailing whitespace");
  EXPECT_EQ(testing::error_of([&] { comment({{"post", "TeaPost01"}, {"text", 5}}); }),
            "missing required argument: text");
  EXPECT_EQ(https_.requests().size(), before);
}

TEST_F(InstagramCommentBrowserTest, TheCommentCommandRunTwiceSubmitsOnce) {
  bind_instagram_site();
  const SiteToolSpec* command = nullptr;
  for (const SiteToolSpec& candidate : site_definition("instagram")->commands) {
    if (candidate.subcommand == "comment") command = &candidate;
  }
  ASSERT_NE(command, nullptr);
  const json input = {{"post", "TeaPost01"}, {"text", kText}, {"wait_seconds", 10}};
  const json first = command->handler(page_, input, {})({});
  EXPECT_EQ(first.at("data").at("status"), "committed") << first.dump(2);
  const json second = command->handler(page_, input, {})({});
  EXPECT_EQ(second.at("data").at("status"), "reconciled") << second.dump(2);
  EXPECT_EQ(second.at("data").at("idempotent_replay"), true);
  EXPECT_EQ(submits(), 1u);
  const stdfs::path output = stdfs::path(second.at("run_dir").get<std::string>()) / "output.json";
  EXPECT_NE(fs::read_file(output).find("idempotent_replay"), std::string::npos);
}

}  // namespace
}  // namespace norva::sites::instagram

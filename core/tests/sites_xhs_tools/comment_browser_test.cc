// The comment tool on the comment note page of the Xiaohongshu fixture
// (testing/fixtures/sites/xhs/comment_note.html) in a real Chromium: one
// trusted send click and one POST per account, note and text, the refusals
// that send nothing, and the settlement of an unclear send.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "util/error.h"
// The fixture after the error type it throws.
#include "../sites_xhs/xhs_page_fixture.h"
#include "agent/tools/result_text.h"
#include "agent/tools/tool_context.h"
#include "sites/actions/action_store.h"
#include "sites/xhs/tools/comment.h"
#include "sites/xhs/tools/xhs_tools.h"
#include "testing/stopped_call.h"
#include "util/stop.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class XhsCommentTest : public XhsPageTest {
 protected:
  void SetUp() override {
    XhsPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string page = fs::read_file(stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "xhs" / "comment_note.html");
    const auto serve = [page](const httplib::Request&, httplib::Response& r) {
      r.set_content(page, "text/html; charset=utf-8");
    };
    for (const char* id : {"n1", "n2", "n5", "n6", "n7", "n8"})
      server_.route("GET", std::string("/explore/") + id, serve);
    for (const char* id : {"n3", "n4"}) server_.route("GET", std::string("/discovery/item/") + id, serve);
    // The handlers share the posted comments rather than the test object: a
    // send the page makes late can reach the server while the test ends.
    server_.route("GET", "/api/fixture/comments", [sent = sent_](const httplib::Request& request, httplib::Response& r) {
      std::lock_guard lock(sent->mutex);
      json list = json::array();
      for (const json& posted : sent->posted) {
        if (posted.at("note_id") == request.get_param_value("note")) list.push_back(posted);
      }
      r.set_content(list.dump(), "application/json");
    });
    server_.route("POST", "/api/sns/web/v1/comment/post",
                  [sent = sent_](const httplib::Request& request, httplib::Response& r) {
                    const json body = json::parse(request.body);
                    std::lock_guard lock(sent->mutex);
                    const std::string id = "new" + std::to_string(++sent->count);
                    if (body.at("variant") != "lost") {
                      sent->posted.push_back({{"id", id},
                                         {"note_id", body.at("note_id")},
                                         {"text", body.at("content")},
                                         {"author", body.at("author")}});
                    }
                    r.set_content(json{{"id", id}}.dump(), "application/json");
                  });
    xhs_comment_timing().login_wait = 600ms;
    xhs_comment_timing().draft_budget = 600ms;
    bind_xhs_comment_tool();
  }
  void TearDown() override {
    xhs_comment_timing() = XhsCommentTiming{};
    XhsPageTest::TearDown();
  }

  // One call of the tool on `page`: its result, or the error text of a call
  // that failed.
  json comment(const json& input, std::shared_ptr<cdp::PageSession> page = nullptr) {
    for (const auto& tool : xhs_tools(page ? page : page_, nullptr)) {
      if (tool->name() != "comment") continue;
      try {
        return json::parse(agent::join_paragraphs(tool->call(input, tool_context_)));
      } catch (const Error& error) {
        return {{"error", error.what()}};
      }
    }
    ADD_FAILURE() << "no comment tool";
    return nullptr;
  }

  int posts() {
    std::lock_guard lock(sent_->mutex);
    return sent_->count;
  }
  // The number of sends once it reached `expected`, or after 10 s: a tool that
  // ends without seeing its comment can return before the page's request
  // reaches the server.
  int posts_reaching(int expected) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (posts() < expected && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return posts();
  }

  // The page's logged clicks and keys since it loaded.
  json page_log(const std::shared_ptr<cdp::PageSession>& page = nullptr) {
    return (page ? page : page_)->evaluate("window.__log", kNoStop);
  }
  static int count_of(const json& log, const std::string& kind) {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const json& e) { return e.at("kind") == kind; }));
  }

  // The receipts whose comment text is `text`.
  std::vector<actions::ActionReceipt> receipts_for(const std::string& text) const {
    std::vector<actions::ActionReceipt> found;
    const stdfs::path dir = actions::actions_root() / "receipts";
    if (!stdfs::exists(dir)) return found;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
      auto receipt = actions::ActionReceipt::from_json_text(fs::read_file(entry.path()));
      if (receipt.preview.text == text) found.push_back(std::move(receipt));
    }
    return found;
  }

  static std::string note_url(const std::string& id, const std::string& variant = "") {
    std::string url = "https://www.xiaohongshu.com/explore/" + id + "?xsec_token=tok";
    if (!variant.empty()) url += "&v=" + variant;
    return url;
  }

  testing::TempDir run_;
  agent::ToolContext tool_context_{"run", run_.path()};
  struct SentComments {
    std::mutex mutex;
    int count = 0;             // guarded by mutex
    std::vector<json> posted;  // guarded by mutex
  };
  std::shared_ptr<SentComments> sent_ = std::make_shared<SentComments>();
};

TEST_F(XhsCommentTest, PostsOnceWithTrustedEventsAndReplaysTheReceipt) {
  const json input = {{"note", note_url("n1")}, {"text", "好喝！"}, {"wait_seconds", 10}};
  const json result = comment(input);
  ASSERT_EQ(result.value("ok", false), true) << result.dump(1);
  EXPECT_EQ(result.at("status"), "committed");
  EXPECT_EQ(result.at("interaction"), "trusted_pointer_and_keyboard");
  EXPECT_EQ(result.at("platform_api_called"), false);
  EXPECT_EQ(result.at("submit_click_count"), 1);
  EXPECT_EQ(result.at("url"), note_url("n1"));
  EXPECT_EQ(result.at("receipt").at("status"), "reconciled");
  EXPECT_EQ(result.at("receipt").at("target").at("url"), "https://www.xiaohongshu.com/explore/n1");
  EXPECT_EQ(posts_reaching(1), 1);

  const json log = page_log();
  int send_clicks = 0;
  for (const json& event : log) {
    EXPECT_EQ(event.at("trusted"), true) << event.dump();
    if (event.at("kind") == "click" && event.at("target") == "send") ++send_clicks;
  }
  EXPECT_EQ(send_clicks, 1);
  EXPECT_EQ(count_of(log, "keydown"), 3);

  const auto receipts = receipts_for("好喝！");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].status, actions::SocialActionStatus::kReconciled);
  EXPECT_EQ(receipts[0].actor.id, "me1");

  const json again = comment(input);
  ASSERT_EQ(again.value("ok", false), true) << again.dump(1);
  EXPECT_EQ(again.at("idempotent_replay"), true);
  EXPECT_EQ(again.at("status"), "reconciled");
  EXPECT_EQ(again.at("submit_click_count"), 0);
  EXPECT_EQ(count_of(page_log(), "click"), 0);
  EXPECT_EQ(posts_reaching(1), 1);
}

TEST_F(XhsCommentTest, DiscoveryItemNotesAreTwoTargets) {
  for (const char* id : {"n3", "n4"}) {
    const json result = comment({{"note", std::string("https://www.xiaohongshu.com/discovery/item/") + id},
                                 {"text", "同款"},
                                 {"wait_seconds", 10}});
    ASSERT_EQ(result.value("ok", false), true) << result.dump(1);
    EXPECT_EQ(result.at("note_id"), id);
    EXPECT_EQ(result.at("receipt").at("target").at("id"), id);
  }
  EXPECT_EQ(receipts_for("同款").size(), 2u);
  EXPECT_EQ(posts_reaching(2), 2);
}

TEST_F(XhsCommentTest, RefusalsSendNothingAndLeaveTheDraft) {
  struct Case {
    const char* variant;
    const char* reason;
    bool receipt;  // the refusal comes after the receipt's draft
    double wait = 5;
  };
  const std::vector<Case> cases = {
      {"signed_out", "login_required", false},
      {"unknown", "login_state_unknown", false},
      {"other", "wrong_note", false},
      {"unhydrated", "comments_not_stably_hydrated", false, 2},
      {"exact", "exact_comment_preexists", true},
      {"obscured", "comment_editor_obscured", true},
      {"draft", "comment_editor_not_empty_or_focused", true},
      {"route", "comment_draft_mismatch", true},
      {"two_send", "ambiguous_comment_submit", true},
      {"disabled", "comment_submit_disabled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    const std::string text = std::string("评论-") + c.variant;
    std::string url = note_url("n2", c.variant);
    if (std::string(c.variant) == "exact") url += "&exact=" + text.substr(0, text.size());
    const json result = comment({{"note", url}, {"text", text}, {"wait_seconds", c.wait}});
    EXPECT_EQ(result.value("ok", true), false) << result.dump(1);
    EXPECT_EQ(result.value("reason", ""), c.reason) << result.dump(1);
    EXPECT_EQ(result.value("submit_click_count", -1), 0);
    const auto receipts = receipts_for(text);
    ASSERT_EQ(receipts.size(), c.receipt ? 1u : 0u);
    if (c.receipt) {
      EXPECT_EQ(receipts[0].status, actions::SocialActionStatus::kDraft);
    }
    for (const json& event : page_log()) {
      EXPECT_FALSE(event.at("kind") == "click" && event.at("target") == "send");
    }
  }
  EXPECT_EQ(posts(), 0);

  // A text of 1000 CJK characters passes the input checks.
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "好";
  const json result = comment({{"note", note_url("n2", "signed_out")}, {"text", long_text}});
  EXPECT_EQ(result.value("reason", ""), "login_required") << result.dump(1);
}

TEST_F(XhsCommentTest, ALateRenderIsReconciledLaterWithoutASecondClick) {
  const json input = {{"note", note_url("n5", "late")}, {"text", "晚到的评论"}, {"wait_seconds", 1}};
  const json first = comment(input);
  EXPECT_EQ(first.value("ok", true), false) << first.dump(1);
  EXPECT_EQ(first.at("status"), "commit_unknown");
  EXPECT_EQ(first.at("submit_click_count"), 1);
  EXPECT_EQ(first.at("receipt").at("status"), "commit_unknown");
  EXPECT_EQ(posts_reaching(1), 1);

  const json second = comment(input);
  ASSERT_EQ(second.value("ok", false), true) << second.dump(1);
  EXPECT_EQ(second.at("status"), "reconciled");
  EXPECT_EQ(second.at("idempotent_replay"), true);
  EXPECT_EQ(second.at("receipt").at("reconciled_target_id"), "new1");
  EXPECT_EQ(count_of(page_log(), "click"), 0);
  EXPECT_EQ(posts_reaching(1), 1);
}

TEST_F(XhsCommentTest, AnUnseenSendIsNeverRetried) {
  const json input = {{"note", note_url("n6", "lost")}, {"text", "看不见的评论"}, {"wait_seconds", 1}};
  const json first = comment(input);
  EXPECT_EQ(first.at("status"), "commit_unknown") << first.dump(1);
  const json second = comment(input);
  EXPECT_EQ(second.value("ok", true), false);
  EXPECT_EQ(second.at("status"), "commit_unknown");
  EXPECT_EQ(second.at("reason"), "a submit attempt was already reserved; reconcile instead of retrying");
  EXPECT_EQ(second.at("submit_click_count"), 0);
  EXPECT_EQ(count_of(page_log(), "click"), 0);
  EXPECT_EQ(posts_reaching(1), 1);
}

// The page switches to another account at the send, and that account shows
// a comment of the same text: a reading of another account proves nothing.
TEST_F(XhsCommentTest, AnAccountChangeAfterTheSendStopsTheObservation) {
  const json result = comment({{"note", note_url("n7", "account")}, {"text", "换号了"}, {"wait_seconds", 5}});
  EXPECT_EQ(result.value("ok", true), false) << result.dump(1);
  EXPECT_EQ(result.at("status"), "commit_unknown") << result.dump(1);
  EXPECT_EQ(result.at("reconcile_error"), "signed-in actor changed after submit dispatch");
  EXPECT_EQ(result.at("submit_click_count"), 1);
  EXPECT_EQ(result.at("reconcile").at("actor").at("id"), "me2");
  EXPECT_EQ(result.at("reconcile").at("ids"), json::array({"c9"}));
  EXPECT_EQ(result.at("receipt").at("status"), "commit_unknown");
  EXPECT_EQ(posts_reaching(1), 1);
}

// A stop while the send is watched ends the call at once and leaves the
// receipt committing: the next call answers from it and clicks nothing.
TEST_F(XhsCommentTest, AStopWhileWatchingTheSendLeavesTheReceiptCommitting) {
  const json input = {{"note", note_url("n6", "lost")}, {"text", "停下来"}, {"wait_seconds", 120}};
  const auto call = [&](std::stop_token stop) {
    for (const auto& tool : xhs_tools(page_, nullptr)) {
      if (tool->name() == "comment") tool->call(input, tool_context_.with_stop_token(stop));
    }
  };
  EXPECT_EQ(testing::outcome_when_stopped(call, [&] { return posts() == 1; }), "cancelled");
  EXPECT_EQ(posts(), 1);
  const auto receipts = receipts_for("停下来");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].status, actions::SocialActionStatus::kCommitting);

  const json again = comment({{"note", note_url("n6", "lost")}, {"text", "停下来"}, {"wait_seconds", 5}});
  EXPECT_EQ(again.at("status"), "commit_unknown") << again.dump(1);
  EXPECT_EQ(again.at("submit_click_count"), 0);
  EXPECT_EQ(count_of(page_log(), "click"), 0);
  EXPECT_EQ(posts(), 1);
}

TEST_F(XhsCommentTest, TwoCallsWithOneKeySendOnce) {
  const auto other = open_tab();
  const json input = {{"note", note_url("n8")}, {"text", "一起发"}, {"wait_seconds", 10}};
  json results[2];
  std::thread a([&] { results[0] = comment(input, page_); });
  std::thread b([&] { results[1] = comment(input, other); });
  a.join();
  b.join();
  EXPECT_EQ(posts_reaching(1), 1);
  int committed = 0;
  for (const json& result : results) {
    if (result.value("status", "") == "committed") {
      ++committed;
    } else {
      // The store's transition error, or an answer from the other's receipt
      // (a replay, or its reserved submit) that clicks nothing.
      EXPECT_TRUE(result.contains("error") || result.value("submit_click_count", -1) == 0) << result.dump(1);
    }
  }
  EXPECT_EQ(committed, 1);
}

}  // namespace
}  // namespace norva::sites::xhs

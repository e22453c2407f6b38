#include <gtest/gtest.h>

#include <stop_token>

#include "linkedin_post_fixture.h"
#include "testing/error_text.h"
#include "testing/stopped_call.h"
#include "util/stop.h"

namespace norva::sites::linkedin {
namespace {

using nlohmann::json;

constexpr const char* kCommentPost = "https://www.linkedin.com/feed/update/urn:li:activity:7002/";

// The comment action against the post page application: one trusted submit
// click per idempotency key, proven by the server's count of comment POSTs.
class LinkedInCommentTest : public LinkedInPostTest {
 protected:
  json comment(const std::string& text, double wait = 5, const std::string& post = kCommentPost) {
    return run("comment", {{"post", post}, {"text", text}, {"wait_seconds", wait}});
  }
};

TEST_F(LinkedInCommentTest, CommentsWithOneTrustedClickThenReplays) {
  const json first = comment("Great roast, congrats!");
  EXPECT_EQ(first.at("ok"), true) << first.dump(2);
  EXPECT_EQ(first.at("status"), "committed");
  EXPECT_EQ(first.at("post_id"), "7002");
  EXPECT_EQ(first.at("url"), kCommentPost);
  EXPECT_EQ(first.at("comment"), "Great roast, congrats!");
  EXPECT_EQ(first.at("submit_click_count"), 1);
  EXPECT_EQ(first.at("interaction"), "trusted_pointer_and_keyboard");
  EXPECT_EQ(first.at("platform_api_called"), false);
  EXPECT_EQ(first.at("dispatch_error"), nullptr);
  EXPECT_EQ(first.at("reconcile_error"), nullptr);
  EXPECT_EQ(first.at("receipt_error"), nullptr);
  EXPECT_EQ(first.at("baseline_exact_comment_count"), 0);
  EXPECT_EQ(first.at("reconcile").at("ids"), json::array({"urn:li:comment:(activity:7002,1)"}));
  const json& receipt = first.at("receipt");
  EXPECT_EQ(receipt.at("status"), "reconciled");
  EXPECT_EQ(receipt.at("platform"), "linkedin");
  EXPECT_EQ(receipt.at("target").at("url"), "https://www.linkedin.com/feed/update/urn:li:activity:7002/");
  EXPECT_EQ(receipt.at("actor").at("id"), "me-member");
  EXPECT_EQ(submits(), 1);
  bool trusted = true;
  EXPECT_EQ(logged("submit", &trusted), 1u);
  EXPECT_EQ(logged("editor"), 1u);
  EXPECT_EQ(logged("key"), std::string("Great roast, congrats!").size());
  EXPECT_TRUE(trusted);

  // The same member, post and text again: the receipt answers; nothing is
  // typed or clicked.
  const std::size_t keys = logged("key");
  const json again = comment("Great roast, congrats!");
  EXPECT_EQ(again.at("ok"), true) << again.dump(2);
  EXPECT_EQ(again.at("status"), "reconciled");
  EXPECT_EQ(again.at("idempotent_replay"), true);
  EXPECT_EQ(again.at("submit_click_count"), 0);
  EXPECT_EQ(again.at("action_id"), first.at("action_id"));
  EXPECT_EQ(submits(), 1);
  EXPECT_EQ(logged("submit"), 1u);
  EXPECT_EQ(logged("key"), keys);
}

// A comment box that sends on Enter: the comment's line break is typed as a
// new line, and the comment goes once, by the receipt's click.
TEST_F(LinkedInCommentTest, ALineBreakInACommentNeverSendsItEarly) {
  set("enter_submits", true);
  const std::string text = "Great roast!\nSee you at the tasting.";
  const json sent = comment(text);
  EXPECT_EQ(sent.at("status"), "committed") << sent.dump(2);
  EXPECT_EQ(sent.at("submit_click_count"), 1);
  EXPECT_EQ(submits(), 1);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(submits_[text], 1);
}

// A receipt emptied or cut short (a full disk, a crash of the file system)
// may stand for a comment that went out: the comment stops with the file
// named and what to do, clicks nothing and leaves the file as it is.
TEST_F(LinkedInCommentTest, ADamagedReceiptStopsTheCommentWithoutClicking) {
  const json first = comment("Great roast, congrats!");
  ASSERT_EQ(first.at("status"), "committed") << first.dump(2);
  const auto path = actions::ActionStore(actions::actions_root(), kNoStop).receipt_path(first.at("action_id").get<std::string>());
  const std::string stored = fs::read_file(path);
  for (const std::string& damaged : {std::string(), stored.substr(0, stored.size() / 2)}) {
    SCOPED_TRACE(damaged.size());
    fs::write_file_atomic(path, damaged);
    const std::string error = testing::error_of([&] { comment("Great roast, congrats!"); });
    EXPECT_TRUE(error.starts_with("action receipt " + path.string() + " cannot be read (")) << error;
    EXPECT_TRUE(error.ends_with("); the action may already have been sent: check the site, then remove the file "
                                "to try again"))
        << error;
    EXPECT_EQ(fs::read_file(path), damaged);
  }
  EXPECT_EQ(submits(), 1);
  EXPECT_EQ(logged("submit"), 1u);
}

TEST_F(LinkedInCommentTest, TheCommentCommandRunTwiceSendsOnce) {
  const json input = {{"post", kCommentPost}, {"text", "Sent from the command"}, {"wait_seconds", 5}};
  const json first = command("comment").handler(page_, input, {})({});
  EXPECT_EQ(first.at("data").at("status"), "committed") << first.dump(2);
  const json second = command("comment").handler(page_, input, {})({});
  const std::filesystem::path run_dir = second.at("run_dir").get<std::string>();
  const json output = json::parse(fs::read_file(run_dir / "output.json"));
  EXPECT_NE(output.dump().find("\"idempotent_replay\":true"), std::string::npos) << output.dump(2);
  EXPECT_EQ(submits(), 1);
}

// Every refusal before the submit leaves the server untouched.
TEST_F(LinkedInCommentTest, RefusalsBeforeTheSubmitNeverClickIt) {
  // The member's exact comment is already there.
  add_comment("7002", "me-member", "Already said");
  const json present = comment("Already said");
  EXPECT_EQ(present.at("reason"), "exact_comment_preexists") << present.dump(2);
  EXPECT_EQ(present.at("submit_click_count"), 0);
  EXPECT_EQ(present.at("reconcile").at("total_exact_count"), 1);
  EXPECT_EQ(logged("editor"), 0u);

  // A draft in the editor: focused by the click, nothing typed.
  {
    std::lock_guard lock(mutex_);
    drafts_["7002"] = "Half written";
  }
  const json drafted = comment("Something new");
  EXPECT_EQ(drafted.at("reason"), "comment_editor_not_empty_or_focused") << drafted.dump(2);
  EXPECT_EQ(drafted.at("draft").at("value"), "Half written");
  EXPECT_EQ(logged("editor"), 1u);
  EXPECT_EQ(logged("key"), 0u);
  {
    std::lock_guard lock(mutex_);
    drafts_["7002"] = "";
  }

  // The editor never shows what was typed: refused once 5 s have passed.
  set("swallow_typing", true);
  const json lost = comment("Typed but lost");
  EXPECT_EQ(lost.at("reason"), "comment_draft_mismatch") << lost.dump(2);
  EXPECT_EQ(lost.at("draft").at("value"), "");
  set("swallow_typing", false);

  // Another member posts the same text while it is being typed.
  set("foreign_text", "Echoed by someone");
  const json echoed = comment("Echoed by someone");
  EXPECT_EQ(echoed.at("reason"), "actor_or_comment_state_changed_before_submit") << echoed.dump(2);
  EXPECT_EQ(echoed.at("reconcile").at("total_exact_count"), 1);
  EXPECT_EQ(echoed.at("reconcile").at("count"), 0);

  for (const json* refusal : {&present, &drafted, &lost, &echoed}) {
    EXPECT_EQ(refusal->at("ok"), false);
    EXPECT_EQ(refusal->at("submit_click_count"), 0);
  }
  EXPECT_EQ(submits(), 0);
  EXPECT_EQ(logged("submit"), 0u);
}

TEST_F(LinkedInCommentTest, ALoginWallBeforeTheWriteNeverClicksOrTypes) {
  set_actor("");  // the post shows, but nobody is signed in
  const json signed_out = comment("Hello there", 2);
  EXPECT_EQ(signed_out.at("reason"), "login_required") << signed_out.dump(2);
  EXPECT_EQ(signed_out.at("submit_click_count"), 0);

  walled_ = true;  // the post redirects to the sign-in wall
  const json walled = comment("Hello there", 2);
  EXPECT_EQ(walled.at("reason"), "login_required") << walled.dump(2);
  EXPECT_EQ(walled.at("submit_click_count"), 0);

  EXPECT_EQ(logged("editor") + logged("submit") + logged("key") + logged("open-comments") + logged("other"), 0u);
  EXPECT_FALSE(std::filesystem::exists(actions::actions_root() / "receipts"));
}

// The member changes right after the submit, and the other member shows a
// comment of the same text: the outcome is unknown and the receipt says so;
// a later call, signed in again, finds the comment and reconciles without a
// second submit.
TEST_F(LinkedInCommentTest, AnAccountChangeAfterTheSubmitIsUnknownThenReconciled) {
  {
    std::lock_guard lock(mutex_);
    switch_actor_on_comment_ = true;
  }
  const json changed = comment("Switched right after", 3);
  EXPECT_EQ(changed.at("ok"), false) << changed.dump(2);
  EXPECT_EQ(changed.at("status"), "commit_unknown");
  EXPECT_EQ(changed.at("reconcile_error"), "signed-in actor changed after submit dispatch");
  EXPECT_EQ(changed.at("reconcile").at("actor").at("id"), "other-member");
  EXPECT_EQ(changed.at("reconcile").at("ids"), json::array({"urn:li:comment:(activity:7002,2)"}));
  EXPECT_EQ(changed.at("receipt").at("status"), "commit_unknown");
  EXPECT_EQ(changed.at("submit_click_count"), 1);
  {
    std::lock_guard lock(mutex_);
    switch_actor_on_comment_ = false;
    actor_ = "me-member";
  }
  const json later = comment("Switched right after");
  EXPECT_EQ(later.at("ok"), true) << later.dump(2);
  EXPECT_EQ(later.at("status"), "reconciled");
  EXPECT_EQ(later.at("idempotent_replay"), true);
  EXPECT_EQ(later.at("receipt").at("status"), "reconciled");
  EXPECT_EQ(submits(), 1);
  EXPECT_EQ(logged("submit"), 1u);
}

// A stop while the submit is watched ends the call at once and leaves the
// receipt committing: the next call answers from it and clicks nothing.
TEST_F(LinkedInCommentTest, AStopWhileWatchingTheSubmitLeavesTheReceiptCommitting) {
  set("render_never", true);
  const auto call = [&](std::stop_token stop) {
    for (const auto& tool : linkedin_tools(page_)) {
      if (tool->name() != "comment") continue;
      tool->call({{"post", kCommentPost}, {"text", "Stopped while watched"}, {"wait_seconds", 120}},
                 context().with_stop_token(stop));
    }
  };
  EXPECT_EQ(testing::outcome_when_stopped(call, [&] { return submits() == 1; }), "cancelled");
  EXPECT_EQ(actions::ActionStore(actions::actions_root(), kNoStop)
                .load(actions::action_id_for_key("linkedin:comment:me-member:7002:Stopped while watched"))
                .status,
            actions::SocialActionStatus::kCommitting);

  // The post shows the sent comment when it is opened again.
  const json again = comment("Stopped while watched");
  EXPECT_EQ(again.at("status"), "reconciled") << again.dump(2);
  EXPECT_EQ(again.at("submit_click_count"), 0);
  EXPECT_EQ(submits(), 1);
  EXPECT_EQ(logged("submit"), 1u);
}

// A comment the page shows only after the wait: unknown, never sent again,
// reconciled by the next call that sees it.
TEST_F(LinkedInCommentTest, ACommentNotRenderedInTimeIsUnknownAndNeverSentAgain) {
  set("render_never", true);
  const json unknown = comment("Rendered too late", 2);
  EXPECT_EQ(unknown.at("status"), "commit_unknown") << unknown.dump(2);
  EXPECT_EQ(unknown.at("reconcile_error"), nullptr);
  EXPECT_EQ(unknown.at("receipt").at("status"), "commit_unknown");
  set("render_never", false);
  const json later = comment("Rendered too late");
  EXPECT_EQ(later.at("status"), "reconciled") << later.dump(2);
  EXPECT_EQ(later.at("idempotent_replay"), true);
  EXPECT_EQ(submits(), 1);
}

// A receipt a dead call left committing: the next call never clicks; it
// reconciles once the member's comment shows, else replays without proof.
TEST_F(LinkedInCommentTest, AReceiptLeftCommittingReconcilesOrRefusesWithoutClicking) {
  const actions::ActionStore store(actions::actions_root(), kNoStop);
  const actions::ActionReceipt draft =
      store.draft("linkedin:comment:me-member:7002:Left behind", "linkedin", actions::SocialActionKind::kComment,
                  {"7002", "https://www.linkedin.com/feed/update/urn:li:activity:7002/"}, {"me-member", "me-member"},
                  {"Left behind", false});
  store.prepare(draft.action_id, "me-member", "7002", 300);
  store.begin_commit(draft.action_id, "me-member", "7002", {});

  const json reserved = comment("Left behind");
  EXPECT_EQ(reserved.at("ok"), false) << reserved.dump(2);
  EXPECT_EQ(reserved.at("status"), "commit_unknown");
  EXPECT_EQ(reserved.at("reason"), "a submit attempt was already reserved; reconcile instead of retrying");
  EXPECT_EQ(reserved.at("submit_click_count"), 0);
  EXPECT_EQ(store.load(draft.action_id).status, actions::SocialActionStatus::kCommitting);

  const std::string id = add_comment("7002", "me-member", "Left behind");
  const json found = comment("Left behind");
  EXPECT_EQ(found.at("status"), "reconciled") << found.dump(2);
  EXPECT_EQ(found.at("receipt").at("reconciled_target_id"), id);
  EXPECT_EQ(submits(), 0);
  EXPECT_EQ(logged("editor") + logged("submit") + logged("key"), 0u);
}

// The page shows a promoted post above the requested one, and the member's
// exact text already sits under the promoted post: the action reads the
// requested post's comments only, so it writes, and proves the write by the
// requested post's new comment.
TEST_F(LinkedInCommentTest, OnAPageOfTwoPostsTheVerifiedPostsCommentsAreRead) {
  add_comment("5", "me-member", "Two posts, one page");
  const json result = comment("Two posts, one page", 5, "https://www.linkedin.com/feed/update/urn:li:activity:7003/");
  EXPECT_EQ(result.at("status"), "committed") << result.dump(2);
  EXPECT_EQ(result.at("baseline_exact_comment_count"), 0);
  EXPECT_EQ(result.at("reconcile").at("ids"), json::array({"urn:li:comment:(activity:7003,1)"}));
  EXPECT_EQ(result.at("reconcile").at("total_exact_count"), 1);
  EXPECT_EQ(result.at("receipt").at("reconciled_target_id"), "urn:li:comment:(activity:7003,1)");
  EXPECT_EQ(submits(), 1);
}

}  // namespace
}  // namespace norva::sites::linkedin

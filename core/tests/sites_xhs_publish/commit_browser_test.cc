#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "creator_fixture.h"
#include "sites/actions/action_store.h"
#include "sites/site_definitions.h"
#include "sites/xhs/publish/commands.h"
#include "sites/xhs/publish/creator_page.h"
#include "sites/xhs/publish/commit.h"
#include "sites/xhs/publish/note_manager.h"
#include "sites/xhs/publish/prepare.h"
#include "sites/xhs/publish/reconcile.h"
#include "testing/error_text.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::sites::xhs::publish {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using norva::testing::error_of;

class CommitTest : public CreatorPageTest {
 protected:
  void SetUp() override {
    CreatorPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    input_.media = {sample("sample.jpg", "a.jpg").string(), sample("sample.png", "b.png").string()};
    input_.title = "周末咖啡";
    input_.text = "两张照片，一个下午。";
    std::lock_guard lock(creator_->mutex);
    creator_->notes = {{"aaaaaaaaaaaaaaaaaaaaaaaa", "旧笔记", "2024-01-02 10:00"},
                       {"bbbbbbbbbbbbbbbbbbbbbbbb", "周末咖啡", "2024-01-01 09:00"}};
  }

  actions::ActionStore store() const { return actions::ActionStore(home_.norva_home() / "actions", kNoStop); }
  stdfs::path evidence(const std::string& action_id) const {
    return home_.norva_home() / "actions" / "evidence" / action_id;
  }
  std::string prepare(const std::string& mode = "") {
    set_creator("小红薯", creator_->avatar, mode);
    const nlohmann::json prepared = prepare_xhs_publish(*page_, input_, kNoStop);
    return prepared.at("action_id").get<std::string>();
  }
  std::size_t clicks() const { return requests_under("/log/publish-click").size(); }
  std::size_t posts() const { return requests_under("/api/publish").size(); }
  std::size_t notes() const {
    std::lock_guard lock(creator_->mutex);
    return creator_->notes.size();
  }
  // The page tabs once `count` of them are left; the browser closes a tab
  // a moment after it answered the close. Gives up after five seconds.
  std::size_t tabs_settled_at(std::size_t count) const {
    for (int i = 0; i < 50 && tabs() != count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return tabs();
  }
  std::size_t tabs() const {
    std::size_t count = 0;
    const nlohmann::json targets = client_->call("Target.getTargets", nlohmann::json::object(), kNoStop);
    for (const auto& info : targets.at("targetInfos")) {
      if (info.at("type") == "page") ++count;
    }
    return count;
  }

  XhsPublishInput input_;
};

TEST_F(CommitTest, OneClickCommitsThenReconcilesAndEveryStepReplays) {
  const std::string id = prepare();
  const std::size_t tabs_before = tabs();
  const nlohmann::json record = commit_xhs_publish(id, *page_, kNoStop);
  EXPECT_EQ(record.at("status"), "committed") << record.dump();
  EXPECT_EQ(record.at("ok"), true);
  EXPECT_EQ(record.at("click_count"), 1);
  EXPECT_EQ(record.at("final_publish_clicked"), true);
  EXPECT_EQ(record.at("next"), "norva xhs reconcile-action --action-id " + id);
  EXPECT_EQ(record.at("error"), nullptr);
  EXPECT_EQ(record.at("observation").at("published"), true);
  EXPECT_EQ(await_requests("/log/publish-click", 1), std::vector<std::string>{"/log/publish-click?trusted=true"});
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(tabs_settled_at(tabs_before), tabs_before);
  const actions::ActionReceipt receipt = store().load(id);
  EXPECT_EQ(receipt.status, actions::SocialActionStatus::kCommitted);
  EXPECT_TRUE(receipt.commit_started_at.has_value());
  EXPECT_TRUE(receipt.committed_at.has_value());
  EXPECT_EQ(receipt.precommit_target_ids,
            (std::vector<std::string>{"aaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbb"}));
  const nlohmann::json file = nlohmann::json::parse(fs::read_file(evidence(id) / "commit.json"));
  EXPECT_EQ(file, record);
  EXPECT_TRUE(stdfs::exists(evidence(id) / "before-final-click.png"));
  EXPECT_TRUE(stdfs::exists(evidence(id) / "after-final-click.png"));

  const nlohmann::json replay = commit_xhs_publish(id, *page_, kNoStop);
  EXPECT_EQ(replay.at("idempotent_replay"), true);
  EXPECT_EQ(replay.at("final_publish_clicked"), false);
  EXPECT_EQ(replay.at("status"), "committed");

  // The older note of the same title is excluded by the pre-commit scan.
  const nlohmann::json reconciled = reconcile_xhs_publish("  " + id + "\n", *page_, kNoStop);
  EXPECT_EQ(reconciled.at("status"), "reconciled") << reconciled.dump();
  const nlohmann::json& observation = reconciled.at("observation");
  EXPECT_THAT(observation.at("note_id").get<std::string>(), ::testing::StartsWith("65f"));
  EXPECT_THAT(observation.at("published_at").get<std::string>(), ::testing::EndsWith("+00:00"));
  EXPECT_EQ(observation.at("title"), "周末咖啡");
  EXPECT_EQ(store().load(id).reconciled_target_id, observation.at("note_id").get<std::string>());
  EXPECT_EQ(nlohmann::json::parse(fs::read_file(evidence(id) / "reconcile.json")), reconciled);
  EXPECT_TRUE(stdfs::exists(evidence(id) / "note-manager-reconcile.png"));

  stdfs::remove(evidence(id) / "reconcile.json");
  const nlohmann::json again = reconcile_xhs_publish(id, *page_, kNoStop);
  EXPECT_EQ(again.at("idempotent_replay"), true);
  EXPECT_FALSE(stdfs::exists(evidence(id) / "reconcile.json"));
  EXPECT_EQ(commit_xhs_publish(id, *page_, kNoStop).at("status"), "reconciled");
  EXPECT_EQ(clicks(), 1u);
  EXPECT_EQ(notes(), 3u);
}

TEST_F(CommitTest, RefusalsBeforeTheClickLeaveTheReceiptPrepared) {
  const struct {
    const char* name;
    std::string mode;
    std::function<void(const std::string& id)> arrange;
    const char* error;
  } cases[] = {
      {"title edited", "",
       [&](const std::string&) {
         page_->evaluate("(() => { const t = document.querySelector('.fields input'); t.value = '别的标题'; })()", kNoStop);
       },
       "visible title does not match the prepared receipt"},
      {"button replaced", "replace", [](const std::string&) {}, "final publish control changed during commit validation"},
      {"expired", "",
       [&](const std::string& id) {
         actions::ActionReceipt receipt = store().load(id);
         receipt.created_at = std::chrono::system_clock::now() - std::chrono::hours(1);
         receipt.expires_at = std::chrono::system_clock::now() - std::chrono::seconds(1);
         store().write_receipt(receipt);
       },
       "prepared action expired; run prepare-publish again"},
      {"another avatar in the scan", "",
       [&](const std::string&) {
         std::lock_guard lock(creator_->mutex);
         creator_->manager_avatar = "https://creator.xiaohongshu.com/creator/avatar-b.png";
       },
       "creator account changed during the precommit manager scan"},
      {"never complete", "",
       [&](const std::string&) {
         std::lock_guard lock(creator_->mutex);
         creator_->notes.push_back({"", "无编号", "2024-01-01 08:00"});
         creator_->show_total = false;
       },
       "precommit manager scan did not cover the complete result set; scanned 2 IDs; last state: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(creator_->mutex);
      creator_->manager_avatar.clear();
      creator_->show_total = true;
      creator_->notes.resize(2);
    }
    page_->navigate("about:blank", std::chrono::seconds(10), kNoStop);
    // A new title per case: a fresh action each time.
    input_.title = std::string("周末咖啡") + std::to_string(&c - cases);
    const std::string id = prepare(c.mode);
    const std::size_t tabs_before = tabs();
    c.arrange(id);
    EXPECT_THAT(error_of([&] { commit_xhs_publish(id, *page_, kNoStop); }), HasSubstr(c.error));
    EXPECT_EQ(store().load(id).status, actions::SocialActionStatus::kPrepared);
    EXPECT_EQ(tabs_settled_at(tabs_before), tabs_before);
  }
  EXPECT_EQ(clicks(), 0u);
  EXPECT_EQ(posts(), 0u);
}

TEST_F(CommitTest, AnUnseenResultIsRecordedAsCommitUnknownAfterOneClick) {
  const struct {
    const char* mode;
    const char* error;
  } cases[] = {
      {"stay", "publish result was not observed after the single click; last state: {"},
      {"login-after", "Xiaohongshu creator account is logged out"},
  };
  std::size_t expected_clicks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    page_->navigate("about:blank", std::chrono::seconds(10), kNoStop);
    input_.title = std::string("咖啡") + c.mode;
    const std::string id = prepare(c.mode);
    const nlohmann::json record = commit_xhs_publish(id, *page_, kNoStop);
    EXPECT_EQ(record.at("status"), "commit_unknown");
    EXPECT_EQ(record.at("ok"), false);
    EXPECT_EQ(record.at("click_count"), 1);
    EXPECT_EQ(record.at("final_publish_clicked"), true);
    EXPECT_THAT(record.at("error").get<std::string>(), HasSubstr(c.error));
    EXPECT_EQ(store().load(id).status, actions::SocialActionStatus::kCommitUnknown);
    EXPECT_EQ(await_requests("/log/publish-click", ++expected_clicks).size(), expected_clicks);
    const nlohmann::json again = commit_xhs_publish(id, *page_, kNoStop);
    EXPECT_EQ(again.at("reason"), "a submit attempt was already reserved; reconcile instead of retrying");
  }
  EXPECT_EQ(clicks(), 2u);
}

TEST_F(CommitTest, AStopDuringTheWatchStillRecordsTheSingleClick) {
  const std::string id = prepare("stay");
  std::stop_source stop;
  std::thread stopper([&] {
    await_requests("/log/publish-click", 1);
    stop.request_stop();
  });
  const nlohmann::json record = commit_xhs_publish(id, *page_, stop.get_token());
  stopper.join();
  EXPECT_EQ(record.at("status"), "commit_unknown");
  EXPECT_THAT(record.at("error").get<std::string>(),
              HasSubstr("publish result was not observed after the single click; last state: "));
  EXPECT_EQ(store().load(id).status, actions::SocialActionStatus::kCommitUnknown);
  EXPECT_TRUE(stdfs::exists(evidence(id) / "commit.json"));
  EXPECT_EQ(clicks(), 1u);
}

TEST_F(CommitTest, TwoCommitsOfOneActionClickOnce) {
  const std::string id = prepare();
  std::atomic<int> clicked = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      try {
        if (commit_xhs_publish(id, *page_, kNoStop).value("final_publish_clicked", false)) ++clicked;
      } catch (const Error&) {
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(clicked.load(), 1);
  EXPECT_EQ(await_requests("/log/publish-click", 1).size(), 1u);
  EXPECT_EQ(posts(), 1u);
}

TEST_F(CommitTest, StepsWithoutAReservedAttemptTouchNoPage) {
  const std::string id = prepare();
  EXPECT_EQ(error_of([&] { reconcile_xhs_publish(id, *page_, kNoStop); }), "action has no reserved submit attempt to reconcile");
  actions::ActionReceipt receipt = store().load(id);
  for (const auto status : {actions::SocialActionStatus::kCommitting, actions::SocialActionStatus::kDraft}) {
    receipt.status = status;
    if (status == actions::SocialActionStatus::kCommitting) {
      receipt.commit_started_at = std::chrono::system_clock::now();
      receipt.precommit_target_ids = std::vector<std::string>{};
    } else {
      receipt.commit_started_at.reset();
      receipt.precommit_target_ids.reset();
    }
    store().write_receipt(receipt);
    const std::string answer = status == actions::SocialActionStatus::kDraft
                                   ? error_of([&] { commit_xhs_publish(id, *page_, kNoStop); })
                                   : commit_xhs_publish(id, *page_, kNoStop).at("reason").get<std::string>();
    EXPECT_THAT(answer, ::testing::AnyOf("action is still a draft; run prepare-publish again",
                                         "a submit attempt was already reserved; reconcile instead of retrying"));
  }
  const actions::ActionReceipt comment = store().draft(
      "xhs:comment:test", "xhs", actions::SocialActionKind::kComment,
      actions::ActionTarget{std::string(24, 'a'), "https://www.xiaohongshu.com/explore/" + std::string(24, 'a')},
      actions::ActionActor{"xhs-user:me", "me"}, actions::ActionPreview{"好看", nullptr});
  for (const auto& step : {&commit_xhs_publish, &reconcile_xhs_publish}) {
    EXPECT_EQ(error_of([&] { step(comment.action_id, *page_, {}); }), "action receipt is not an XHS publish action");
  }
  EXPECT_EQ(clicks(), 0u);
}

TEST_F(CommitTest, ScanPassesReadCardIdsByTheSharedRules) {
  const std::string a(24, 'a'), b(24, 'b'), c(24, 'c'), d(24, 'd'), e(24, 'e'), f(24, 'f');
  server_.route("GET", "/rules", 200, "text/html; charset=utf-8",
                "<!doctype html><meta charset=utf-8><body><p>全部 7</p>"
                "<div class=note-card data-impression='{\"noteTarget\":{\"value\":{\"noteId\":\"" +
                    std::string(24, 'A') + "\"}}}' data-note-id=" + b + ">impression wins</div>"
                    "<div class=note-card data-note-id=" + c + "><span data-impression='{\"noteTarget\":{\"value\":"
                    "{\"noteId\":\"" + d + "\"}}}'>card first</span></div>"
                    "<div class=note-card><a href='/explore/" + std::string(24, 'E') + "?x=1'>link only</a></div>"
                    "<div class=note-card data-impression='{not json' data-item-id=" + f + ">bad impression</div>"
                    "<div class=note-card><a href='/discovery/item/" + e + "'>discovery</a></div>"
                    "<div class=note-card><a href='/explore/" + std::string(23, 'a') + "'>short</a></div>"
                    "</body>");
  page_->navigate("https://creator.xiaohongshu.com/rules", std::chrono::seconds(10), kNoStop);
  const nlohmann::json scan = page_->run_paced_action(note_manager_scan_script(), kNoStop);
  EXPECT_EQ(scan.at("note_ids"), (nlohmann::json{a, c, e, f, e, ""}));
  EXPECT_EQ(scan.at("total_count"), 7);
  EXPECT_EQ(scan.at("at_end"), true);
  EXPECT_EQ(scan.at("next_clicked"), false);
  const nlohmann::json cards = page_->run_paced_action(note_manager_cards_script(), kNoStop);
  EXPECT_EQ(cards.at("loaded_card_count"), 6);
  EXPECT_EQ(cards.at("cards").at(0).at("note_id"), a);
}

TEST_F(CommitTest, ScanFollowsScrollingAndNextPagesWithoutATotal) {
  {
    std::lock_guard lock(creator_->mutex);
    creator_->notes.clear();
    for (int i = 0; i < 7; ++i) creator_->notes.push_back({fmt::format("{:024x}", 0xc0 + i), "笔记", "2024-01-01 09:00"});
    creator_->show_total = false;
    creator_->page_size = 3;
  }
  page_->navigate(publish_url(), std::chrono::seconds(10), kNoStop);
  const std::string actor = creator_actor(ensure_creator_login(*page_, std::chrono::seconds(5), kNoStop)).id;
  const std::size_t before = tabs();
  const std::vector<std::string> ids = precommit_manager_scan(*page_, actor, kNoStop);
  ASSERT_THAT(ids, SizeIs(7));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(tabs_settled_at(before), before);
  // A stop once the scan's tab has loaded the note manager, and one before
  // anything started.
  {
    std::lock_guard lock(creator_->mutex);
    creator_->notes.push_back({"", "无编号", "2024-01-01 08:00"});
  }
  std::stop_source stop;
  const std::size_t loads = requests_under("/new/note-manager").size();
  std::thread stopper([&] {
    await_requests("/new/note-manager", loads + 1);
    stop.request_stop();
  });
  EXPECT_THROW(precommit_manager_scan(*page_, actor, stop.get_token()), Cancelled);
  stopper.join();
  EXPECT_EQ(tabs_settled_at(before), before) << client_->call("Target.getTargets", nlohmann::json::object(), kNoStop).dump();
  EXPECT_THROW(precommit_manager_scan(*page_, actor, stop.get_token()), Cancelled);
  EXPECT_EQ(tabs_settled_at(before), before);
}

// The creator is signed in in the page's own browser context; a scan tab of
// another context would see another account.
TEST_F(CommitTest, TheScanReadsTheNoteManagerInThePagesBrowserContext) {
  const std::string context =
      client_->call("Target.createBrowserContext", nlohmann::json::object(), kNoStop).at("browserContextId");
  const auto page = open_tab(context);
  page->navigate(publish_url(), std::chrono::seconds(10), kNoStop);
  const std::string actor = creator_actor(ensure_creator_login(*page, std::chrono::seconds(5), kNoStop)).id;
  const std::size_t before = tabs();
  std::vector<std::string> expected;
  {
    std::lock_guard lock(creator_->mutex);
    for (const auto& note : creator_->notes) expected.push_back(note.id);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(precommit_manager_scan(*page, actor, kNoStop), expected);
  EXPECT_EQ(tabs_settled_at(before), before);
}

TEST_F(CommitTest, ReconcileMatchesOnlyANewNoteInsideTheWindow) {
  const std::string id = prepare("stay");
  ASSERT_EQ(commit_xhs_publish(id, *page_, kNoStop).at("status"), "commit_unknown");
  actions::ActionReceipt receipt = store().load(id);
  // 12:01:30 in Beijing.
  receipt.commit_started_at = std::chrono::sys_days(std::chrono::year{2024} / 5 / 1) + std::chrono::hours(4) +
                              std::chrono::minutes(1) + std::chrono::seconds(30);
  receipt.precommit_target_ids = std::vector<std::string>{std::string(24, 'a')};
  store().write_receipt(receipt);
  const std::string old_id(24, 'a'), new_id(24, '1'), other_id(24, '2');
  const struct {
    const char* name;
    std::vector<Creator::Note> notes;
    int shown_total;
    const char* reason;  // empty: reconciled with new_id
  } cases[] = {
      {"only a pre-commit id", {{old_id, "周末咖啡", "2024-05-01 12:00"}}, -1,
       "a unique post-reservation note ID was not found across the complete note-manager result set; scanned 1 IDs"},
      {"11:59 is too early", {{new_id, "周末咖啡", "2024-05-01 11:59"}}, -1,
       "a unique post-reservation note ID was not found"},
      {"two matches", {{new_id, "周末咖啡", "2024-05-01 12:00"}, {other_id, "周末咖啡", "2024-05-01 12:03"}}, -1,
       "multiple post-reservation note-manager cards match the receipt; reconciliation is ambiguous"},
      {"total above the cards", {{new_id, "周末咖啡", "2024-05-01 12:00"}}, 5,
       "a unique post-reservation note ID was not found across the complete note-manager result set; scanned 1 IDs"},
      {"12:00 matches", {{old_id, "周末咖啡", "2024-05-01 12:00"}, {new_id, "周末咖啡", "2024-05-01 12:00"}}, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(creator_->mutex);
      creator_->notes = c.notes;
      creator_->shown_total = c.shown_total;
    }
    const nlohmann::json record = reconcile_xhs_publish(id, *page_, kNoStop);
    if (std::string(c.reason).empty()) {
      EXPECT_EQ(record.at("status"), "reconciled") << record.dump();
      EXPECT_EQ(record.at("observation").at("note_id"), new_id);
      EXPECT_EQ(record.at("observation").at("published_at"), "2024-05-01T04:00:00+00:00");
      EXPECT_EQ(record.at("observation").at("commit_started_at"), "2024-05-01T04:01:30+00:00");
      EXPECT_EQ(store().load(id).reconciled_target_id, new_id);
    } else {
      EXPECT_EQ(record.at("status"), "reconcile_unknown");
      EXPECT_THAT(record.at("reason").get<std::string>(), HasSubstr(c.reason));
      EXPECT_EQ(store().load(id).status, actions::SocialActionStatus::kCommitUnknown);
    }
  }
}

TEST_F(CommitTest, TheSiteCommandsRunPrepareCommitAndReconcileAndReplay) {
  bind_xhs_publish_commands();
  const SiteDefinition* site = site_definition("xhs");
  const auto run = [&](const std::string& command, nlohmann::json args) -> nlohmann::json {
    const auto entry = std::find_if(site->commands.begin(), site->commands.end(),
                                    [&](const SiteToolSpec& s) { return s.subcommand == command; });
    if (entry == site->commands.end() || !entry->handler) throw Error("no handler for " + command);
    return entry->handler(page_, std::move(args), {})(std::stop_token{});
  };
  set_creator("小红薯", creator_->avatar, "");
  const nlohmann::json prepared = run("prepare-publish", {{"media", input_.media}, {"title", input_.title},
                                                          {"text", input_.text}});
  const std::string id = prepared.at("data").at("action_id");
  const nlohmann::json committed = run("commit-action", {{"action_id", id}});
  EXPECT_EQ(committed.at("command"), "commit-action");
  EXPECT_TRUE(committed.contains("run_dir"));
  EXPECT_EQ(committed.at("data").at("status"), "committed");
  EXPECT_EQ(committed.at("data").at("next"), "norva xhs reconcile-action --action-id " + id);
  const nlohmann::json reconciled = run("reconcile-action", {{"action_id", id}});
  EXPECT_EQ(reconciled.at("command"), "reconcile-action");
  EXPECT_EQ(reconciled.at("data").at("status"), "reconciled");
  EXPECT_EQ(run("prepare-publish", {{"media", input_.media}, {"title", input_.title}, {"text", input_.text}})
                .at("data")
                .at("status"),
            "reconciled");
  EXPECT_EQ(run("commit-action", {{"action_id", id}}).at("data").at("idempotent_replay"), true);
  EXPECT_EQ(run("reconcile-action", {{"action_id", id}}).at("data").at("idempotent_replay"), true);
  EXPECT_EQ(notes(), 3u);
  EXPECT_EQ(clicks(), 1u);
}

}  // namespace
}  // namespace norva::sites::xhs::publish

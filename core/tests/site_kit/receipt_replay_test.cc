#include "sites/kit/receipt_replay.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/stop.h"

namespace norva::sites::kit {
namespace {

using actions::ActionReceipt;
using actions::SocialActionStatus;
using Ids = std::optional<std::vector<std::string>>;

// The replay over a real store: what each receipt status lets a write do,
// and the look for a rendered id that only a reserved submit gets.
TEST(ReceiptReplay, OnlyAReservedSubmitIsLookedForAndOnlyANewIdSettlesIt) {
  testing::TempDir dir;
  const actions::ActionStore store(dir.path() / "actions", kNoStop);
  int made = 0;
  // A receipt of its own key, moved on by `to` from a fresh draft.
  const auto receipt = [&](const std::function<ActionReceipt(const ActionReceipt&)>& to) {
    const ActionReceipt draft =
        store.draft("kit:comment:me:p1:" + std::to_string(++made), "xhs", actions::SocialActionKind::kComment,
                    {"p1", "https://www.xiaohongshu.com/explore/p1"}, {"me", "Me"}, {"text", nullptr});
    return to(draft);
  };
  const auto prepared = [&](const ActionReceipt& r) { return store.prepare(r.action_id, "me", "p1", 300); };
  const auto committing = [&](const ActionReceipt& r) {
    prepared(r);
    return store.begin_commit(r.action_id, "me", "p1", {"old"});
  };
  const auto unknown = [&](const ActionReceipt& r) {
    committing(r);
    return store.finish_commit(r.action_id, false);
  };
  const auto committed = [&](const ActionReceipt& r) {
    committing(r);
    return store.finish_commit(r.action_id, true);
  };
  const auto draft = [](const ActionReceipt& r) { return r; };

  const struct {
    const char* name;
    std::function<ActionReceipt(const ActionReceipt&)> to;
    Ids rendered;
    ReplayStep step;
    std::optional<std::string> reconciled;
    SocialActionStatus stored;
  } cases[] = {
      {"draft", draft, Ids({"new"}), ReplayStep::kGoOn, std::nullopt, SocialActionStatus::kDraft},
      {"prepared", prepared, Ids({"new"}), ReplayStep::kGoOn, std::nullopt, SocialActionStatus::kPrepared},
      {"committing, no look", committing, std::nullopt, ReplayStep::kStillUnknown, std::nullopt,
       SocialActionStatus::kCommitting},
      {"committing, only ids from before", committing, Ids({"old"}), ReplayStep::kStillUnknown, std::nullopt,
       SocialActionStatus::kCommitting},
      {"commit_unknown, a new id", unknown, Ids({"old", "new"}), ReplayStep::kFinished, "new",
       SocialActionStatus::kReconciled},
      {"committed", committed, Ids({"new"}), ReplayStep::kFinished, std::nullopt, SocialActionStatus::kCommitted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ActionReceipt found = receipt(c.to);
    const ReceiptReplay replay = replay_receipt(store, found, c.rendered);
    EXPECT_EQ(replay.step, c.step);
    EXPECT_EQ(replay.reconciled_id, c.reconciled);
    EXPECT_EQ(replay.receipt.status, c.stored);
    EXPECT_EQ(store.load(found.action_id).status, c.stored);
    if (c.step == ReplayStep::kGoOn) continue;
    const nlohmann::json answer = replay_answer(replay);
    EXPECT_EQ(answer.at("action_id"), found.action_id);
    EXPECT_EQ(answer.at("receipt").at("status"), actions::to_string(c.stored));
    if (c.step == ReplayStep::kFinished) {
      EXPECT_EQ(answer.at("ok"), true);
      EXPECT_EQ(answer.at("status"), actions::to_string(c.stored));
      EXPECT_EQ(answer.at("idempotent_replay"), true);
      EXPECT_FALSE(answer.contains("reason"));
    } else {
      EXPECT_EQ(answer.at("ok"), false);
      EXPECT_EQ(answer.at("status"), "commit_unknown");
      EXPECT_EQ(answer.at("reason"), kReservedSubmitReason);
      EXPECT_FALSE(answer.contains("idempotent_replay"));
    }
  }
}

}  // namespace
}  // namespace norva::sites::kit

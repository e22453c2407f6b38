#include "sites/actions/action_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites::actions {
namespace {

namespace stdfs = std::filesystem;
using norva::testing::error_of;

const ActionTarget kStoreTarget{"post-1", "https://www.linkedin.com/feed/update/1"};
const ActionActor kStoreActor{"me", "Me"};

class ActionStoreTest : public ::testing::Test {
 protected:
  norva::testing::TempDir dir_;
  ActionStore store_{dir_.path() / "actions", kNoStop};

  ActionReceipt draft(const char* text = "hello") const {
    return store_.draft("key", " LinkedIn ", SocialActionKind::kComment, kStoreTarget, kStoreActor,
                        {std::string(text), nullptr});
  }
  // Rewrites a receipt's times as if it had been prepared earlier.
  void shift_expiry(const std::string& id, std::chrono::seconds by) const {
    ActionReceipt receipt = store_.load(id);
    receipt.expires_at += by;
    if (receipt.expires_at < receipt.created_at) receipt.created_at = receipt.expires_at;
    store_.write_receipt(receipt);
  }
};

TEST_F(ActionStoreTest, DraftIsIdempotentPerKeyAndIntent) {
  const ActionReceipt first = draft();
  EXPECT_EQ(first.platform, "linkedin");
  EXPECT_EQ(first.status, SocialActionStatus::kDraft);
  EXPECT_EQ(first.expires_at, first.created_at);
  EXPECT_EQ(first.action_id, action_id_for_key("key"));
  EXPECT_TRUE(stdfs::exists(dir_.path() / "actions/receipts" / (first.action_id + ".json")));
  EXPECT_EQ(draft().to_json_text(), first.to_json_text());
  EXPECT_EQ(error_of([&] { draft("other"); }), "idempotency key is bound to a different action intent");

  const std::string& id = first.action_id;
  store_.update_draft(id, "me", "post-1", {std::string("edited"), nullptr});
  EXPECT_EQ(error_of([&] { draft(); }), "idempotency key is bound to a different action intent");
  EXPECT_EQ(draft("edited").preview.text, "edited");

  store_.prepare(id, "me", "post-1", 60);
  store_.begin_commit(id, "me", "post-1", {});
  store_.finish_commit(id, true);
  EXPECT_EQ(draft("edited").status, SocialActionStatus::kCommitted);
  EXPECT_EQ(error_of([&] {
              store_.draft(" ", "x", SocialActionKind::kLike, kStoreTarget, kStoreActor, {});
            }),
            "idempotency_key must not be empty");
}

TEST_F(ActionStoreTest, TransitionsCheckStatusActorTargetAndExpiry) {
  const std::string id = draft().action_id;
  EXPECT_EQ(error_of([&] { store_.begin_commit(id, "me", "post-1", {}); }),
            "invalid action transition: expected prepared, found draft");
  EXPECT_EQ(error_of([&] { store_.prepare(id, "other", "post-1", 60); }),
            "actor changed after prepare; refusing to submit");
  EXPECT_EQ(error_of([&] { store_.prepare(id, "me", "post-2", 60); }),
            "publish target changed after prepare; refusing to submit");

  const struct {
    std::int64_t ttl;
    std::chrono::seconds expected;
  } kTtl[] = {{0, std::chrono::seconds(1)}, {-5, std::chrono::seconds(1)}, {3600, std::chrono::seconds(600)},
              {30, std::chrono::seconds(30)}};
  for (const auto& c : kTtl) {
    const auto before = std::chrono::system_clock::now();
    const ActionReceipt prepared = store_.prepare(id, "me", "post-1", c.ttl);
    const auto after = std::chrono::system_clock::now();
    EXPECT_GE(prepared.expires_at, before + c.expected) << c.ttl;
    EXPECT_LE(prepared.expires_at, after + c.expected) << c.ttl;
    const ActionReceipt back = store_.unprepare(id, "me", "post-1");
    EXPECT_EQ(back.status, SocialActionStatus::kDraft);
    EXPECT_EQ(back.expires_at, back.created_at);
  }

  store_.prepare(id, "me", "post-1", 600);
  shift_expiry(id, std::chrono::seconds(-601));
  EXPECT_EQ(error_of([&] { store_.begin_commit(id, "me", "post-1", {}); }),
            "prepared action expired; run prepare-publish again");
  EXPECT_EQ(error_of([&] { store_.begin_commit(id, "me", "post-1", {"a", "  "}); }),
            "precommit target IDs must not contain empty values");
  EXPECT_EQ(error_of([&] { store_.begin_commit("bad", "me", "post-1", {}); }), "invalid action_id");

  store_.unprepare(id, "me", "post-1");
  store_.prepare(id, "me", "post-1", 600);
  const ActionReceipt committing = store_.begin_commit(id, "me", "post-1", {" a", "b"});
  EXPECT_EQ(committing.precommit_target_ids, (std::vector<std::string>{" a", "b"}));
  EXPECT_EQ(error_of([&] { store_.reconcile(id, " "); }), "reconciled_target_id must not be empty");
  EXPECT_EQ(error_of([&] { store_.reconcile(id, " b "); }),
            "reconciliation target existed before the submit reservation");

  const ActionReceipt unknown = store_.finish_commit(id, false);
  EXPECT_EQ(unknown.status, SocialActionStatus::kCommitUnknown);
  EXPECT_FALSE(unknown.committed_at);
  const ActionReceipt reconciled = store_.reconcile(id, " c ");
  EXPECT_EQ(reconciled.reconciled_target_id, "c");
  EXPECT_TRUE(reconciled.committed_at);
  EXPECT_EQ(error_of([&] { store_.reconcile(id, "d"); }), "action is not eligible for reconciliation");
}

TEST_F(ActionStoreTest, ReconcileKeepsAnEarlierCommitTime) {
  const std::string id = draft().action_id;
  store_.prepare(id, "me", "post-1", 60);
  store_.begin_commit(id, "me", "post-1", {});
  const ActionReceipt committed = store_.finish_commit(id, true);
  EXPECT_EQ(store_.reconcile(id, "new").committed_at, committed.committed_at);
}

TEST_F(ActionStoreTest, FindLoadAndDamagedFiles) {
  const std::string missing = action_id_for_key("nothing here");
  EXPECT_FALSE(store_.find(missing));
  EXPECT_EQ(error_of([&] { store_.load(missing); }), "No such file or directory");
  EXPECT_EQ(error_of([&] { (void)store_.receipt_path("../x"); }), "invalid action_id");
  EXPECT_EQ(error_of([&] { (void)store_.evidence_dir("ABC"); }), "invalid action_id");
  EXPECT_TRUE(stdfs::is_directory(store_.evidence_dir(missing)));

  const ActionReceipt receipt = draft();
  // A crash before the rename leaves a temporary file; nothing reads it.
  const stdfs::path receipts = dir_.path() / "actions/receipts";
  fs::write_file_atomic(receipts / ("." + receipt.action_id + ".0f8fad5b-d9cb-469f-a165-70867728950e.tmp"), "{torn");
  EXPECT_EQ(store_.load(receipt.action_id).to_json_text(), receipt.to_json_text());
  EXPECT_EQ(store_.prepare(receipt.action_id, "me", "post-1", 5).status, SocialActionStatus::kPrepared);

  // A receipt that is there but damaged (emptied, cut short, stored under
  // another id's name) stops every step with the file named, and stays as it
  // is: the action may have been sent.
  const std::string text = receipt.to_json_text();
  const stdfs::path path = receipts / (receipt.action_id + ".json");
  const struct {
    const char* name;
    std::string bytes;
    stdfs::path file;
    std::string cause;
  } cases[] = {
      {"empty", "", path, "invalid JSON"},
      {"half", text.substr(0, text.size() / 2), path, "invalid JSON"},
      {"another id's", text, receipts / (missing + ".json"), "receipt action_id does not match its filename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::write_file_atomic(c.file, c.bytes);
    const std::string id = c.file.stem().string();
    const std::string expected_start = "action receipt " + c.file.string() + " cannot be read (" + c.cause;
    const std::string expected_end =
        "); the action may already have been sent: check the site, then remove the file to try again";
    std::vector<std::function<void()>> steps = {[&] { store_.find(id); },
                                                [&] { store_.prepare(id, "me", "post-1", 5); }};
    if (id == receipt.action_id) steps.push_back([&] { draft(); });
    for (const auto& step : steps) {
      const std::string error = error_of(step);
      EXPECT_TRUE(error.starts_with(expected_start)) << error;
      EXPECT_TRUE(error.ends_with(expected_end)) << error;
    }
    EXPECT_EQ(fs::read_file(c.file), c.bytes);
    if (c.file == path) fs::write_file_atomic(path, text);
  }
}

TEST_F(ActionStoreTest, OnlyOneSubmitReservationWinsAcrossThreadsAndProcesses) {
  const std::string id = draft().action_id;
  store_.prepare(id, "me", "post-1", 600);

  // Two processes and eight threads race for the one prepared receipt.
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 2;
      try {
        store_.begin_commit(id, "me", "post-1", {"a"});
        code = 0;
      } catch (const Error& e) {
        code = std::string(e.what()) == "invalid action transition: expected prepared, found committing" ? 1 : 3;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  std::atomic<int> wins = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const std::string error = error_of([&] { store_.begin_commit(id, "me", "post-1", {"a"}); });
      if (error == "<no error>") {
        ++wins;
      } else if (error == "invalid action transition: expected prepared, found committing") {
        ++refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 1) << code;
    (code == 0 ? wins : refused)++;
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(refused, 9);
  EXPECT_EQ(store_.load(id).status, SocialActionStatus::kCommitting);
}

}  // namespace
}  // namespace norva::sites::actions

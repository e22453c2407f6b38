#include "sites/actions/action_receipt.h"

#include <functional>

#include <gtest/gtest.h>

#include "testing/error_text.h"
#include "util/time.h"

namespace norva::sites::actions {
namespace {

using nlohmann::json;

const std::string kReceiptId = derive_action_id("key-1");

json receipt_json() {
  return {{"schema_version", 2},
          {"action_id", kReceiptId},
          {"platform", "linkedin"},
          {"action", "comment"},
          {"target", {{"id", "post-1"}, {"url", "https://www.linkedin.com/feed/update/1"}}},
          {"actor", {{"id", "me"}, {"display_name", "Me"}}},
          {"preview", {{"text", "hello"}}},
          {"created_at", "2026-01-02T03:04:05Z"},
          {"expires_at", "2026-01-02T03:04:05Z"},
          {"status", "draft"}};
}

std::string read_error(const json& value) {
  return norva::testing::error_of([&] { (void)ActionReceipt::from_json_text(value.dump()); });
}

TEST(ActionReceiptTest, ReadingFollowsTheFieldTable) {
  const ActionReceipt plain = ActionReceipt::from_json_text(receipt_json().dump());
  EXPECT_EQ(plain.action, SocialActionKind::kComment);
  EXPECT_EQ(plain.preview.text, "hello");
  EXPECT_FALSE(plain.commit_started_at || plain.precommit_target_ids || plain.committed_at ||
               plain.reconciled_committed || plain.reconciled_target_id);

  json nulls = receipt_json();
  for (const char* key : {"commit_started_at", "precommit_target_ids", "committed_at", "reconciled_committed",
                          "reconciled_target_id"}) {
    nulls[key] = nullptr;
  }
  nulls["preview"] = json::object();
  nulls["future"] = {{"x", 1}};
  nulls["target"]["extra"] = true;
  const ActionReceipt read = ActionReceipt::from_json_text(nulls.dump());
  EXPECT_FALSE(read.commit_started_at || read.precommit_target_ids || read.committed_at);
  EXPECT_FALSE(read.preview.text);
  EXPECT_TRUE(read.preview.evidence.is_null());

  json offset = receipt_json();
  offset["created_at"] = "2026-01-02T11:04:05+08:00";
  EXPECT_EQ(ActionReceipt::from_json_text(offset.dump()).created_at, plain.created_at);

  const auto without = [](const char* key) {
    json value = receipt_json();
    value.erase(key);
    return value;
  };
  const auto with = [](const json::json_pointer& pointer, json v) {
    json value = receipt_json();
    if (v.is_discarded()) {
      value.at(pointer.parent_pointer()).erase(pointer.back());
    } else {
      value[pointer] = std::move(v);
    }
    return value;
  };
  const struct {
    const char* name;
    json value;
    const char* error;
  } kRefused[] = {
      {"no expires_at", without("expires_at"), "missing field `expires_at`"},
      {"no status", without("status"), "missing field `status`"},
      {"no preview", without("preview"), "missing field `preview`"},
      {"actor without display name", with("/actor/display_name"_json_pointer, json::value_t::discarded),
       "missing field `display_name`"},
      {"fractional version", with("/schema_version"_json_pointer, 1.0), "schema_version"},
      {"negative version", with("/schema_version"_json_pointer, -1), "schema_version"},
      {"version too large", with("/schema_version"_json_pointer, 4294967296ull), "schema_version"},
      {"capital status", with("/status"_json_pointer, "Draft"), "status"},
      {"bad time", with("/created_at"_json_pointer, "yesterday"), "created_at"},
      {"ids not strings", with("/precommit_target_ids"_json_pointer, {1}), "precommit_target_ids"},
  };
  for (const auto& c : kRefused) EXPECT_NE(read_error(c.value).find(c.error), std::string::npos) << c.name;

  EXPECT_NE(norva::testing::error_of([] {
              (void)ActionReceipt::from_json_text(R"({"status": "draft", "status": "draft"})");
            }).find("status"),
            std::string::npos);
  EXPECT_THROW((void)ActionReceipt::from_json_text(receipt_json().dump() + " x"), Error);
  json unknown = receipt_json();
  unknown["status"] = "commit_unknown";
  EXPECT_EQ(ActionReceipt::from_json_text(unknown.dump()).status, SocialActionStatus::kCommitUnknown);
}

TEST(ActionReceiptTest, ValidationRules) {
  const ActionReceipt base = ActionReceipt::from_json_text(receipt_json().dump());
  const auto at = [](const char* text) {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(*time_util::parse_rfc3339(text));
  };
  const struct {
    const char* name;
    std::function<void(ActionReceipt&)> change;
    const char* error;  // empty: valid
  } kCases[] = {
      {"draft", [](ActionReceipt&) {}, ""},
      {"schema 1", [](ActionReceipt& r) { r.schema_version = 1; }, "unsupported action receipt schema"},
      {"upper-case id", [](ActionReceipt& r) { r.action_id = std::string(64, 'A'); }, "invalid action_id"},
      {"63 digits", [](ActionReceipt& r) { r.action_id.pop_back(); }, "invalid action_id"},
      {"65 digits", [](ActionReceipt& r) { r.action_id += "a"; }, "invalid action_id"},
      {"blank platform", [](ActionReceipt& r) { r.platform = " "; }, "platform must not be empty"},
      {"blank actor", [](ActionReceipt& r) { r.actor.id = ""; }, "actor.id must not be empty"},
      {"http target", [](ActionReceipt& r) { r.target.url = "http://x.com/a"; },
       "target.url must be an absolute HTTPS URL"},
      {"relative target", [](ActionReceipt& r) { r.target.url = "/a/b"; }, "relative URL without a base"},
      {"blank comment", [](ActionReceipt& r) { r.preview.text = " \n"; }, "preview.text must not be empty"},
      {"like without text",
       [](ActionReceipt& r) {
         r.action = SocialActionKind::kLike;
         r.preview.text.reset();
       },
       ""},
      {"expires before created", [&](ActionReceipt& r) { r.expires_at = at("2026-01-02T03:04:04Z"); },
       "action receipt expires before it was created"},
      {"prepared with start",
       [&](ActionReceipt& r) {
         r.status = SocialActionStatus::kPrepared;
         r.commit_started_at = r.created_at;
       },
       "uncommitted action contains terminal evidence"},
      {"committing without ids",
       [&](ActionReceipt& r) {
         r.status = SocialActionStatus::kCommitting;
         r.commit_started_at = r.created_at;
       },
       "committing action contains inconsistent evidence"},
      {"committing with empty ids",
       [&](ActionReceipt& r) {
         r.status = SocialActionStatus::kCommitting;
         r.commit_started_at = r.created_at;
         r.precommit_target_ids.emplace();
       },
       ""},
      {"reconciled with empty target",
       [&](ActionReceipt& r) {
         r.status = SocialActionStatus::kReconciled;
         r.commit_started_at = r.committed_at = r.created_at;
         r.precommit_target_ids.emplace();
         r.reconciled_committed = true;
         r.reconciled_target_id = "";
       },
       "reconciled action must contain positive commit evidence"},
  };
  for (const auto& c : kCases) {
    ActionReceipt receipt = base;
    c.change(receipt);
    const std::string expected = *c.error ? c.error : "<no error>";
    EXPECT_EQ(norva::testing::error_of([&] { receipt.validate(); }), expected) << c.name;
  }
}

TEST(ActionReceiptTest, FileBytesAndIdentity) {
  ActionReceipt receipt = ActionReceipt::from_json_text(receipt_json().dump());
  receipt.preview = {};
  receipt.action = SocialActionKind::kFollow;
  receipt.status = SocialActionStatus::kCommitting;
  receipt.commit_started_at = receipt.created_at + std::chrono::milliseconds(120);
  receipt.precommit_target_ids = std::vector<std::string>{" a", "b"};
  receipt.expires_at = receipt.created_at + std::chrono::nanoseconds(1500);
  const std::string text = receipt.to_json_text();
  EXPECT_EQ(text, R"({
  "schema_version": 2,
  "action_id": ")" + kReceiptId + R"(",
  "platform": "linkedin",
  "action": "follow",
  "target": {
    "id": "post-1",
    "url": "https://www.linkedin.com/feed/update/1"
  },
  "actor": {
    "id": "me",
    "display_name": "Me"
  },
  "preview": {},
  "created_at": "2026-01-02T03:04:05Z",
  "expires_at": "2026-01-02T03:04:05.000001500Z",
  "status": "committing",
  "commit_started_at": "2026-01-02T03:04:05.120Z",
  "precommit_target_ids": [
    " a",
    "b"
  ]
})");
  const ActionReceipt back = ActionReceipt::from_json_text(text);
  EXPECT_EQ(back.to_json_text(), text);
  EXPECT_TRUE(back.matches_intent("linkedin", SocialActionKind::kFollow, receipt.target, receipt.actor, {}));
  EXPECT_FALSE(back.matches_intent("LinkedIn", SocialActionKind::kFollow, receipt.target, receipt.actor, {}));

  ActionReceipt with_evidence = back;
  with_evidence.preview.evidence = {{"n", 1}};
  EXPECT_TRUE(with_evidence.matches_intent("linkedin", SocialActionKind::kFollow, receipt.target, receipt.actor,
                                           {std::nullopt, {{"n", 1}}}));
  EXPECT_FALSE(with_evidence.matches_intent("linkedin", SocialActionKind::kFollow, receipt.target, receipt.actor,
                                            {std::nullopt, {{"n", 1.0}}}));
  EXPECT_FALSE(back.matches_intent("linkedin", SocialActionKind::kFollow, receipt.target, receipt.actor,
                                   {std::string(""), nullptr}));

  EXPECT_EQ(action_id_for_key("  key-1 "), kReceiptId);
  EXPECT_EQ(kReceiptId, "48b74cab8e954f32ddeb4d501b742c72e3ea96b203fa20420183b09a5b28d1df");
  EXPECT_EQ(norva::testing::error_of([] { (void)action_id_for_key(" \t"); }), "idempotency_key must not be empty");
}

}  // namespace
}  // namespace norva::sites::actions

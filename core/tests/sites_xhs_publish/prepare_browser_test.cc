#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "creator_fixture.h"
#include "sites/actions/action_store.h"
#include "sites/site_definitions.h"
#include "sites/xhs/publish/commands.h"
#include "sites/xhs/publish/media_staging.h"
#include "sites/xhs/publish/prepare.h"
#include "testing/error_text.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::sites::xhs::publish {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using norva::testing::error_of;

class PrepareTest : public CreatorPageTest {
 protected:
  void SetUp() override {
    CreatorPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    input_.media = {sample("sample.jpg", "Cover.JPG").string(), sample("sample.png", "b.png").string(),
                    sample("sample.webp", "c.webp").string()};
    input_.title = "  周末咖啡  ";
    input_.text = "三张照片，一个下午。";
  }

  actions::ActionStore store() const { return actions::ActionStore(home_.norva_home() / "actions", kNoStop); }
  stdfs::path evidence(const std::string& action_id) const {
    return home_.norva_home() / "actions" / "evidence" / action_id;
  }
  std::size_t receipts() const {
    const stdfs::path dir = home_.norva_home() / "actions" / "receipts";
    if (!stdfs::exists(dir)) return 0;
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(dir)) ++count;
    return count;
  }
  // Nothing was clicked on 发布 and nothing was submitted.
  void expect_no_submit() const {
    EXPECT_THAT(requests_under("/log/publish-click"), ::testing::IsEmpty());
    EXPECT_THAT(requests_under("/api/publish"), ::testing::IsEmpty());
  }

  XhsPublishInput input_;
};

TEST_F(PrepareTest, InputIsCheckedInOrderBeforeAnyPageOrFileWork) {
  const std::string ok_media = input_.media[0];
  const std::string key = (home_.home() / ".ssh" / "id.jpg").string();
  stdfs::create_directories(home_.home() / ".ssh");
  fs::write_file_atomic(key, "secret");
  const std::string twenty = "一二三四五六七八九十一二三四五六七八九十";
  const struct {
    const char* name;
    std::string title;
    std::string text;
    std::vector<std::string> media;
    std::string error;
  } kCases[] = {
      {"21-character title", twenty + "一", "正文", {ok_media}, "title must contain 1 to 20 characters"},
      {"blank title", "   ", "正文", {ok_media}, "title must contain 1 to 20 characters"},
      {"title passes first", twenty, std::string(1001, 'x'), {ok_media}, "text must contain 1 to 1000 characters"},
      {"only the title error", std::string(25, 't'), std::string(2000, 'x'), {ok_media},
       "title must contain 1 to 20 characters"},
      {"no image", "标题", "正文", {}, "prepare-publish requires between 1 and 18 images"},
      {"nineteen images", "标题", "正文", std::vector<std::string>(19, "/missing.png"),
       "prepare-publish requires between 1 and 18 images"},
      {"a hidden folder of home", "标题", "正文", {ok_media, key},
       "media file is outside the allowed upload folders: " + stdfs::canonical(key).string()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { prepare_xhs_publish(*page_, {c.media, c.title, c.text}, kNoStop); }), c.error);
  }
  EXPECT_EQ(page_->page_info(kNoStop)["url"], "about:blank");
  EXPECT_THAT(server_.requests(), ::testing::IsEmpty());
  EXPECT_FALSE(stdfs::exists(home_.norva_home() / "actions"));
}

TEST_F(PrepareTest, PreparesUpToTheFinalControlAndReplaysWithoutTouchingThePage) {
  const nlohmann::json record = prepare_xhs_publish(*page_, input_, kNoStop);
  ASSERT_EQ(record["ok"], true) << record.dump(2);
  const std::string action_id = record["action_id"];
  const stdfs::path dir = evidence(action_id);
  EXPECT_EQ(record["status"], "prepared");
  EXPECT_EQ(record["media_count"], 3);
  EXPECT_EQ(record["next"], "norva xhs commit-action --action-id " + action_id);
  EXPECT_EQ(record["actor"]["display_name"], "小红薯");
  EXPECT_EQ(record["publish_control"]["text"], "发布");
  EXPECT_EQ(record["upload_state"]["media_count"], 3);
  EXPECT_EQ(record["evidence"]["prepared_screenshot"], (dir / "prepared-before-submit.png").string());
  EXPECT_TRUE(fs::read_file(dir / "prepared-before-submit.png").starts_with("\x89PNG"));
  EXPECT_EQ(nlohmann::json::parse(fs::read_file(dir / "prepare.json")), record);
  for (const char* name : {"00.jpg", "01.png", "02.webp"}) EXPECT_TRUE(stdfs::is_regular_file(dir / "media" / name));

  const nlohmann::json& receipt = record["receipt"];
  EXPECT_EQ(receipt["status"], "prepared");
  EXPECT_EQ(receipt["target"]["url"], "https://creator.xiaohongshu.com/publish/publish?source=official");
  EXPECT_EQ(receipt["preview"]["text"], "三张照片，一个下午。");
  EXPECT_EQ(receipt["preview"]["evidence"]["title"], "周末咖啡");
  EXPECT_EQ(receipt["preview"]["evidence"]["transport"], "daemon_persistent_browser_websocket");
  EXPECT_EQ(receipt["preview"]["evidence"]["submit_policy"], "single_click_no_retry");
  EXPECT_EQ(store().load(action_id).status, actions::SocialActionStatus::kPrepared);

  // The page's binding is exactly the staged list, and the texts went in as
  // trusted input.
  std::vector<StagedMedia> staged;
  for (const auto& media : receipt["preview"]["evidence"]["media"]) {
    StagedMedia entry;
    entry.staged_path = media["staged_path"].get<std::string>();
    entry.sha256 = media["sha256"];
    entry.bytes = media["bytes"];
    staged.push_back(entry);
  }
  EXPECT_EQ(page_->evaluate("window.__norvaXhsUploadBinding", kNoStop), collect_media_entries(staged));
  EXPECT_EQ(receipt["preview"]["evidence"]["file_signature"], collect_media_entries(staged));
  EXPECT_THAT(await_requests("/log/title-input", 1),
              ::testing::AllOf(::testing::SizeIs(1), ::testing::Each("/log/title-input?trusted=true")));
  EXPECT_THAT(await_requests("/log/body-input", 1),
              ::testing::AllOf(::testing::SizeIs(1), ::testing::Each("/log/body-input?trusted=true")));
  expect_no_submit();

  // Again within the time to live, the editor untouched: answered from the
  // receipt, nothing written, nothing uploaded.
  const std::string prepare_json = fs::read_file(dir / "prepare.json");
  const std::size_t uploads = await_requests("/log/upload", 1).size();
  const nlohmann::json replay = prepare_xhs_publish(*page_, input_, kNoStop);
  EXPECT_EQ(replay, (nlohmann::json{{"ok", true},
                                    {"status", "prepared"},
                                    {"action_id", action_id},
                                    {"idempotent_replay", true},
                                    {"next", "norva xhs commit-action --action-id " + action_id},
                                    {"receipt", receipt}}));
  EXPECT_EQ(requests_under("/log/upload").size(), uploads);
  EXPECT_EQ(fs::read_file(dir / "prepare.json"), prepare_json);

  // The editor was reloaded: the receipt goes back to draft and is prepared
  // again, with the staged copies reused.
  struct stat before {};
  ASSERT_EQ(::stat((dir / "media" / "00.jpg").c_str(), &before), 0);
  page_->navigate(publish_url() + "&target=image", std::chrono::seconds(30), kNoStop);
  const nlohmann::json again = prepare_xhs_publish(*page_, input_, kNoStop);
  EXPECT_EQ(again["status"], "prepared");
  EXPECT_FALSE(again.contains("idempotent_replay"));
  EXPECT_EQ(again["action_id"], action_id);
  EXPECT_EQ(await_requests("/log/upload", uploads + 1).size(), uploads + 1);
  struct stat after {};
  ASSERT_EQ(::stat((dir / "media" / "00.jpg").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(nlohmann::json::parse(fs::read_file(dir / "prepare.json")), again);

  // Another creator avatar is another actor: the receipt is not theirs.
  set_creator("小红薯", "https://creator.xiaohongshu.com/creator/avatar-b.png", "");
  page_->navigate(publish_url(), std::chrono::seconds(30), kNoStop);
  EXPECT_EQ(error_of([&] { prepare_xhs_publish(*page_, input_, kNoStop); }),
            "existing action belongs to a different actor or publish target");
  set_creator("小红薯", "https://creator.xiaohongshu.com/creator/avatar-a.png?imageView2=2&w=80#top", "");
  page_->navigate(publish_url(), std::chrono::seconds(30), kNoStop);

  // Once the submit attempt is reserved, prepare only reports it.
  const std::string actor_id = again["actor"]["id"];
  const std::string target_id = again["receipt"]["target"]["id"];
  store().begin_commit(action_id, actor_id, target_id, {});
  const nlohmann::json reserved = prepare_xhs_publish(*page_, input_, kNoStop);
  EXPECT_EQ(reserved["ok"], false);
  EXPECT_EQ(reserved["status"], "commit_unknown");
  EXPECT_EQ(reserved["reason"], "a submit attempt was already reserved; reconcile instead of retrying");
  store().finish_commit(action_id, false);
  EXPECT_EQ(prepare_xhs_publish(*page_, input_, kNoStop)["status"], "commit_unknown");
  store().reconcile(action_id, "note-1");
  const nlohmann::json done = prepare_xhs_publish(*page_, input_, kNoStop);
  EXPECT_EQ(done["status"], "reconciled");
  EXPECT_EQ(done["idempotent_replay"], true);
  EXPECT_FALSE(done.contains("next"));

  // One changed byte is another publication.
  fs::write_file_atomic(input_.media[1], fs::read_file(input_.media[1]) + "x");
  const nlohmann::json other = prepare_xhs_publish(*page_, input_, kNoStop);
  EXPECT_EQ(other["status"], "prepared");
  EXPECT_NE(other["action_id"], action_id);
  expect_no_submit();
}

TEST_F(PrepareTest, AReorderedSelectionFailsAndLeavesNoReceipt) {
  set_creator("小红薯", "https://creator.xiaohongshu.com/creator/avatar-a.png", "reorder");
  EXPECT_EQ(error_of([&] { prepare_xhs_publish(*page_, input_, kNoStop); }),
            "selected upload files do not match the staged media hashes");
  EXPECT_EQ(receipts(), 0u);
  expect_no_submit();
}

TEST_F(PrepareTest, ALogoutDuringTheUploadEndsTheStepAtOnce) {
  set_creator("小红薯", "https://creator.xiaohongshu.com/creator/avatar-a.png", "logout-upload");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { prepare_xhs_publish(*page_, input_, kNoStop); }), "Xiaohongshu creator account is logged out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, xhs_timing().media_arrival_wait);
  EXPECT_EQ(receipts(), 0u);
}

TEST_F(PrepareTest, ThePreparePublishCommandRunsInARunDirectoryOfItsOwn) {
  bind_xhs_publish_commands();
  const SiteDefinition* xhs = site_definition("xhs");
  ASSERT_NE(xhs, nullptr);
  const auto entry = std::find_if(xhs->commands.begin(), xhs->commands.end(),
                                  [](const SiteToolSpec& s) { return s.subcommand == "prepare-publish"; });
  ASSERT_NE(entry, xhs->commands.end());
  const auto run = [&](nlohmann::json args) { return entry->handler(page_, std::move(args), {})(std::stop_token{}); };

  const std::string key = (home_.home() / ".ssh" / "a.png").string();
  stdfs::create_directories(home_.home() / ".ssh");
  fs::write_file_atomic(key, "x");
  EXPECT_EQ(error_of([&] { run({{"media", input_.media[0]}, {"title", "t"}, {"text", "b"}}); }),
            "missing required argument: media");
  EXPECT_EQ(error_of([&] { run({{"media", {{"a", input_.media[0]}}}, {"title", "t"}, {"text", "b"}}); }),
            "missing required argument: media");
  EXPECT_EQ(error_of([&] { run({{"media", {input_.media[0]}}, {"title", " "}, {"text", "b"}}); }),
            "missing required argument: title");
  EXPECT_THAT(error_of([&] { run({{"media", {key}}, {"title", "t"}, {"text", "b"}}); }),
              HasSubstr("media file is outside the allowed upload folders: "));
  EXPECT_THAT(server_.requests(), ::testing::IsEmpty());

  const nlohmann::json result = run({{"media", input_.media}, {"title", input_.title}, {"text", input_.text}});
  EXPECT_EQ(result["command"], "prepare-publish");
  ASSERT_TRUE(result["run_dir"].is_string());
  EXPECT_THAT(result["run_dir"].get<std::string>(), ::testing::StartsWith(runs_.path().string()));
  EXPECT_THAT(result["run_dir"].get<std::string>(), HasSubstr("xhs_prepare_publish"));
  EXPECT_EQ(result["data"]["status"], "prepared");
  EXPECT_EQ(result["data"]["next"], "norva xhs commit-action --action-id " + result["data"]["action_id"].get<std::string>());
  expect_no_submit();
}

}  // namespace
}  // namespace norva::sites::xhs::publish

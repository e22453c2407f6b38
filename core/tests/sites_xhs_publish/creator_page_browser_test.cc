#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "creator_fixture.h"
#include "sites/xhs/publish/creator_page.h"
#include "sites/xhs/publish/creator_upload.h"
#include "sites/xhs/publish/field_fill.h"
#include "testing/error_text.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::sites::xhs::publish {
namespace {

using ::testing::HasSubstr;
using norva::testing::error_of;

TEST_F(CreatorPageTest, ProbeReadsTheCreatorHeaderAvatarCountAndPreviewBand) {
  page_->navigate("https://creator.xiaohongshu.com/creator/probe.html", std::chrono::seconds(30), kNoStop);
  const CreatorEditorState state = probe_creator_page(*page_, kNoStop);

  EXPECT_EQ(state["actor"], "小 红 薯");
  EXPECT_EQ(state["actor_avatar"], "https://creator.xiaohongshu.com/creator/avatar-a.png");
  // 登录 in the text does not make a signed-in page a login wall.
  EXPECT_EQ(state["login_required"], false);
  EXPECT_EQ(state["media_count"], 2);
  EXPECT_EQ(state["title"], "旧标题");
  EXPECT_EQ(state["text"], "旧正文");
  EXPECT_EQ(state["editor_ready"], true);
  EXPECT_EQ(state["image_input_ready"], false);
  EXPECT_EQ(state["published"], false);
  EXPECT_EQ(state["file_signature"], nlohmann::json::array());
  ASSERT_TRUE(state["browser_context_id"].is_string());
  EXPECT_FALSE(state["browser_context_id"].get<std::string>().empty());

  // Inside 70 <= top < 450 and at least 48 x 48, the avatar left out; by y,
  // then x.
  std::vector<std::string> order;
  for (const auto& entry : state["media_signature"]) {
    const std::string src = entry["src"];
    order.push_back(src.substr(src.find('?') + 1));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "a", "b", "last"}));
  EXPECT_EQ(state["media_signature"][1],
            (nlohmann::json{{"src", "https://creator.xiaohongshu.com/creator/sample.png?a"},
                            {"x", 100},
                            {"y", 100},
                            {"width", 60},
                            {"height", 60}}));
}

TEST_F(CreatorPageTest, TheSameCreatorInAnotherBrowserContextIsAnotherActor) {
  page_->navigate("https://creator.xiaohongshu.com/creator/probe.html", std::chrono::seconds(30), kNoStop);
  const std::string context = client_->call("Target.createBrowserContext", nlohmann::json::object(), kNoStop).at("browserContextId");
  auto other = open_tab(context);
  other->navigate("https://creator.xiaohongshu.com/creator/probe.html", std::chrono::seconds(30), kNoStop);

  const CreatorEditorState here = probe_creator_page(*page_, kNoStop);
  const CreatorEditorState there = probe_creator_page(*other, kNoStop);
  EXPECT_EQ(there["browser_context_id"], context);
  EXPECT_NE(here["browser_context_id"], there["browser_context_id"]);
  EXPECT_EQ(creator_actor(here).display_name, creator_actor(there).display_name);
  EXPECT_NE(creator_actor(here).id, creator_actor(there).id);
  EXPECT_EQ(creator_actor(here).id, creator_actor(probe_creator_page(*page_, kNoStop)).id);
}

TEST_F(CreatorPageTest, AQrLoginWallEndsTheLoginWaitAtOnce) {
  set_creator("小红薯", "", "login");
  page_->navigate(publish_url(), std::chrono::seconds(30), kNoStop);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { ensure_creator_login(*page_, std::chrono::minutes(10), kNoStop); }),
            "Xiaohongshu creator account is logged out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
}

TEST_F(CreatorPageTest, WaitsEndWithTheirLabelAndTheLastState) {
  // A page without the creator header keeps the login wait polling.
  page_->navigate("https://creator.xiaohongshu.com/creator/sample.png", std::chrono::seconds(30), kNoStop);
  const std::string text =
      error_of([&] { ensure_creator_login(*page_, std::chrono::milliseconds(400), kNoStop); });
  EXPECT_THAT(text, HasSubstr("creator account did not become ready; last state: {"));
  EXPECT_THAT(text, HasSubstr("\"actor\":\"\""));

  // Every probe fails on a detached tab: the last state is null.
  auto tab = open_tab();
  client_->call("Target.detachFromTarget", {{"sessionId", *tab->client(kNoStop).session_id}}, kNoStop);
  EXPECT_EQ(error_of([&] {
              wait_for_creator_state(*tab, std::chrono::milliseconds(300), "label",
                                     [](const CreatorEditorState&) { return true; }, kNoStop);
            }),
            "label; last state: null");
  // A zero timeout fails before the first probe.
  EXPECT_EQ(error_of([&] {
              wait_for_creator_state(*page_, std::chrono::milliseconds(0), "zero",
                                     [](const CreatorEditorState&) { return true; }, kNoStop);
            }),
            "zero; last state: null");
}

TEST_F(CreatorPageTest, FillReplacesTheTitleAndTheBodyWithTrustedInput) {
  page_->navigate(publish_url() + "&target=image", std::chrono::seconds(30), kNoStop);
  const std::vector<std::filesystem::path> files = {sample("sample.png", "a.png")};
  page_->set_file_input_files("input[type='file'][accept*='.jpg']", files, kNoStop);
  wait_for_creator_state(*page_, std::chrono::seconds(10), "editor",
                         [](const CreatorEditorState& state) { return state["editor_ready"] == true; }, kNoStop);
  page_->evaluate(
      "(() => { document.querySelector('.fields input').value = '旧标题';"
      " document.querySelector('.ProseMirror').innerHTML = '<p>旧正文</p><p>第二段</p>'; return true; })()", kNoStop);

  xhs_fill_editable(*page_, "input[placeholder*='标题']", "新的标题", kNoStop);
  xhs_fill_editable(*page_, "[contenteditable='true'].ProseMirror", "新的正文", kNoStop);

  const CreatorEditorState state = probe_creator_page(*page_, kNoStop);
  EXPECT_EQ(state["title"], "新的标题");
  EXPECT_EQ(state["text"], "新的正文");
  EXPECT_THAT(await_requests("/log/title-input", 1), ::testing::Each("/log/title-input?trusted=true"));
  EXPECT_THAT(await_requests("/log/body-input", 1), ::testing::Each("/log/body-input?trusted=true"));
  EXPECT_EQ(requests_under("/log/title-input").size(), 1u);
  EXPECT_EQ(requests_under("/log/body-input").size(), 1u);
}

TEST_F(CreatorPageTest, FillOfAMissingFieldFailsBeforeAnyInsert) {
  page_->navigate("https://creator.xiaohongshu.com/creator/probe.html", std::chrono::seconds(30), kNoStop);
  xhs_timing().field_fill_pause = std::chrono::minutes(10);  // a pause after the failure would hang the test
  EXPECT_EQ(error_of([&] { xhs_fill_editable(*page_, "textarea.missing", "x", kNoStop); }),
            "editable field not found for selector: textarea.missing");
  EXPECT_EQ(probe_creator_page(*page_, kNoStop)["title"], "旧标题");
}

TEST_F(CreatorPageTest, ImageModeClicksTheInnermostTabOnlyWhenTheInputIsMissing) {
  set_creator("小红薯", "https://creator.xiaohongshu.com/creator/avatar-a.png", "tab");
  page_->navigate(publish_url() + "&target=image", std::chrono::seconds(30), kNoStop);
  select_image_note_mode(*page_, kNoStop);
  wait_for_creator_state(*page_, std::chrono::seconds(10), "input",
                         [](const CreatorEditorState& state) { return state["image_input_ready"] == true; }, kNoStop);
  EXPECT_EQ(await_requests("/log/image-tab", 1).size(), 1u);

  // Already in image-note mode: no second click.
  select_image_note_mode(*page_, kNoStop);
  EXPECT_EQ(requests_under("/log/image-tab").size(), 1u);
}

TEST_F(CreatorPageTest, ImageModeFailsWithTheLastTabResultWhenThereIsNoTab) {
  xhs_timing().image_mode_wait = std::chrono::milliseconds(300);
  page_->navigate("https://creator.xiaohongshu.com/creator/probe.html", std::chrono::seconds(30), kNoStop);
  const std::string text = error_of([&] { select_image_note_mode(*page_, kNoStop); });
  EXPECT_THAT(text, HasSubstr("could not select Xiaohongshu image-note mode; last state: {"));
  EXPECT_THAT(text, HasSubstr("\"status\":\"image_tab_not_found\""));
}

}  // namespace
}  // namespace norva::sites::xhs::publish

// The browsing tools on the Xiaohongshu fixture grid in a real Chromium: the
// result cards with the read history's marks, the open note's scroll
// container and carousel, and the albums on a signed-out hosted browser.
#include <memory>
#include <string>

#include "util/error.h"
// The fixture after the error type it throws.
#include "../sites_xhs/xhs_page_fixture.h"
#include "agent/tools/result_text.h"
#include "agent/tools/tool_context.h"
#include "sites/xhs/tools/browse_tools.h"
#include "sites/xhs/tools/history.h"
#include "testing/error_text.h"
#include "util/stop.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class XhsBrowseToolsTest : public XhsPageTest {
 protected:
  void SetUp() override {
    XhsPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    state_.page = page_;
    state_.history = XhsHistory::load();
  }

  template <typename Tool>
  json run(const json& input) {
    Tool tool(state_);
    return json::parse(agent::join_paragraphs(tool.call(input, agent::ToolContext("run", run_.path()))));
  }

  void open_grid(const std::string& query) { page_->navigate(fixture_url("notes_grid.html") + query, std::chrono::seconds(30), kNoStop); }

  XhsToolState state_;
  testing::TempDir run_;
};

TEST_F(XhsBrowseToolsTest, SearchCardsComeAsABareArrayMarkedByTheHistory) {
  EXPECT_EQ(testing::error_of([&] { run<ExtractSearchCardsTool>(json::object()); }),
            "Current page is not Xiaohongshu: unknown");

  state_.history->record(json{{"note_id", "n2"}, {"title", "第二篇"}}, "deep", true);
  open_grid("");
  const json cards = run<ExtractSearchCardsTool>(json::object());
  ASSERT_TRUE(cards.is_array()) << cards.dump(1);
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards.at(0).at("note_id"), "n1");
  EXPECT_FALSE(cards.at(0).contains("already_analyzed"));
  EXPECT_EQ(cards.at(1).at("note_id"), "n2");
  EXPECT_EQ(cards.at(1).at("already_analyzed"), true);
  EXPECT_EQ(cards.at(1).at("history_level"), "deep");
  EXPECT_EQ(cards.at(1).at("history_include_media"), true);
}

TEST_F(XhsBrowseToolsTest, TheOpenNoteScrollsDownAndBackUp) {
  open_grid("?show=n1&comments=scroll");
  const json down = run<ScrollInNoteTool>({{"pixels", "abc"}});
  EXPECT_EQ(down.at("ok"), true) << down.dump();
  EXPECT_GT(down.at("delta").get<int>(), 0);
  EXPECT_NE(down.at("container").get<std::string>().find("note-scroller"), std::string::npos);
  const json up = run<ScrollInNoteTool>({{"pixels", -300}});
  EXPECT_EQ(up.at("ok"), true) << up.dump();
  EXPECT_LT(up.at("delta").get<int>(), 0);
}

TEST_F(XhsBrowseToolsTest, CarouselImagesComeAsABareArray) {
  open_grid("?show=n1");
  const json all = run<CollectCarouselImagesTool>(json::object());
  ASSERT_TRUE(all.is_array()) << all.dump();
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all.at(0), "https://sns-webpic-qc.xhscdn.com/n1/0.png");
  EXPECT_EQ(run<CollectCarouselImagesTool>({{"max_images", 3}}),
            json::array({"https://sns-webpic-qc.xhscdn.com/n1/0.png", "https://sns-webpic-qc.xhscdn.com/n1/1.png",
                         "https://sns-webpic-qc.xhscdn.com/n1/2.png"}));
  // Below the schema's minimum the count reaches the page as it is, which
  // leaves out that many from the end.
  const json cut = run<CollectCarouselImagesTool>({{"max_images", -2}});
  ASSERT_EQ(cut.size(), 7u) << cut.dump();
  EXPECT_EQ(cut.back(), "https://sns-webpic-qc.xhscdn.com/n1/6.png");
}

// A signed-out hosted browser: both album tools take the tab to the explore
// page, find the login button and add the hosted sign-in guidance.
TEST_F(XhsBrowseToolsTest, AlbumsOfASignedOutHostedBrowserCarryTheGuidance) {
  testing::ScopedEnv mode("NORVA_REMOTE_LOGIN_MODE");
  const std::string signed_out =
      fs::read_file(std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "xhs" / "explore_signed_out.html");
  server_.route("GET", "/explore", [signed_out](const httplib::Request&, httplib::Response& response) {
    response.set_content(signed_out, "text/html; charset=utf-8");
  });
  const std::string target_id = client_->call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId");
  const std::string session_id =
      client_->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
  connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
  state_.page = cdp::PageSession::create(connection_, target_id, session_id, *client_, cdp::RemoteBrowser::Yes,
                                         cdp::BackgroundTab::No);

  for (const json& result : {run<AlbumsTool>(json::object()), run<AlbumTool>({{"album", " 咖啡 "}, {"num_notes", 0}})}) {
    EXPECT_EQ(result.at("reason"), "login_required") << result.dump(1);
    EXPECT_EQ(result.at("remote_browser"), true) << result.dump(1);
  }
  EXPECT_EQ(state_.page->evaluate("location.href", kNoStop), "https://www.xiaohongshu.com/explore");
}

}  // namespace
}  // namespace norva::sites::xhs

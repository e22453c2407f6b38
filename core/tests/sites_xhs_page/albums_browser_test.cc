#include "sites/xhs/page/albums.h"
#include "testing/error_text.h"
#include "util/stop.h"
#include "xhs_search_fixture.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

class XhsAlbumsPageTest : public XhsSearchPageTest {
 protected:
  void SetUp() override {
    XhsSearchPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    XhsTiming& timing = xhs_timing();
    timing.profile_url_wait = milliseconds(1500);
    timing.tab_url_wait = milliseconds(300);
    timing.url_poll = milliseconds(100);
    timing.stable_wait = milliseconds(900);
    timing.stable_poll = milliseconds(100);
    timing.album_read_poll = milliseconds(150);
    timing.album_collect_read_wait = milliseconds(1500);
    timing.album_find_read_wait = milliseconds(1500);
    timing.album_scroll_pause = milliseconds(200);
    timing.album_open_wait = milliseconds(3000);
    timing.album_notes_poll = milliseconds(100);
    timing.album_empty_grace = milliseconds(300);
    timing.album_notes_scroll_pause = milliseconds(400);
    profile_start_();
  }

  void start(const std::string& mode) {
    set_pages([&](SearchPages& pages) { pages.profile_mode = mode; });
    page_->navigate("https://www.xiaohongshu.com/explore", std::chrono::seconds(30), kNoStop);
  }

  static std::vector<std::string> board_ids(const json& albums) {
    std::vector<std::string> ids;
    for (const json& album : albums) ids.push_back(album.at("board_id"));
    return ids;
  }
};

TEST_F(XhsAlbumsPageTest, EachBrokenStepHasItsReason) {
  open_fixture("explore_signed_out.html");
  const json signed_out = list_xhs_albums(context_, kNoStop);
  EXPECT_EQ(signed_out.at("reason"), "login_required");
  EXPECT_EQ(signed_out.at("url"), fixture_url("explore_signed_out.html"));

  const struct {
    const char* mode;
    const char* reason;
  } cases[] = {
      {"no-me", "me_not_found"},
      {"me-dead", "profile_not_open"},
      {"fav-dead", "favorites_tab_not_open"},
      {"board-dead", "album_tab_not_open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    start(c.mode);
    const json failure = list_xhs_albums(context_, kNoStop);
    EXPECT_EQ(failure.at("ok"), false);
    EXPECT_EQ(failure.at("reason"), c.reason) << failure.dump(1);
  }
}

TEST_F(XhsAlbumsPageTest, ListingKeepsEveryAlbumOnceIncludingTheFarOne) {
  start("");
  const json listed = list_xhs_albums(context_, kNoStop);
  ASSERT_TRUE(listed.contains("albums")) << listed.dump(1);
  EXPECT_EQ(board_ids(listed.at("albums")),
            (std::vector<std::string>{"b1", "b2", "b3", "bEmpty", "b30", "b150", "bFar"}));
  EXPECT_EQ(listed.at("albums").at(0), (json{{"name", "旅行 计划"}, {"board_id", "b1"}, {"note_count", "12"}}));
  EXPECT_TRUE(url_has_query_pair(xhs_current_url(context_, kNoStop), "subTab", "board"));
}

TEST_F(XhsAlbumsPageTest, OpeningAnAlbumByName) {
  EXPECT_EQ(testing::error_of([&] { open_xhs_album(context_, "  ", std::nullopt, kNoStop); }), "album name is required");

  start("");
  const json inner_blank = open_xhs_album(context_, " 旅行计划 ", std::nullopt, kNoStop);
  EXPECT_FALSE(inner_blank.contains("ok")) << inner_blank.dump(1);
  EXPECT_EQ(inner_blank.at("album").at("board_id"), "b1");
  EXPECT_EQ(inner_blank.at("album").at("name"), "旅行 计划");
  EXPECT_EQ(inner_blank.at("album").at("collected"), 12);
  EXPECT_EQ(inner_blank.at("has_more"), false);
  EXPECT_TRUE(inner_blank.at("notes").at(0).at("link").get<std::string>().ends_with("xsec_source=pc_board"));

  start("");
  const json shared = open_xhs_album(context_, "美食", std::nullopt, kNoStop);
  EXPECT_EQ(shared.at("reason"), "album_not_found");
  EXPECT_EQ(board_ids(shared.at("albums")).size(), 7u);

  start("");
  const json far = open_xhs_album(context_, "远方", std::nullopt, kNoStop);
  EXPECT_EQ(far.at("album").at("board_id"), "bFar") << far.dump(1);

  start("");
  const json empty = open_xhs_album(context_, "空的", std::nullopt, kNoStop);
  EXPECT_EQ(empty.at("album").at("collected"), 0) << empty.dump(1);
  EXPECT_EQ(empty.at("notes"), json::array());
  EXPECT_EQ(empty.at("has_more"), false);
  EXPECT_FALSE(empty.contains("ok"));
}

TEST_F(XhsAlbumsPageTest, NoteLimitsAndIncompleteAlbums) {
  start("");
  const json limited = open_xhs_album(context_, "三十", 10, kNoStop);
  EXPECT_EQ(limited.at("album").at("collected"), 10) << limited.dump(1);
  EXPECT_EQ(limited.at("has_more"), true);
  EXPECT_FALSE(limited.contains("reason"));
  EXPECT_EQ(limited.at("album").at("declared_count"), "30");

  start("");
  const json many = open_xhs_album(context_, "很多", std::nullopt, kNoStop);
  EXPECT_EQ(many.at("album").at("collected"), 100) << many.dump(1).substr(0, 400);
  EXPECT_EQ(many.at("has_more"), true);
  EXPECT_EQ(many.at("ok"), false);
  EXPECT_EQ(many.at("reason"), "album_incomplete");
}

}  // namespace
}  // namespace norva::sites::xhs

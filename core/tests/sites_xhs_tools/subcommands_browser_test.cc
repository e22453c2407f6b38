// The page hooks and the direct commands of the xhs site commands on the
// Xiaohongshu fixture pages in a real Chromium.
#include <algorithm>
#include <filesystem>

#include "util/error.h"
// The fixture after the error type it throws.
#include "../sites_xhs/xhs_page_fixture.h"
#include "sites/site_definitions.h"
#include "sites/xhs/tools/subcommands.h"
#include "testing/error_text.h"
#include "util/stop.h"

// Closing a note can read the page with the OCR engine (block detection), and
// ONNX Runtime keeps two small processor-description blocks for the life of
// the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

class XhsSubcommandTest : public XhsPageTest {
 protected:
  void SetUp() override {
    XhsPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string note = fs::read_file(stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "xhs" / "note_page.html");
    server_.route("GET", "/explore/img1", [note](const httplib::Request&, httplib::Response& r) {
      r.set_content(note, "text/html; charset=utf-8");
    });
    server_.route("GET", "/elsewhere", 200, "text/html", "<!doctype html><title>elsewhere</title>");
  }

  int explore_loads() const {
    const auto requests = server_.requests();
    return static_cast<int>(
        std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/explore"; }));
  }
  std::string url() const { return page_->page_info(kNoStop).value("url", ""); }
};

TEST_F(XhsSubcommandTest, TheExploreHookNavigatesOnlyWhenItMust) {
  // Off the site: the explore page is opened.
  page_->navigate("https://elsewhere.test/elsewhere", std::chrono::seconds(30), kNoStop);
  prepare_xhs_explore_page(page_, kNoStop);
  EXPECT_EQ(url(), "https://www.xiaohongshu.com/explore");
  EXPECT_EQ(explore_loads(), 1);

  // A note's own page in a tab with nowhere to go back to: the explore page
  // is opened too.
  const auto note_tab = open_tab();
  note_tab->navigate("https://www.xiaohongshu.com/explore/img1", std::chrono::seconds(30), kNoStop);
  prepare_xhs_explore_page(note_tab, kNoStop);
  EXPECT_EQ(note_tab->page_info(kNoStop).value("url", ""), "https://www.xiaohongshu.com/explore");
  EXPECT_EQ(explore_loads(), 2);

  // An open note overlay on the site is closed in place.
  page_->evaluate(
      "window.__kept = true;"
      "document.body.insertAdjacentHTML('beforeend', '<div class=\"note-detail-mask\" style=\"position:fixed;"
      "inset:0;background:#fff\"><div class=\"close-circle\" style=\"width:40px;height:40px\" "
      "onclick=\"this.parentElement.remove()\"></div><div class=\"note-scroller\">note</div></div>')", kNoStop);
  ASSERT_EQ(xhs_page_state(context_, kNoStop).at("state"), "note_detail");
  prepare_xhs_explore_page(page_, kNoStop);
  EXPECT_EQ(page_->evaluate("document.querySelector('.note-detail-mask') === null && window.__kept === true", kNoStop), true);
  EXPECT_EQ(explore_loads(), 2);
}

TEST_F(XhsSubcommandTest, DirectCommandsWrapTheirResultAndAlwaysEndTheirSnapshots) {
  const SiteDefinition* site = site_definition("xhs");
  ASSERT_NE(site, nullptr);
  const auto handler = [&](std::string_view name) {
    const auto it = std::find_if(site->commands.begin(), site->commands.end(),
                                 [&](const SiteToolSpec& row) { return row.subcommand == name; });
    return it->handler;
  };
  bind_xhs_commands();

  open_fixture("explore_signed_out.html");
  const json albums = handler("albums")(page_, json::object(), SiteToolRunOptions{true, std::nullopt})({});
  EXPECT_EQ(albums.size(), 3u) << albums.dump(1);
  EXPECT_EQ(albums.at("command"), "albums");
  EXPECT_EQ(albums.at("data").at("reason"), "login_required") << albums.dump(1);
  const stdfs::path albums_dir(albums.at("run_dir").get<std::string>());
  EXPECT_TRUE(albums_dir.filename().string().ends_with("_xhs_albums")) << albums_dir;
  EXPECT_FALSE(stdfs::is_empty(albums_dir / "snapshots"));
  EXPECT_EQ(page_->debug_snapshot_dir(), nullptr);

  // An argument failure comes before any page work or run folder.
  EXPECT_EQ(testing::error_of([&] {
              handler("album")(page_, json{{"album", "  "}}, {})({});
            }),
            "missing required argument: album");

  // A failing operation still takes its final snapshot and clears the slot.
  page_->navigate("https://elsewhere.test/elsewhere", std::chrono::seconds(30), kNoStop);
  const auto runs_before = stdfs::exists(home_.norva_home() / "runs")
                               ? std::distance(stdfs::directory_iterator(home_.norva_home() / "runs"), {})
                               : 0;
  EXPECT_NE(testing::error_of([&] {
              handler("album")(page_, json{{"album", "旅行"}}, SiteToolRunOptions{true, std::nullopt})({});
            }),
            "");
  EXPECT_EQ(page_->debug_snapshot_dir(), nullptr);
  bool snapshot = false;
  for (const auto& entry : stdfs::directory_iterator(home_.norva_home() / "runs")) {
    if (entry.path().filename().string().ends_with("_xhs_album") && stdfs::exists(entry.path() / "snapshots") &&
        !stdfs::is_empty(entry.path() / "snapshots")) {
      snapshot = true;
    }
  }
  EXPECT_TRUE(snapshot);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(home_.norva_home() / "runs"), {}), runs_before + 1);
}

}  // namespace
}  // namespace norva::sites::xhs

// extract_profile and author_scan on the Xiaohongshu fixture pages in a real
// Chromium: an author's profile page whose grid grows by a page of cards on
// every scroll and whose first cards open their note in an overlay.
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"
// The fixture after the error type it throws.
#include "../sites_xhs_page/xhs_search_fixture.h"
#include "agent/tools/result_text.h"
#include "agent/tools/tool_context.h"
#include "sites/xhs/tools/author_scan.h"
#include "sites/xhs/tools/note_scan.h"
#include "sites/xhs/tools/profile_tool.h"
#include "sites/xhs/tools/xhs_tools.h"
#include "testing/error_text.h"
#include "util/stop.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class XhsProfileToolsTest : public XhsSearchPageTest {
 protected:
  // What /user/profile/coffee8 (and /user/profile/abc) serve.
  struct Profile {
    std::mutex mutex;
    std::string variant = "verified";
    int total = 20;
    int page = 6;
    std::string dead;
  };

  void SetUp() override {
    XhsSearchPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* path : {"/user/profile/coffee8", "/user/profile/abc"}) {
      server_.route("GET", path, [profile = profile_](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(profile->mutex);
        std::string page = fixture_text("author_profile.html");
        page = replaced(page, "{{VARIANT}}", profile->variant);
        page = replaced(page, "{{TOTAL}}", std::to_string(profile->total));
        page = replaced(page, "{{PAGE}}", std::to_string(profile->page));
        page = replaced(page, "{{SIGNED}}", "in");
        page = replaced(page, "{{DEAD}}", profile->dead);
        response.set_content(page, "text/html; charset=utf-8");
      });
    }
    // A user id the site sends back to the explore page.
    server_.route("GET", "/user/profile/gone1", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/explore");
    });
    XhsTiming& timing = xhs_timing();
    timing.profile_scroll_pause = 150ms;
    timing.author_grid_scroll_pause = 150ms;
    timing.profile_page_wait = 1000ms;
    bind_xhs_profile_tool();
    bind_xhs_author_scan_tool();
    set_note_scan_ocr_warm_up([] {});
    page_->navigate("https://www.xiaohongshu.com/explore", std::chrono::seconds(30), kNoStop);
  }
  void TearDown() override {
    set_note_scan_ocr_warm_up({});
    XhsSearchPageTest::TearDown();
  }

  template <class Change>
  void set_profile(Change change) {
    std::lock_guard lock(profile_->mutex);
    change(*profile_);
  }

  json run_tool(const std::string& name, const json& input,
                const std::shared_ptr<cdp::PageSession>& page = nullptr) {
    for (const auto& tool : xhs_tools(page ? page : page_, nullptr)) {
      if (tool->name() != name) continue;
      const json prepared = tool->prepare_input(input).value_or(input);
      return json::parse(agent::join_paragraphs(tool->call(prepared, tool_context_)));
    }
    ADD_FAILURE() << "no " << name << " tool";
    return nullptr;
  }
  json extract(const json& input) { return run_tool("extract_profile", input); }
  json scan(const json& input) { return run_tool("author_scan", input); }

  void open_profile(const std::string& suffix = "") {
    page_->navigate("https://www.xiaohongshu.com/user/profile/coffee8" + suffix, std::chrono::seconds(30), kNoStop);
  }
  double scroll_y() const { return page_->evaluate("window.scrollY", kNoStop).get<double>(); }

  std::optional<stdfs::path> artifact_of(const std::string& suffix) const {
    if (!stdfs::exists(run_.path() / "artifacts")) return std::nullopt;
    for (const auto& entry : stdfs::directory_iterator(run_.path() / "artifacts")) {
      if (entry.path().filename().string().ends_with(suffix)) return entry.path();
    }
    return std::nullopt;
  }
  json full_record() const {
    const auto path = artifact_of("_xhs_author_scan_coffee8.json");
    if (!path) {
      ADD_FAILURE() << "no author scan artifact";
      return nullptr;
    }
    return json::parse(fs::read_file(*path));
  }
  static std::vector<std::string> note_ids(const json& cards) {
    std::vector<std::string> ids;
    for (const json& card : cards) ids.push_back(card.at("note_id"));
    return ids;
  }

  std::shared_ptr<Profile> profile_ = std::make_shared<Profile>();
  testing::TempDir run_;
  agent::ToolContext tool_context_{"run", run_.path()};
};

TEST_F(XhsProfileToolsTest, ExtractProfileReadsTheHeaderAsShown) {
  open_profile("#notes");
  const json verified = extract({{"scroll_rounds", 1}});
  EXPECT_EQ(verified.value("entity_type", ""), "author") << verified.dump(1);
  EXPECT_EQ(verified.at("display_name"), "咖啡小馆");
  EXPECT_EQ(verified.at("title"), "咖啡小馆");
  EXPECT_EQ(verified.at("xhs_id"), "coffee8");
  EXPECT_EQ(verified.at("ip_location"), "上海");
  EXPECT_EQ(verified.at("bio"), "每天一杯手冲咖啡");
  EXPECT_EQ(verified.at("followers"), "1.2万");
  EXPECT_EQ(verified.at("following"), "86");
  EXPECT_EQ(verified.at("likes_and_collections"), "3.4万");
  EXPECT_EQ(verified.at("verified"), true);
  EXPECT_EQ(verified.at("verification"), "官方认证");
  EXPECT_EQ(verified.at("avatar_url"), "https://sns-avatar-qc.xhscdn.com/avatar/coffee8.jpg");
  EXPECT_EQ(verified.at("url"), "https://www.xiaohongshu.com/user/profile/coffee8");
  // One reading: the first screen, no scroll.
  EXPECT_EQ(verified.at("note_count"), 6);
  EXPECT_EQ(scroll_y(), 0);

  const struct {
    const char* variant;
    std::vector<std::string> absent;
    std::vector<std::string> present;
  } cases[] = {
      {"plain", {"verified", "verification"}, {"avatar_url"}},
      {"no-avatar", {"avatar_url", "verified", "verification"}, {"xhs_id"}},
  };
  for (const auto& c : cases) {
    set_profile([&](Profile& p) { p.variant = c.variant; });
    open_profile();
    const json header = extract({{"scroll_rounds", 1}});
    for (const std::string& key : c.absent) EXPECT_FALSE(header.contains(key)) << c.variant << " " << key;
    for (const std::string& key : c.present) EXPECT_TRUE(header.contains(key)) << c.variant << " " << key;
    EXPECT_EQ(header.at("followers"), "1.2万") << c.variant;
  }
}

TEST_F(XhsProfileToolsTest, ExtractProfileCollectsTheGrowingGridOnce) {
  open_profile();
  // The defaults: 20 cards from up to six readings; every card once, in
  // page order, although each reading repeats the earlier ones.
  const json all = extract(json::object());
  ASSERT_EQ(all.at("note_count"), 20) << all.dump(1);
  const std::vector<std::string> ids = note_ids(all.at("note_cards"));
  EXPECT_EQ(ids.front(), "n1");
  EXPECT_EQ(ids[4], "p5");
  EXPECT_EQ(ids.back(), "p20");
  EXPECT_EQ(all.at("note_cards")[19].at("position"), 19);
  EXPECT_EQ(scroll_y(), 2700) << "three scrolls: 6, 12, 18, then 20 cards";

  // max_notes below 1 counts as 1: the first card ends the collection.
  open_profile();
  const json one = extract({{"max_notes", 0}});
  EXPECT_EQ(note_ids(one.at("note_cards")), (std::vector<std::string>{"n1"}));
  EXPECT_EQ(scroll_y(), 0);
}

TEST_F(XhsProfileToolsTest, ExtractProfileOffAProfilePageGivesTheFailureObject) {
  page_->navigate("https://www.xiaohongshu.com/explore/n1?xsec_token=tok", std::chrono::seconds(30), kNoStop);
  const std::string note_url = page_->page_info(kNoStop).at("url");
  const json note = extract(json::object());
  EXPECT_EQ(note.at("ok"), false);
  EXPECT_EQ(note.at("reason"), "not_profile_page");
  EXPECT_EQ(note.at("error"), "Current Xiaohongshu page is not a profile page: " + note_url);

  server_.route("GET", "/elsewhere", 200, "text/html", "<!doctype html><title>elsewhere</title>");
  page_->navigate("https://elsewhere.test/elsewhere", std::chrono::seconds(30), kNoStop);
  const json elsewhere = extract(json::object());
  EXPECT_EQ(elsewhere.at("ok"), false);
  EXPECT_EQ(elsewhere.at("reason"), "extract_profile_failed");
  EXPECT_EQ(elsewhere.at("error"), "Current page is not Xiaohongshu: https://elsewhere.test/elsewhere");
}

TEST_F(XhsProfileToolsTest, AuthorScanRefusesBadIdsBeforeAnyPageCommand) {
  // A tab whose every command fails: a refusal proves no command was sent.
  const auto dead_tab = detached_tab();
  const struct {
    json input;
    const char* error;
  } cases[] = {
      {json::object(), "missing author_id"},
      {{{"author_id", "   "}}, "missing author_id"},
      {{{"author_id", 12345}}, "missing author_id"},
      {{{"author_id", "a/../b"}}, "author_id must be non-empty ASCII letters/digits"},
      {{{"author_id", "x?y"}}, "author_id must be non-empty ASCII letters/digits"},
      {{{"author_id", "x#y"}}, "author_id must be non-empty ASCII letters/digits"},
      {{{"author_id", "作者"}}, "author_id must be non-empty ASCII letters/digits"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::error_of([&] { run_tool("author_scan", c.input, dead_tab); }), c.error) << c.input.dump();
  }
  EXPECT_TRUE(requests_under("/user/profile/").empty());
}

TEST_F(XhsProfileToolsTest, AuthorScanTrimsTheIdAndReadsTheFirstScreenWithoutATarget) {
  const json result = scan({{"author_id", " abc "}, {"preview", true}});
  EXPECT_EQ(result.at("author_id"), "abc") << result.dump(1);
  EXPECT_EQ(requests_under("/user/profile/"), (std::vector<std::string>{"/user/profile/abc"}));
  EXPECT_EQ(result.at("profile").at("xhs_id"), "coffee8");

  // Without a usable target: the first screen, read once, no scroll.
  for (const json& num_notes : {json(0), json(2.5), json("10")}) {
    const json first = scan({{"author_id", "coffee8"}, {"preview", true}, {"num_notes", num_notes}});
    EXPECT_EQ(first.at("profile").at("note_cards").size(), 6u) << num_notes.dump();
    EXPECT_EQ(scroll_y(), 0) << num_notes.dump();
    EXPECT_TRUE(full_record().at("sampling").at("num_notes").is_null()) << num_notes.dump();
  }
}

TEST_F(XhsProfileToolsTest, AuthorScanScrollsTheGridOnlyAsFarAsItsTargetNeeds) {
  const struct {
    int total;
    int page;
    int num_notes;
    std::size_t collected;
    double scrolled;
  } cases[] = {
      {20, 20, 3, 3, 0},      // 3 of 20 on the first screen: no scroll
      {0, 6, 5, 0, 1800},     // an empty grid: three readings, two scrolls
      {6, 6, 10, 6, 2700},    // a grid that stops growing: four readings
      {20, 6, 14, 14, 1800},  // 6, 12, then 18 cards
  };
  for (const auto& c : cases) {
    set_profile([&](Profile& p) {
      p.total = c.total;
      p.page = c.page;
    });
    const json result = scan({{"author_id", "coffee8"}, {"preview", true}, {"num_notes", c.num_notes}});
    const json& cards = result.at("profile").at("note_cards");
    EXPECT_EQ(cards.size(), c.collected) << c.total << "/" << c.num_notes;
    EXPECT_EQ(scroll_y(), c.scrolled) << c.total << "/" << c.num_notes;
    if (c.collected == 14) {
      const std::vector<std::string> ids = note_ids(cards);
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 14u) << "a card collected twice";
      EXPECT_EQ(ids.back(), "p14");
    }
  }
}

TEST_F(XhsProfileToolsTest, AFullAuthorScanReadsEveryCollectedNoteAndLeavesItsRecords) {
  const json result =
      scan({{"author_id", "coffee8"}, {"num_notes", 3}, {"num_comments", 1}, {"download_media", true}});
  ASSERT_EQ(result.at("notes").size(), 3u) << result.dump(1);
  for (const char* key : {"ok", "sampling", "timing"}) EXPECT_FALSE(result.contains(key)) << key;
  EXPECT_FALSE(result.at("profile").contains("note_cards"));
  EXPECT_EQ(result.at("profile").at("display_name"), "咖啡小馆");
  EXPECT_EQ(result.at("notes")[0].at("entity").at("title"), "手冲咖啡入门");
  EXPECT_EQ(result.at("notes")[2].at("entity").at("content"), "十二小时冷萃");
  EXPECT_EQ(requests_under("/log/card-click").size(), 3u);
  EXPECT_EQ(requests_under("/log/close").size(), 3u);

  const auto path = artifact_of("_xhs_author_scan_coffee8.json");
  ASSERT_TRUE(path);
  EXPECT_EQ(result.at("artifact").at("path"), path->string());
  const std::string file = path->filename().string();
  EXPECT_TRUE(file.size() > 4 && std::isdigit(static_cast<unsigned char>(file[0])) && file[3] == '_') << file;
  const json full = json::parse(fs::read_file(*path));
  EXPECT_EQ(full.at("ok"), true);
  EXPECT_EQ(full.at("profile").at("note_cards").size(), 3u);
  EXPECT_EQ(full.at("sampling"), (json{{"num_notes", 3}, {"collected", 3}, {"preview", false},
                                       {"comments_per_note", 1}, {"download_media", true}, {"ocr", false},
                                       {"transcribe_audio", false}}));
  EXPECT_EQ(json::parse(fs::read_file(run_.path() / "stats" / "scan.json")).at("notes").size(), 3u);
  ASSERT_TRUE(result.contains("media_manifest_path")) << result.dump(1);
  EXPECT_TRUE(stdfs::exists(result.at("media_manifest_path").get<std::string>()));
}

TEST_F(XhsProfileToolsTest, AnAuthorPreviewWithOcrWritesOnlyTheOcrFile) {
  const json result = scan({{"author_id", "coffee8"}, {"preview", true}, {"ocr", true}, {"download_media", true}});
  EXPECT_EQ(result.at("profile").at("note_cards").size(), 6u) << result.dump(1);
  EXPECT_TRUE(result.at("notes").empty());
  EXPECT_TRUE(stdfs::exists(run_.path() / "stats" / "ocr.json"));
  EXPECT_FALSE(stdfs::exists(run_.path() / "stats" / "scan.json"));
  EXPECT_FALSE(stdfs::exists(run_.path() / "media_manifest.json"));
  EXPECT_TRUE(requests_under("/log/card-click").empty());
  const json sampling = full_record().at("sampling");
  EXPECT_EQ(sampling.at("ocr"), true);
  EXPECT_EQ(sampling.at("download_media"), false);
  EXPECT_EQ(sampling.at("comments_per_note"), 0);
}

TEST_F(XhsProfileToolsTest, AnAuthorScanThatCannotOpenTheProfileEndsWithoutAnArtifact) {
  // The redirect to the explore page: no profile page within the wait.
  const json gone = scan({{"author_id", "gone1"}});
  EXPECT_EQ(gone.at("ok"), false);
  EXPECT_EQ(gone.at("reason"), "not_profile_page") << gone.dump(1);
  EXPECT_EQ(gone.at("author_id"), "gone1");
  EXPECT_TRUE(gone.at("notes").empty());

  serve("/explore", "explore_signed_out.html");
  page_->navigate("https://www.xiaohongshu.com/explore", std::chrono::seconds(30), kNoStop);
  const json out = scan({{"author_id", "coffee8"}, {"num_notes", 2}});
  EXPECT_EQ(out, (json{{"ok", false}, {"author_id", "coffee8"}, {"notes", json::array()},
                       {"reason", "login_required"}}));
  EXPECT_TRUE(requests_under("/user/profile/coffee8").empty());
  EXPECT_FALSE(artifact_of(".json").has_value());
}

TEST_F(XhsProfileToolsTest, ARateLimitAtTheThirdNoteStopsTheScanThere) {
  install_recognizer("访问频繁 300013");
  set_profile([](Profile& p) { p.dead = "n3"; });
  const json result = scan({{"author_id", "coffee8"}, {"num_notes", 4}, {"num_comments", 0}});
  ASSERT_EQ(result.at("notes").size(), 3u) << result.dump(1);
  EXPECT_EQ(result.at("ok"), false);
  EXPECT_EQ(result.at("reason"), "rate_limited");
  EXPECT_EQ(result.at("recovery_tool"), "wait_for_rate_limit");
  EXPECT_EQ(requests_under("/log/card-click?id=n4").size(), 0u);
  EXPECT_EQ(full_record().at("reason"), "rate_limited");
}

TEST_F(XhsProfileToolsTest, ASpentBudgetStopsTheScanBeforeTheFirstNote) {
  xhs_timing().author_browse_budget = 0ms;
  const json result = scan({{"author_id", "coffee8"}, {"num_notes", 2}});
  EXPECT_EQ(result.at("reason"), "author_scan_timeout") << result.dump(1);
  EXPECT_EQ(result.at("error"), "author scan browse phase exceeded 0s");
  EXPECT_TRUE(result.at("notes").empty());
  EXPECT_TRUE(requests_under("/log/card-click").empty());
}

}  // namespace
}  // namespace norva::sites::xhs

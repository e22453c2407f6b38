// The note read step and the note overlay tools on the Xiaohongshu fixture
// grid (testing/fixtures/sites/xhs/notes_grid.html) in a real Chromium.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "util/error.h"
// The fixture after the error type it throws.
#include "../sites_xhs/xhs_page_fixture.h"
#include "agent/runs/notes.h"
#include "agent/tools/result_text.h"
#include "agent/tools/tool_context.h"
#include "sites/site_runner.h"
#include "sites/web/public_url.h"
#include "sites/xhs/page/note.h"
#include "sites/xhs/page/note_media.h"
#include "sites/xhs/tools/history.h"
#include "sites/xhs/tools/note_read.h"
#include "sites/xhs/tools/overlay_tools.h"
#include "sites/xhs/tools/xhs_tools.h"
#include "testing/error_text.h"
#include "util/stop.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

constexpr const char* kReadCdnHost = "sns-webpic-qc.xhscdn.com";

XhsNoteCard grid_card(const std::string& note_id, std::int64_t position) {
  XhsNoteCard card;
  card.note_id = note_id;
  card.position = position;
  card.link = "https://www.xiaohongshu.com/explore/" + note_id + "?xsec_token=tok";
  card.title = "card " + note_id;
  card.likes = "7";
  return card;
}

json read_tool_json(const agent::ToolResult& result) {
  return json::parse(agent::join_paragraphs(result));
}

class XhsNoteReadTest : public XhsPageTest {
 protected:
  void SetUp() override {
    XhsPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string png = fs::read_file(stdfs::path(NORVA_FIXTURES_DIR) / "media_samples" / "sample.png");
    media_.route("GET", "/n3/cover.png", 200, "image/png", png);
    install_recognizer("");
    history_ = XhsHistory::load();
  }

  void open_grid(const std::string& query) { page_->navigate(fixture_url("notes_grid.html") + "?" + query, std::chrono::seconds(30), kNoStop); }

  std::size_t card_clicks() const {
    std::size_t n = 0;
    for (const auto& request : server_.requests()) n += request.path == "/log/card-click" ? 1 : 0;
    return n;
  }

  NoteReadRequest request(const XhsNoteCard& card, std::int64_t comment_limit) const {
    return NoteReadRequest{.page = context_, .history = history_, .context = tool_context_, .card = card,
                           .comment_limit = comment_limit};
  }

  // A media state whose downloads reach the media fixture under the CDN's
  // name, as the application's would reach the CDN.
  std::shared_ptr<NoteMediaState> media_state() {
    XhsMediaReach reach;
    reach.resolver = [](const std::string& host, std::uint16_t, std::stop_token) {
      if (host == kReadCdnHost) return std::vector<web::IpAddress>{boost::asio::ip::make_address("93.184.216.34")};
      throw Error("Name or service not known");
    };
    reach.test_reach.connect_to = {std::string(kReadCdnHost) + ":443:127.0.0.1:" + std::to_string(media_.port())};
    reach.test_reach.ca_file = media_.certificate_file().string();
    return xhs_site_media_dir(tool_context_, nullptr, true, false, reach);
  }

  testing::TempDir run_;
  agent::ToolContext tool_context_{"run", run_.path()};
  std::shared_ptr<XhsHistory> history_;
  testing::FixtureServer media_{testing::Tls::Yes, {kReadCdnHost}};
};

TEST_F(XhsNoteReadTest, ACardIsReadWithItsCommentsAndRecordedThenSkipped) {
  open_grid("comments=end");
  const json entry = read_note_with_comments(request(grid_card("n2", 1), 2));
  ASSERT_EQ(entry.at("ok"), true) << entry.dump(1);
  EXPECT_EQ(entry.at("source_position"), 1);
  const json& entity = entry.at("entity");
  EXPECT_EQ(entity.at("note_id"), "n2");
  EXPECT_EQ(entity.at("title"), "第二篇");
  ASSERT_EQ(entity.at("top_comments").size(), 2u);
  EXPECT_EQ(entity.at("top_comments_wait").at("ready"), true);
  EXPECT_EQ(entity.at("top_comments_wait").at("stop_reason"), "budget_reached");
  for (const char* key : {"read_ms", "open_ms", "extract_ms", "comments_ms"}) {
    EXPECT_TRUE(entry.at("scan_perf").contains(key)) << key;
  }

  const auto notes = agent::load_notes_json(run_.path());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].at("note_id"), "n2");
  EXPECT_EQ(notes[0].at("level"), "deep");
  EXPECT_EQ(notes[0].at("comments").size(), 2u);
  ASSERT_TRUE(history_->get("n2").has_value());
  EXPECT_EQ(history_->get("n2")->level, "deep");
  EXPECT_TRUE(note_processed(tool_context_, "n2", "deep", false));

  // The same card again: the history covers it, so no card is clicked. In
  // this run it was read already; a new run only finds it in the history.
  const std::size_t clicks = card_clicks();
  const json again = read_note_with_comments(request(grid_card("n2", 1), 2));
  EXPECT_EQ(again.at("skipped").at("reason"), "already_processed") << again.dump(1);
  testing::TempDir other_run;
  NoteReadRequest next_run = request(grid_card("n2", 1), 2);
  next_run.context = agent::ToolContext("next", other_run.path());
  const json analysed = read_note_with_comments(next_run);
  EXPECT_EQ(analysed.at("skipped").at("reason"), "already_analyzed");
  EXPECT_EQ(analysed.at("skipped").at("analysis_count"), 1);
  EXPECT_EQ(analysed.at("entity").at("note_id"), "n2");
  EXPECT_EQ(card_clicks(), clicks);
  EXPECT_EQ(agent::load_notes_json(other_run.path()).size(), 1u) << "a skipped note is still archived";

  // A request the history does not cover (recognised text): read again.
  ASSERT_EQ(close_xhs_note(context_, 1.0, kNoStop).at("ok"), true);
  NoteReadRequest with_ocr = request(grid_card("n2", 1), 2);
  with_ocr.ocr = true;
  const json reread = read_note_with_comments(with_ocr);
  EXPECT_FALSE(reread.contains("skipped"));
  EXPECT_EQ(reread.at("ok"), true) << reread.dump(1);
  EXPECT_EQ(card_clicks(), clicks + 1);
}

TEST_F(XhsNoteReadTest, ALoginWallStopsTheReadWithoutRecordingAnything) {
  open_grid("login_card=n3&comments=end");
  const json entry = read_note_with_comments(request(grid_card("n3", 2), 8));
  EXPECT_EQ(entry.at("ok"), false);
  EXPECT_EQ(entry.at("error"), "login_required") << entry.dump(1);
  EXPECT_TRUE(entry.at("open").is_object());
  EXPECT_TRUE(entry.at("scan_perf").contains("read_ms"));
  EXPECT_FALSE(entry.at("scan_perf").contains("comments_ms"));
  EXPECT_FALSE(entry.at("entity").contains("top_comments"));
  EXPECT_EQ(entry.at("entity").at("note_id"), "n3");
  EXPECT_FALSE(history_->get("n3").has_value());
  EXPECT_FALSE(stdfs::exists(run_.path() / "notes.json"));
  EXPECT_FALSE(note_processed(tool_context_, "n3", "card", false));
}

// A card without an id names nothing to click: the note that happens to be
// open must not be read, recorded or archived as this card.
TEST_F(XhsNoteReadTest, ACardWithoutANoteIdIsSkippedAndNothingIsRecorded) {
  open_grid("show=n1&comments=end");
  XhsNoteCard card = grid_card("", 0);
  card.link = "https://www.xiaohongshu.com/explore/";
  const json entry = read_note_with_comments(request(card, 2));
  EXPECT_EQ(entry.at("skipped"), (json{{"reason", "note_id_missing"}})) << entry.dump(1);
  EXPECT_EQ(entry.at("source_position"), 0);
  EXPECT_EQ(entry.at("entity"), xhs_note_card_to_json(card));
  EXPECT_FALSE(entry.contains("ok"));
  EXPECT_EQ(card_clicks(), 0u);
  EXPECT_TRUE(agent::load_notes_json(run_.path()).empty());
  EXPECT_FALSE(history_->get("n1").has_value());
  EXPECT_FALSE(note_processed(tool_context_, "n1", "deep", false));
}

TEST_F(XhsNoteReadTest, NoCommentsAreLoadedWhenNoneAreWanted) {
  open_grid("comments=end");
  const json entry = read_note_with_comments(request(grid_card("n1", 0), 0));
  ASSERT_EQ(entry.at("ok"), true) << entry.dump(1);
  EXPECT_FALSE(entry.at("entity").contains("top_comments"));
  EXPECT_FALSE(entry.at("entity").contains("top_comments_wait"));
  EXPECT_FALSE(entry.at("scan_perf").contains("comments_ms"));
  const auto notes = agent::load_notes_json(run_.path());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_FALSE(notes[0].contains("comments"));
}

TEST_F(XhsNoteReadTest, ABackgroundDownloadMarksTheArchivedVideoLoading) {
  open_grid("comments=end");
  NoteReadRequest read = request(grid_card("n3", 2), 0);
  read.card.cover_url = std::string("https://") + kReadCdnHost + "/n3/cover.png";
  read.page.media = media_state();
  read.media_wanted = true;
  read.downloads_required = true;
  read.background_download = true;
  const json entry = read_note_with_comments(read);
  ASSERT_EQ(entry.at("ok"), true) << entry.dump(1);
  EXPECT_FALSE(entry.at("entity").at("video").contains("local_path")) << "the video itself waits for the background";

  const auto notes = agent::load_notes_json(run_.path());
  ASSERT_EQ(notes.size(), 1u);
  const json& video = notes[0].at("media").at(0);
  EXPECT_EQ(video.at("kind"), "video");
  EXPECT_EQ(video.at("status"), "loading");
  EXPECT_TRUE(video.at("poster").get<std::string>().starts_with("site_media/")) << video.dump();
}

class XhsOverlayToolsTest : public XhsNoteReadTest {
 protected:
  void SetUp() override {
    XhsNoteReadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bind_xhs_overlay_tools();
  }

  json call(const std::string& name, const json& input) {
    for (const auto& tool : xhs_tools(page_, nullptr)) {
      if (tool->name() == name) return read_tool_json(tool->call(input, tool_context_));
    }
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }
};

TEST_F(XhsOverlayToolsTest, ReadNoteSkipsACoveredNoteWithoutTouchingThePage) {
  XhsHistory::load()->record(json{{"note_id", "n1"},
                                  {"title", "known"},
                                  {"comments_count", "2"},
                                  {"top_comments", json::array({{{"text", "a"}}, {{"text", "b"}}})}},
                             "lite", false);
  open_grid("comments=end");
  const json skipped = call("read_note", json{{"note_id", "n1"}, {"index", 3}});
  EXPECT_EQ(skipped.at("ok"), true);
  EXPECT_EQ(skipped.at("skipped"), true);
  EXPECT_EQ(skipped.at("reason"), "already_analyzed");
  EXPECT_EQ(skipped.at("note_id"), "n1");
  EXPECT_EQ(skipped.at("requested_level"), "lite");
  EXPECT_EQ(skipped.at("requested_include_media"), false);
  EXPECT_EQ(skipped.at("requested_download_media"), false);
  EXPECT_EQ(skipped.at("history").at("title"), "known");
  EXPECT_EQ(card_clicks(), 0u);
  EXPECT_FALSE(stdfs::exists(run_.path() / "stats" / "read.json"));
}

TEST_F(XhsOverlayToolsTest, ReadNoteWritesItsTimingsAndRecordsTheNote) {
  open_grid("comments=end");
  const json read = call("read_note", json{{"note_id", "n2"}, {"index", -1}, {"wait_seconds", "slow"}});
  ASSERT_EQ(read.at("ok"), true) << read.dump(1);
  EXPECT_FALSE(read.contains("perf"));
  EXPECT_EQ(read.at("entity").at("note_id"), "n2");
  EXPECT_EQ(read.at("entity").at("top_comments").size(), 2u);

  const json stats = json::parse(fs::read_file(run_.path() / "stats" / "read.json"));
  for (const char* key : {"open_ms", "extract_ms", "comments_ms"}) EXPECT_TRUE(stats.at("read").contains(key)) << key;
  const auto entry = XhsHistory::load()->get("n2");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->level, "lite");
  EXPECT_EQ(entry->comments_loaded, 2u);
  const auto notes = agent::load_notes_json(run_.path());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].at("note_id"), "n2");

  // The overlay stays open: the comments and the page state read it.
  const json comments = call("extract_comments", json{{"max_comments", 3.5}});
  ASSERT_TRUE(comments.is_array()) << comments.dump();
  EXPECT_EQ(comments.size(), 2u);
  EXPECT_EQ(call("page_state", json::object()).at("note_open").at("detail_ready"), true);
  EXPECT_EQ(call("close_note", json::object()).at("ok"), true);
  EXPECT_EQ(call("page_state", json::object()).at("note_open").at("detail_ready"), false);

  const json opened = call("open_note", json{{"index", 0}});
  EXPECT_EQ(opened.at("ok"), true) << opened.dump(1);
  const json extracted = call("extract_note", json::object());
  EXPECT_EQ(extracted.at("note_id"), "n1");
  EXPECT_EQ(extracted.at("top_comments").size(), 2u);
  EXPECT_EQ(agent::load_notes_json(run_.path()).size(), 2u);
}

TEST_F(XhsOverlayToolsTest, ReadNoteThroughTheSiteRunnerLeavesItsRunFiles) {
  open_grid("comments=end");
  SiteToolRunRequest run;
  run.page = page_;
  run.tools = xhs_tools(page_, nullptr);
  run.site = "xhs";
  run.subcommand = "read-note";
  run.tool = "read_note";
  run.input = json{{"note_id", "n1"}};
  const json result = run_site_tool(run, kNoStop);
  const stdfs::path run_dir = result.at("run_dir").get<std::string>();
  EXPECT_EQ(result.at("data").at("ok"), true) << result.dump(1);
  EXPECT_TRUE(stdfs::is_regular_file(run_dir / "tool.json"));
  EXPECT_TRUE(stdfs::is_regular_file(run_dir / "output.json"));
  EXPECT_TRUE(stdfs::is_regular_file(run_dir / "stats" / "read.json"));
  const auto notes = agent::load_notes_json(run_dir);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].at("note_id"), "n1");
  EXPECT_EQ(notes[0].at("title"), "咖啡笔记");
}

}  // namespace
}  // namespace norva::sites::xhs

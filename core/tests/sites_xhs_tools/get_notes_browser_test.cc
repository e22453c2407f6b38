// get_notes and the direct note open on the note pages of the Xiaohongshu
// fixture (testing/fixtures/sites/xhs/note_page.html served at
// /explore/<id>) in a real Chromium.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
// The fixture after the error type it throws.
#include "../sites_xhs/xhs_page_fixture.h"
#include "agent/runs/notes.h"
#include "agent/tools/result_text.h"
#include "agent/tools/run_state.h"
#include "agent/tools/tool_context.h"
#include "agent/tools/tool_progress.h"
#include "sites/xhs/tools/direct_open.h"
#include "sites/xhs/tools/get_notes.h"
#include "sites/xhs/tools/history.h"
#include "sites/xhs/tools/note_media_jobs.h"
#include "sites/xhs/tools/note_read.h"
#include "sites/xhs/tools/xhs_tools.h"
#include "util/stop.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class XhsGetNotesTest : public XhsPageTest {
 protected:
  void SetUp() override {
    XhsPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string note_page = fs::read_file(stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "xhs" / "note_page.html");
    for (const char* id : {"img1", "img2", "img3", "img4", "vid1", "blank", "other", "wall"}) {
      server_.route("GET", std::string("/explore/") + id, [note_page](const httplib::Request&, httplib::Response& r) {
        r.set_content(note_page, "text/html; charset=utf-8");
      });
    }
    // A note whose page never becomes a detail, and one the site answers
    // with its rate-limit page.
    server_.route("GET", "/explore/never",
                  [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/xhs/explore_signed_in.html"); });
    server_.route("GET", "/explore/limited",
                  [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/xhs/rate_limited.html"); });
    xhs_timing().note_detail_wait = 1s;
    xhs_timing().note_detail_poll = 100ms;
    xhs_timing().direct_extract_wait = 2s;
    recognizer_ = install_recognizer("");
    history_ = XhsHistory::load();
    bind_xhs_get_notes_tool();
    set_get_notes_ocr_warm_up([this] { ++warm_ups_; });
  }
  void TearDown() override {
    set_get_notes_ocr_warm_up({});
    XhsPageTest::TearDown();
  }

  json direct(const std::string& note_id, const std::string& token = "tok", std::int64_t comments = 8) {
    DirectReadEnvironment environment{context_, history_, tool_context_};
    return read_xhs_note_direct(NoteLocator{note_id, token}, 0, comments, DirectReadSwitches{}, environment);
  }

  bool requested(const std::string& path) const {
    const auto requests = server_.requests();
    return std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.path == path; });
  }

  json get_notes(const json& input, const agent::ToolContext& context,
                 std::shared_ptr<cdp::PageSession> page = nullptr) {
    for (const auto& tool : xhs_tools(page ? page : page_, nullptr)) {
      if (tool->name() != "get_notes") continue;
      const json prepared = tool->prepare_input(input).value_or(input);
      return json::parse(agent::join_paragraphs(tool->call(prepared, context)));
    }
    ADD_FAILURE() << "no get_notes tool";
    return nullptr;
  }

  static json locators(const std::vector<std::string>& ids) {
    json notes = json::array();
    for (const std::string& id : ids) notes.push_back({{"note_id", id}, {"xsec_token", "tok"}});
    return notes;
  }

  // The one get_notes artifact of the run.
  json artifact() const {
    for (const auto& entry : stdfs::directory_iterator(run_.path() / "artifacts")) {
      if (entry.path().filename().string().find("xhs_get_notes_") != std::string::npos) {
        return json::parse(fs::read_file(entry.path()));
      }
    }
    ADD_FAILURE() << "no get_notes artifact";
    return nullptr;
  }

  testing::TempDir run_;
  agent::ToolContext tool_context_{"run", run_.path()};
  std::shared_ptr<XhsHistory> history_;
  std::shared_ptr<Recognizer> recognizer_;
  std::atomic<int> warm_ups_ = 0;
};

TEST_F(XhsGetNotesTest, ANoteIsReadFromItsAddressAndRecorded) {
  const json entry = direct("img1", "AB+c=d");
  ASSERT_EQ(entry.at("ok"), true) << entry.dump(1);
  const json& note = entry.at("entity");
  EXPECT_EQ(note.at("note_id"), "img1");
  EXPECT_EQ(note.at("title"), "咖啡豆推荐");
  EXPECT_EQ(note.at("top_comments").size(), 2u);
  EXPECT_EQ(note.at("top_comments_wait").at("ready"), true);
  for (const char* key : {"open_ms", "extract_ms", "comments_ms"}) EXPECT_TRUE(entry.at("scan_perf").contains(key));

  const auto requests = server_.requests();
  const auto opened =
      std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/explore/img1"; });
  ASSERT_NE(opened, requests.end());
  EXPECT_EQ(opened->query, "xsec_token=AB%2Bc%3Dd&xsec_source=pc_search");
  EXPECT_EQ(agent::load_notes_json(run_.path()).at(0).at("note_id"), "img1");
  EXPECT_EQ(history_->get("img1")->level, "deep");
  EXPECT_TRUE(note_processed(tool_context_, "img1", "deep", false));

  const json quiet = direct("img2", "tok", 0);
  ASSERT_EQ(quiet.at("ok"), true) << quiet.dump(1);
  EXPECT_FALSE(quiet.at("entity").contains("top_comments"));
  EXPECT_FALSE(quiet.at("scan_perf").contains("comments_ms"));
}

TEST_F(XhsGetNotesTest, TheDirectOpenReportsEachWayANoteCannotBeRead) {
  const json hyphen = direct("ab-c");
  EXPECT_EQ(hyphen.at("error"), "note_id must be non-empty ASCII letters/digits");
  EXPECT_FALSE(hyphen.contains("open"));
  EXPECT_FALSE(requested("/explore/ab-c"));
  EXPECT_FALSE(requested("/explore")) << "no navigation at all";

  const int diagnosed = recognizer_->calls;
  const json wall = direct("wall");
  EXPECT_EQ(wall.at("ok"), false);
  EXPECT_EQ(wall.at("error"), "login_required") << wall.dump(1);
  EXPECT_EQ(wall.at("open").at("reason"), "login_required");
  EXPECT_EQ(recognizer_->calls, diagnosed) << "a login wall needs no page diagnosis";

  const json never = direct("never");
  EXPECT_EQ(never.at("error"), "not_note_detail") << never.dump(1);
  EXPECT_EQ(never.at("entity").at("note_id"), "never");
  EXPECT_TRUE(never.at("entity").at("url").get<std::string>().ends_with("/xhs/explore_signed_in.html"));

  const json stale = direct("other");
  EXPECT_EQ(stale.at("error"), "stale_note: expected other, got img1") << stale.dump(1);
  EXPECT_EQ(stale.at("entity").at("title"), "咖啡豆推荐");
  EXPECT_TRUE(stale.at("open").at("ok").get<bool>());

  const json blank = direct("blank");
  EXPECT_EQ(blank.at("error"), "note_content_unavailable") << blank.dump(1);
  EXPECT_TRUE(agent::load_notes_json(run_.path()).empty()) << "nothing unread is archived";
}

TEST_F(XhsGetNotesTest, GetNotesWritesTheFullResultAndHandsTheModelTheCompactOne) {
  auto run_state = std::make_shared<agent::RunState>("read");
  auto [sender, receiver] = agent::make_tool_event_channel();
  const agent::ToolContext context = tool_context_.with_run_state(run_state).with_event_sink(sender);
  stdfs::create_directories(run_.path() / "media_manifest.json");  // the manifest cannot be written

  const json compact = get_notes({{"notes", locators({"img1", "vid1"})}, {"num_comments", 1}, {"ocr", true}}, context);
  EXPECT_FALSE(compact.contains("ok")) << compact.dump(1);
  EXPECT_FALSE(compact.contains("sampling"));
  ASSERT_EQ(compact.at("notes").size(), 2u);
  EXPECT_EQ(compact.at("notes")[0].at("entity").at("note_id"), "img1");
  EXPECT_FALSE(compact.at("notes")[0].at("entity").contains("images"));
  EXPECT_EQ(compact.at("artifact").at("extra_note_properties").size(), 9u);
  EXPECT_TRUE(compact.contains("media_manifest_error")) << compact.dump(1);

  const std::string path = compact.at("artifact").at("path");
  EXPECT_TRUE(path.starts_with((run_.path() / "artifacts").string())) << path;
  EXPECT_TRUE(stdfs::path(path).filename().string().ends_with("_xhs_get_notes_img1.json")) << path;
  const json full = json::parse(fs::read_file(path));
  EXPECT_EQ(full.at("ok"), true);
  EXPECT_EQ(full.at("sampling").at("successful"), 2);
  EXPECT_EQ(full.at("sampling").at("download_media"), true) << "OCR needs the media";
  for (const auto& [key, value] : full.at("timing").at("media").items()) EXPECT_FALSE(key.starts_with("ocr")) << key;
  EXPECT_FALSE(full.at("notes")[0].contains("scan_perf"));
  const auto artifacts = run_state->artifacts();
  const auto record =
      std::find_if(artifacts.begin(), artifacts.end(), [](const auto& a) { return a.kind == "get_notes"; });
  ASSERT_NE(record, artifacts.end());
  EXPECT_EQ(record->title, "Direct note read: 2/2 notes");
  EXPECT_EQ(record->metadata, (json{{"site", "xhs"}, {"category", "get_notes"}}));

  const json scan = json::parse(fs::read_file(run_.path() / "stats" / "scan.json"));
  EXPECT_EQ(scan.at("summary").at("notes"), 2);
  EXPECT_EQ(warm_ups_, 1) << "the OCR engine is warmed up once per call with OCR";
  EXPECT_EQ(agent::load_notes_json(run_.path()).size(), 2u);

  // Neither note had anything on disk to recognise: each "ocr" item is
  // completed at once, between its note's start and end.
  std::vector<std::string> events;
  for (const agent::ToolProgress& event : receiver.drain()) {
    events.push_back(fmt::format("{}:{}:{}:{}/{}", event.phase == kProgressOcr ? "ocr" : "reading", event.status,
                                 event.item_index ? std::to_string(*event.item_index) : "-", event.current,
                                 event.total));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"reading:0:1:0/2", "ocr:1:1:1/2", "reading:1:1:1/2", "reading:0:2:1/2",
                                              "ocr:1:2:2/2", "reading:1:2:2/2", "reading:2:-:2/2", "ocr:2:-:2/2"}));
}

TEST_F(XhsGetNotesTest, ARateLimitStopsTheReadingAndLiftsThePageScan) {
  recognizer_->text = "访问频繁，请稍后再试";
  const json compact = get_notes({{"notes", locators({"img1", "limited", "img2", "img3", "img4"})}}, tool_context_);
  EXPECT_EQ(compact.at("ok"), false);
  EXPECT_EQ(compact.at("reason"), "rate_limited") << compact.dump(1);
  EXPECT_EQ(compact.at("recovery_tool"), "wait_for_rate_limit");
  EXPECT_EQ(compact.at("notes").size(), 2u);
  const json full = artifact();
  EXPECT_EQ(full.at("notes").size(), 2u);
  EXPECT_EQ(full.at("sampling").at("attempted"), 2);
  EXPECT_EQ(full.at("sampling").at("requested"), 5);
  EXPECT_EQ(full.at("ok"), false);
  // Only the page's diagnosis is lifted, not the limited note's own fields
  // (its address would pose as the result's).
  EXPECT_FALSE(full.contains("url")) << full.dump(1);
  EXPECT_EQ(full.at("rate_limit_detected"), true);
  EXPECT_FALSE(requested("/explore/img2"));
}

TEST_F(XhsGetNotesTest, ASignedOutBrowserReadsNothing) {
  const std::string signed_out =
      fs::read_file(stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "xhs" / "explore_signed_out.html");
  server_.route("GET", "/explore", [signed_out](const httplib::Request&, httplib::Response& r) {
    r.set_content(signed_out, "text/html; charset=utf-8");
  });
  const json result = get_notes({{"notes", locators({"img1"})}}, tool_context_);
  EXPECT_EQ(result, (json{{"ok", false}, {"notes", json::array()}, {"reason", "login_required"}}));
  EXPECT_FALSE(requested("/explore/img1"));

  // On a hosted browser the model is told what the user can do about it.
  const std::string target_id = client_->call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId");
  const std::string session_id =
      client_->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
  connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
  const auto hosted = cdp::PageSession::create(connection_, target_id, session_id, *client_, cdp::RemoteBrowser::Yes,
                                               cdp::BackgroundTab::No);
  const json guided = get_notes({{"notes", locators({"img1"})}}, tool_context_, hosted);
  EXPECT_EQ(guided.at("reason"), "login_required");
  EXPECT_EQ(guided.at("remote_browser"), true) << guided.dump(1);
  EXPECT_TRUE(guided.contains("note"));
}

}  // namespace
}  // namespace norva::sites::xhs

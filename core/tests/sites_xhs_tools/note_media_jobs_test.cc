// The note media jobs of the bulk note tools with slow doubles: on-device
// OCR and transcription limits, the joins, and the background video
// downloads from a loopback media host.
#include "sites/xhs/tools/note_media_jobs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/runs/notes.h"
#include "agent/tools/notes_registry.h"
#include "agent/tools/tool_context.h"
#include "agent/tools/tool_progress.h"
#include "media/audio/transcription.h"
#include "media/background/background.h"
#include "sites/web/public_url.h"
#include "sites/xhs/page/note_media.h"
#include "sites/xhs/tools/history.h"
#include "sites/xhs/tools/note_archive.h"
#include "testing/fixture_server.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kVideoHost = "sns-video-bd.xhscdn.com";

// Counts how many calls run at once and the most that ever did.
struct Overlap {
  std::atomic<int> active = 0;
  std::atomic<int> most = 0;
  void enter() {
    const int now = ++active;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --active; }
};

class XhsNoteMediaJobsTest : public ::testing::Test {
 protected:
  void SetUp() override { history_ = XhsHistory::load(); }
  void TearDown() override { media::detail::set_local_transcribe_for_testing(std::nullopt); }

  stdfs::path file(const std::string& name, const std::string& bytes = "bytes") {
    const stdfs::path path = run_.path() / "site_media" / name;
    stdfs::create_directories(path.parent_path());
    fs::write_file_atomic(path, bytes);
    return path;
  }

  // A media state whose downloads reach the media fixture under the video
  // host's name, as the application's would reach the host.
  std::shared_ptr<NoteMediaState> download_state() {
    XhsMediaReach reach;
    reach.resolver = [](const std::string& host, std::uint16_t, std::stop_token) {
      if (host == kVideoHost) return std::vector<web::IpAddress>{boost::asio::ip::make_address("93.184.216.34")};
      throw Error("Name or service not known");
    };
    reach.test_reach.connect_to = {fmt::format("{}:443:127.0.0.1:{}", kVideoHost, media_.port())};
    reach.test_reach.ca_file = media_.certificate_file().string();
    return xhs_site_media_dir(context_, nullptr, true, false, reach);
  }

  // A read video note, archived as the direct open archives it.
  json video_entry(const std::string& note_id) {
    json entry{{"ok", true},
               {"entity",
                {{"note_id", note_id},
                 {"type", "video"},
                 {"title", "video " + note_id},
                 {"url", "https://www.xiaohongshu.com/explore/" + note_id},
                 {"video",
                  {{"master_url", std::string("https://") + kVideoHost + "/" + note_id + ".mp4"},
                   {"poster_local_path", file(note_id + "_poster.jpg").string()}}}}}};
    auto built = build_note_archive_record(entry, run_.path(), run_.path(), 1, "deep");
    if (built) context_.persist_note_archive(built->first, built->second);
    return entry;
  }

  json archived_video(const std::string& note_id) const {
    for (const json& note : agent::load_notes_json(run_.path())) {
      if (note.value("note_id", "") != note_id) continue;
      for (const json& item : note.value("media", json::array())) {
        if (item.value("kind", "") == "video") return item;
      }
      return json{{"record", note}};
    }
    return nullptr;
  }

  // Waits for the next notes-updated message of the run.
  std::optional<agent::NotesUpdated> next_update(Broadcast<agent::NotesUpdated>::Receiver& updates) {
    for (;;) {
      auto received = updates.recv(Deadline::in(20s), kNoStop);
      if (!received.ok()) return std::nullopt;
      if (received.value->run_dir == run_.path().string()) return received.value;
    }
  }

  testing::TempHome home_;
  testing::TempDir run_;
  std::uint64_t generation_ = agent::next_notes_generation();
  agent::ToolContext context_ = agent::ToolContext("run", run_.path()).with_notes_generation(generation_);
  std::shared_ptr<XhsHistory> history_;
  testing::FixtureServer media_{testing::Tls::Yes, {kVideoHost}};
};

TEST_F(XhsNoteMediaJobsTest, OcrJobsRunOneAtATimeAndJoinInNoteOrder) {
  auto [sender, receiver] = agent::make_tool_event_channel();
  const agent::ToolContext context = context_.with_event_sink(sender);
  auto state = xhs_site_media_dir(context, nullptr, true, false);
  auto overlap = std::make_shared<Overlap>();
  state->services.ocr.recognize_file = [overlap](const stdfs::path& path, std::uint64_t key) {
    overlap->enter();
    std::this_thread::sleep_for(30ms);
    overlap->leave();
    runtime::OcrBatchResult result;
    result.items.push_back({key, "text of " + path.filename().string(), ""});
    return result;
  };
  json entries = json::array({
      {{"ok", true},
       {"entity",
        {{"note_id", "n0"},
         {"images",
          {{{"local_path", file("a0.png").string()}}, {{"local_path", file("a1.png").string()}}, {{"url", "u"}}}}}}},
      {{"ok", true}, {"entity", {{"note_id", "n1"}, {"images", {{{"url", "u"}}}}, {"video", {{"poster_ocr", "x"}}}}}},
      {{"ok", true}, {"entity", {{"note_id", "n2"}, {"video", {{"poster_local_path", file("p2.jpg").string()}}}}}},
      {{"ok", false}, {"entity", {{"note_id", "n3"}, {"images", {{{"local_path", file("a3.png").string()}}}}}}},
      {{"ok", true}, {"entity", {{"note_id", "n4"}, {"images", {{{"local_path", file("a4.png").string()}}}}}}},
  });
  const OcrLimit limit = make_ocr_limit();
  OcrProgress progress{context, std::make_shared<std::atomic<std::uint64_t>>(0), entries.size()};
  const auto started = std::chrono::steady_clock::now();
  std::vector<PendingOcr> jobs;
  std::vector<std::size_t> without_job;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    auto job = ocr_note_media(state, limit, entries[k], started, progress, k + 1, "n" + std::to_string(k));
    if (job) {
      jobs.push_back(PendingOcr{k, std::move(*job)});
    } else {
      without_job.push_back(k);
    }
  }
  EXPECT_EQ(without_job, (std::vector<std::size_t>{1, 3}));

  const std::vector<NoteOcrTiming> timings = enrich_note_entity(std::move(jobs), entries, history_, "deep", false);
  std::vector<std::uint64_t> order;
  for (const NoteOcrTiming& timing : timings) order.push_back(timing.idx);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 2, 4}));
  EXPECT_EQ(overlap->most, 1);
  const json& first = entries[0].at("entity");
  EXPECT_EQ(first.at("image_count"), 3);
  EXPECT_EQ(first.at("images")[1].at("ocr_text"), "text of a1.png");
  EXPECT_FALSE(first.at("images")[2].contains("ocr_text"));
  EXPECT_EQ(entries[2].at("entity").at("video").at("poster_ocr"), "text of p2.jpg");
  EXPECT_TRUE(history_->get("n0").has_value());
  EXPECT_FALSE(history_->get("n3").has_value());

  // Each job reports its start, then its end with the shared count.
  std::vector<std::uint64_t> completed;
  std::map<std::uint64_t, std::vector<std::uint8_t>> by_note;
  for (const agent::ToolProgress& event : receiver.drain()) {
    EXPECT_EQ(event.phase, kProgressOcr);
    by_note[*event.item_index].push_back(event.status);
    if (event.status == kProgressItemCompleted) completed.push_back(event.current);
  }
  EXPECT_EQ(completed, (std::vector<std::uint64_t>{1, 2, 3}));
  for (const auto& [note, statuses] : by_note) {
    EXPECT_EQ(statuses, (std::vector<std::uint8_t>{kProgressItemStarted, kProgressItemCompleted})) << note;
  }
}

TEST_F(XhsNoteMediaJobsTest, TranscriptionsRunTwoAtATimeAndJoinIntoEntriesAndRecords) {
  auto overlap = std::make_shared<Overlap>();
  media::detail::set_local_transcribe_for_testing(
      [overlap](const stdfs::path& path, std::chrono::seconds, std::uint64_t, std::stop_token) -> std::string {
        overlap->enter();
        std::this_thread::sleep_for(100ms);
        overlap->leave();
        if (path.filename() == "v2.mp4") throw Error("no speech found");
        return "  spoken in " + path.filename().string() + " ";
      });
  auto state = xhs_site_media_dir(context_, nullptr, true, true);
  json entries = json::array();
  for (int k = 0; k < 5; ++k) {
    const std::string id = "v" + std::to_string(k);
    json video{{"local_path", file(id + ".mp4").string()}, {"transcript_error", "earlier failure"}};
    if (k == 4) video["transcript"] = "already there";
    entries.push_back({{"ok", true}, {"entity", {{"note_id", id}, {"type", "video"}, {"video", video}}}});
  }
  std::vector<json> records;
  for (std::uint64_t k = 0; k < 5; ++k) records.push_back({{"idx", k}});
  const TranscriptionLimit limit = make_transcription_limit();
  const auto started = std::chrono::steady_clock::now();
  std::vector<PendingTranscript> jobs;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (auto job = attach_transcript(state, limit, entries[k], started, kNoStop)) jobs.push_back({k, std::move(*job)});
  }
  EXPECT_EQ(jobs.size(), 4u) << "a video with a transcript needs none";

  transcribe_note_video(std::move(jobs), entries, records, history_, "deep", false, context_);
  EXPECT_LE(overlap->most, 2);
  const json& first = entries[0].at("entity").at("video");
  EXPECT_EQ(first.at("transcript").get<std::string>().find("spoken in v0.mp4"), 2u) << first.dump();
  EXPECT_FALSE(first.contains("transcript_error")) << "a transcript replaces the earlier failure";
  EXPECT_TRUE(first.contains("transcript_ms"));
  const json& failed = entries[2].at("entity").at("video");
  EXPECT_FALSE(failed.contains("transcript"));
  EXPECT_NE(failed.at("transcript_error").get<std::string>().find("no speech found"), std::string::npos);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_GE(records[k].at("transcribe_finished_ms").get<std::uint64_t>(),
              records[k].at("transcribe_started_ms").get<std::uint64_t>());
    EXPECT_TRUE(records[k].contains("transcribe_audio_ms"));
  }
  EXPECT_FALSE(records[4].contains("transcribe_audio_ms"));
  EXPECT_EQ(agent::load_notes_json(run_.path()).size(), 4u) << "the transcribed notes are archived";
  EXPECT_TRUE(history_->get("v0").has_value());
}

TEST_F(XhsNoteMediaJobsTest, ABackgroundDownloadSavesTheVideoIntoTheRunAndTheRecords) {
  media_.route("GET", "/ok1.mp4", 200, "video/mp4", "video bytes");
  auto updates = agent::subscribe_notes_updated();
  json entries = json::array({video_entry("ok1")});
  attach_note_media(entries, download_state(), history_, context_, "deep", false);
  EXPECT_EQ(entries[0].at("entity").at("video").at("background_download_pending"), true);

  const auto update = next_update(updates);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->note_id, "ok1");
  const json video = archived_video("ok1");
  EXPECT_EQ(video.at("src"), "site_media/ok1/video.mp4") << video.dump();
  EXPECT_FALSE(video.contains("status"));
  EXPECT_EQ(agent::load_notes_json(run_.path()).at(0).at("saved"), true);
  EXPECT_EQ(fs::read_file(run_.path() / "site_media" / "ok1" / "video.mp4"), "video bytes");
  const auto known = history_->get("ok1");
  ASSERT_TRUE(known && known->entity);
  EXPECT_FALSE(known->entity->at("video").contains("background_download_pending"));
  EXPECT_EQ(updates.recv(Deadline::in(300ms), kNoStop).status, RecvStatus::TimedOut) << "one message for one change";

  // A later call finds the file through the history and downloads nothing.
  const std::size_t requests = media_.requests().size();
  json again = json::array({video_entry("ok1")});
  attach_note_media(again, download_state(), history_, context_, "deep", false);
  EXPECT_EQ(again[0].at("entity").at("video").at("local_path"),
            (run_.path() / "site_media" / "ok1" / "video.mp4").string());
  EXPECT_EQ(archived_video("ok1").at("src"), "site_media/ok1/video.mp4");
  EXPECT_EQ(media_.requests().size(), requests);
}

TEST_F(XhsNoteMediaJobsTest, AFailedDownloadIsMarkedAndASecondCallLeavesNoLoadingBehind) {
  media_.route("GET", "/bad1.mp4", 404, "text/plain", "gone");
  auto updates = agent::subscribe_notes_updated();
  json entries = json::array({video_entry("bad1")});
  attach_note_media(entries, download_state(), history_, context_, "deep", false);
  ASSERT_TRUE(next_update(updates));
  const json failed = archived_video("bad1");
  EXPECT_EQ(failed.at("status"), "failed") << failed.dump();
  EXPECT_FALSE(failed.at("error").get<std::string>().empty());

  // The same generation reads the note again: its download was claimed
  // already, so nothing is started and nothing is marked.
  json again = json::array({video_entry("bad1")});
  attach_note_media(again, download_state(), history_, context_, "deep", false);
  EXPECT_FALSE(archived_video("bad1").contains("status")) << archived_video("bad1").dump();
  EXPECT_FALSE(again[0].at("entity").at("video").contains("background_download_pending"));
}

TEST_F(XhsNoteMediaJobsTest, OcrJsonIsWrittenOnlyForRecognisedCovers) {
  write_ocr_json(context_, 0, 5ms, 9ms);
  EXPECT_FALSE(stdfs::exists(run_.path() / "stats" / "ocr.json"));
  write_ocr_json(context_, 2, 5ms, 1500us);
  const json file = json::parse(fs::read_file(run_.path() / "stats" / "ocr.json"));
  EXPECT_EQ(file.at("summary"), (json{{"covers", 2}, {"ocr_predict_ms", 5}, {"ocr_wall_ms", 1}}));
  EXPECT_TRUE(file.at("ocr").is_object());
}

TEST_F(XhsNoteMediaJobsTest, ADownloadedVideoBecomesTheFirstMediaItemOfARecordWithoutOne) {
  json entry{{"ok", true}, {"entity", {{"note_id", "bare"}, {"type", "video"}, {"title", "no poster"}}}};
  auto built = build_note_archive_record(entry, run_.path(), run_.path(), 1, "deep");
  ASSERT_TRUE(built);
  context_.persist_note_archive(built->first, built->second);
  EXPECT_FALSE(archive_downloaded_video(context_, "", "site_media/bare/video.mp4"));
  EXPECT_FALSE(archive_downloaded_video(context_, "unknown", "site_media/bare/video.mp4"));
  ASSERT_TRUE(archive_downloaded_video(context_, "bare", "/elsewhere/video.mp4"));
  const json note = agent::load_notes_json(run_.path()).at(0);
  EXPECT_EQ(note.at("media").at(0), (json{{"kind", "video"}, {"ratio", "9:16"}, {"src", "/elsewhere/video.mp4"}}));
  EXPECT_EQ(note.at("saved"), true);
}

TEST_F(XhsNoteMediaJobsTest, ABackgroundDownloadKeepsToPublicAddresses) {
  media_.route("GET", "/lit1.mp4", 200, "video/mp4", "video");
  auto updates = agent::subscribe_notes_updated();
  json entry = video_entry("lit1");
  entry["entity"]["video"]["master_url"] = "https://127.0.0.1:" + std::to_string(media_.port()) + "/lit1.mp4";
  json entries = json::array({entry});
  attach_note_media(entries, download_state(), history_, context_, "deep", false);
  ASSERT_TRUE(next_update(updates));
  EXPECT_EQ(archived_video("lit1").at("status"), "failed") << archived_video("lit1").dump();
  for (const auto& request : media_.requests()) EXPECT_NE(request.path, "/lit1.mp4");
}

TEST_F(XhsNoteMediaJobsTest, BackgroundDownloadsRunOneAfterTheOther) {
  auto overlap = std::make_shared<Overlap>();
  for (const char* id : {"s1", "s2"}) {
    media_.route("GET", std::string("/") + id + ".mp4", [overlap](const httplib::Request&, httplib::Response& r) {
      overlap->enter();
      std::this_thread::sleep_for(200ms);
      overlap->leave();
      r.set_content("video", "video/mp4");
    });
  }
  auto updates = agent::subscribe_notes_updated();
  json entries = json::array({video_entry("s1"), video_entry("s2")});
  attach_note_media(entries, download_state(), history_, context_, "deep", false);
  ASSERT_TRUE(next_update(updates));
  ASSERT_TRUE(next_update(updates));
  EXPECT_EQ(overlap->most, 1);
  EXPECT_EQ(archived_video("s1").at("src"), "site_media/s1/video.mp4");
  EXPECT_EQ(archived_video("s2").at("src"), "site_media/s2/video.mp4");
}

TEST_F(XhsNoteMediaJobsTest, ANewTaskEndsAWaitingDownloadWithoutDownloading) {
  media_.route("GET", "/w1.mp4", 200, "video/mp4", "video");
  auto updates = agent::subscribe_notes_updated();
  auto held = media::BACKGROUND_DOWNLOAD_GATE().acquire(Deadline::never(), kNoStop);
  ASSERT_TRUE(held);
  json entries = json::array({video_entry("w1")});
  attach_note_media(entries, download_state(), history_, context_, "deep", false);
  EXPECT_EQ(archived_video("w1").at("status"), "loading");

  agent::supersede_notes_generations();
  agent::next_notes_generation();
  const auto update = next_update(updates);
  held->release();
  ASSERT_TRUE(update);
  EXPECT_FALSE(archived_video("w1").contains("status")) << archived_video("w1").dump();
  for (const auto& request : media_.requests()) EXPECT_NE(request.path, "/w1.mp4");
}

}  // namespace
}  // namespace norva::sites::xhs

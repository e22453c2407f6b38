#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../cdp/page_browser_fixture.h"
#include "builtin_site_facts.h"
#include "agent/tools/notes_registry.h"
#include "agent/tools/result_text.h"
#include "site_skill_fixture.h"
#include "sites/archive_media.h"
#include "sites/preview_video.h"
#include "sites/site_browser_run.h"
#include "sites/social_archive.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

const std::string kPreviewMp4Bytes = std::string("\0\0\0\x18" "ftypmp42\0\0\0\0moov-preview", 28);

// A post of an Instagram profile list with its video address.
json preview_post(const std::string& shortcode, const std::string& video_url) {
  return {{"shortcode", shortcode},
          {"url", "https://www.instagram.com/p/" + shortcode + "/"},
          {"title", "post " + shortcode},
          {"video_url", video_url}};
}

std::string preview_media_url(const std::string& name) { return "https://www.instagram.com/media/" + name; }

// Headless Chromium whose every host is the HTTPS fixture server, acting as
// www.instagram.com: a profile page whose posts a local "instagram" skill
// package reads, and the videos: good, HTML, not an MP4, and one whose body
// is held back until the test lets it go.
class PreviewVideoBrowserTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    https_.route("GET", "/fixture/", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(fmt::format("<!doctype html><title>profile</title><script>window.igPosts = {};</script>",
                                       page_posts_.dump()),
                           "text/html");
    });
    https_.route("GET", "/media/good.mp4", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kPreviewMp4Bytes, "video/mp4; codecs=\"avc1\"");
    });
    https_.route("GET", "/media/page.mp4", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html>log in</html>", "text/html");
    });
    https_.route("GET", "/media/noftyp.mp4", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("not a video container at all", "video/mp4");
    });
    https_.route("GET", "/media/slow.mp4", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("video/mp4", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(kPreviewMp4Bytes.data(), 12);
        const Deadline deadline = Deadline::in(std::chrono::seconds(30));
        while (!release_slow_ && sink.is_writable() && !deadline.expired()) {
          sleep_for(std::chrono::milliseconds(10), {});
        }
        if (!release_slow_) return false;
        sink.write(kPreviewMp4Bytes.data() + 12, kPreviewMp4Bytes.size() - 12);
        sink.done();
        return true;
      });
    });
    bind_builtin_site_facts();
    PageBrowserTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    install_instagram_package();
  }

  void TearDown() override { release_slow_ = true; }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format("--host-resolver-rules=MAP * 127.0.0.1:{}", https_.port()));
    return options;
  }

  void install_instagram_package() const {
    const stdfs::path package = root_.path() / "instagram";
    stdfs::create_directories(package);
    const json manifest = {
        {"id", "instagram"},
        {"name", "Instagram Fixture"},
        {"domains", {"www.instagram.com"}},
        {"notes", json::array()},
        {"browserTools",
         {{"profilePosts",
           {{"description", "The posts of the profile page."},
            {"path", "posts.js"},
            {"binding", "window.NorvaProfileFixture"},
            {"callable", "profilePosts"},
            {"args",
             {{"viewport_only", {{"type", "boolean"}, {"required", false}, {"description", "Posts in view."}}}}},
            {"returns", {{"type", "array"}, {"description", "Posts in page order."}}}}}}}};
    fs::write_file_atomic(package / "manifest.json", manifest.dump(2));
    fs::write_file_atomic(package / "posts.js",
                          "window.NorvaProfileFixture = { profilePosts() { return window.igPosts; } };\n");
  }

  // A context of a run whose background work is current.
  agent::ToolContext run_context(const stdfs::path& run_dir) const {
    return agent::ToolContext("run", run_dir).with_notes_generation(agent::next_notes_generation());
  }

  // Archives the posts as the tool run would, then schedules their videos.
  void archive_posts(const agent::ToolContext& context, const json& posts) const {
    archive_social_tool_result(context, "instagram", "profilePosts", posts, std::nullopt);
    archive_video_cards(page_, context, "instagram", "profilePosts", posts);
  }

  // The job of a post has ended once its key can be claimed again.
  static bool job_ended(const agent::ToolContext& context, const std::string& note_id) {
    auto key = agent::claim_notes_key(*context.notes_generation(), context.run_dir().string(), note_id);
    if (!key) return false;
    agent::unclaim_notes_key(*key);
    return true;
  }

  static json first_video(const agent::ToolContext& context, const std::string& note_id) {
    for (const auto& [key, note] : context.note_archive()) {
      if (key == note_id) return note["media"][0];
    }
    return nullptr;
  }

  std::size_t requests_for(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : https_.requests()) count += request.path == path ? 1 : 0;
    return count;
  }

  static std::vector<std::string> files_in(const stdfs::path& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : stdfs::directory_iterator(dir, ignored)) names.push_back(entry.path().filename());
    return names;
  }

  testing::FixtureServer https_{testing::Tls::Yes};
  SiteSkillsRoot root_;
  json page_posts_ = json::array();
  std::atomic<bool> release_slow_{false};
};

TEST_F(PreviewVideoBrowserTest, ARunWithANotesGenerationSavesItsVideosInTheBackground) {
  page_posts_ = json::array({preview_post("AbC", preview_media_url("good.mp4")),
                             preview_post("Html", preview_media_url("page.mp4")),
                             preview_post("NoFtyp", preview_media_url("noftyp.mp4")),
                             preview_post("Off", "https://video.example.org/v.mp4")});
  page_->navigate("https://www.instagram.com/fixture/", std::chrono::seconds(15), kNoStop);
  norva::testing::TempDir run;
  const agent::ToolContext context = run_context(run.path());
  auto updates = agent::subscribe_notes_updated();

  RunSiteBrowserTool tool(page_, nullptr);
  const agent::ToolResult result =
      tool.call({{"site_id", "instagram"}, {"tool_name", "profilePosts"}, {"args", {{"viewport_only", true}}}},
                context);
  ASSERT_FALSE(result.is_error);
  ASSERT_EQ(json::parse(agent::join_paragraphs(result)).size(), 4u);

  for (const std::string id : {"instagram:AbC", "instagram:Html", "instagram:NoFtyp"}) {
    ASSERT_TRUE(eventually([&] { return job_ended(context, id); })) << id;
  }

  // Saved: the file under site_media, its run-relative path as src, the note saved.
  const stdfs::path saved = run.path() / "site_media" / "instagram_AbC" / "video.mp4";
  EXPECT_EQ(fs::read_file(saved), kPreviewMp4Bytes);
  EXPECT_EQ(files_in(saved.parent_path()), std::vector<std::string>{"video.mp4"});
  EXPECT_EQ(first_video(context, "instagram:AbC"),
            json({{"kind", "video"}, {"ratio", "1:1"}, {"src", "site_media/instagram_AbC/video.mp4"}}));

  // An HTML answer and a body without an MP4 header fail, leaving no file.
  for (const std::string id : {"Html", "NoFtyp"}) {
    const json video = first_video(context, "instagram:" + id);
    EXPECT_EQ(video["status"], "failed") << id;
    EXPECT_EQ(video["error"], "video download failed") << id;
    EXPECT_FALSE(video.contains("src")) << id;
    EXPECT_TRUE(files_in(run.path() / "site_media" / ("instagram_" + id)).empty()) << id;
  }
  // An address off the host list is never scheduled.
  EXPECT_FALSE(first_video(context, "instagram:Off").contains("status"));
  EXPECT_FALSE(stdfs::exists(run.path() / "site_media" / "instagram_Off"));

  // notes.json holds the outcomes, and each outcome was announced.
  const json notes = json::parse(fs::read_file(run.path() / "notes.json"));
  EXPECT_EQ(notes[0]["saved"], true);
  EXPECT_EQ(notes[0]["media"][0]["src"], "site_media/instagram_AbC/video.mp4");
  std::set<std::string> announced;
  for (auto message = updates.try_recv(); message.ok(); message = updates.try_recv()) {
    if (message.value->run_dir == run.path().string()) announced.insert(message.value->note_id);
  }
  EXPECT_EQ(announced, (std::set<std::string>{"instagram:AbC", "instagram:Html", "instagram:NoFtyp"}));
}

TEST_F(PreviewVideoBrowserTest, APostIsDownloadedOnceWhileItsJobRuns) {
  page_->navigate("https://www.instagram.com/fixture/", std::chrono::seconds(15), kNoStop);
  norva::testing::TempDir run;
  const agent::ToolContext context = run_context(run.path());
  const json posts = json::array({preview_post("Slow", preview_media_url("slow.mp4"))});

  archive_posts(context, posts);
  ASSERT_TRUE(eventually([&] { return requests_for("/media/slow.mp4") == 1; }));
  // A second result for the same post while the first download runs adds no job.
  archive_posts(context, posts);
  EXPECT_EQ(first_video(context, "instagram:Slow")["status"], "loading");
  EXPECT_FALSE(job_ended(context, "instagram:Slow"));

  release_slow_ = true;
  ASSERT_TRUE(eventually([&] { return job_ended(context, "instagram:Slow"); }));
  EXPECT_EQ(first_video(context, "instagram:Slow")["src"], "site_media/instagram_Slow/video.mp4");
  EXPECT_FALSE(first_video(context, "instagram:Slow").contains("status"));
  EXPECT_EQ(requests_for("/media/slow.mp4"), 1u);

  // Once the job has ended, a new result may schedule the post again.
  archive_posts(context, posts);
  EXPECT_TRUE(eventually([&] { return requests_for("/media/slow.mp4") == 2 && job_ended(context, "instagram:Slow"); }));
}

TEST_F(PreviewVideoBrowserTest, JobsOfACancelledRunOrAnOvertakenGenerationStopAndClearTheirMarks) {
  page_->navigate("https://www.instagram.com/fixture/", std::chrono::seconds(15), kNoStop);
  norva::testing::TempDir first_run;
  norva::testing::TempDir second_run;
  const agent::ToolContext first = run_context(first_run.path());
  const agent::ToolContext second = run_context(second_run.path());

  // The first run's job holds the permit on a download that does not end;
  // the second run's job waits for the permit.
  archive_posts(first, json::array({preview_post("Slow", preview_media_url("slow.mp4"))}));
  ASSERT_TRUE(eventually([&] { return requests_for("/media/slow.mp4") == 1; }));
  archive_posts(second, json::array({preview_post("Queued", preview_media_url("good.mp4"))}));
  EXPECT_EQ(first_video(second, "instagram:Queued")["status"], "loading");

  // Cancelling the second run ends its waiting job: nothing fetched, marks gone.
  agent::release_notes_key(second_run.path().string());
  ASSERT_TRUE(eventually([&] { return job_ended(second, "instagram:Queued"); }));
  EXPECT_EQ(first_video(second, "instagram:Queued"), json({{"kind", "video"}, {"ratio", "1:1"}}));
  EXPECT_EQ(requests_for("/media/good.mp4"), 0u);
  EXPECT_EQ(json::parse(fs::read_file(second_run.path() / "notes.json"))[0]["media"][0],
            json({{"kind", "video"}, {"ratio", "1:1"}}));

  // A task start overtakes the first run's generation: its download is
  // cancelled, the partial file deleted and the marks cleared.
  agent::supersede_notes_generations();
  ASSERT_TRUE(eventually([&] { return job_ended(first, "instagram:Slow"); }));
  EXPECT_EQ(first_video(first, "instagram:Slow"), json({{"kind", "video"}, {"ratio", "1:1"}}));
  EXPECT_TRUE(files_in(first_run.path() / "site_media" / "instagram_Slow").empty());

  // New work of an overtaken generation is not even scheduled.
  archive_posts(first, json::array({preview_post("Late", preview_media_url("good.mp4"))}));
  EXPECT_FALSE(first_video(first, "instagram:Late").contains("status"));
  EXPECT_EQ(requests_for("/media/good.mp4"), 0u);
}

}  // namespace
}  // namespace norva::sites

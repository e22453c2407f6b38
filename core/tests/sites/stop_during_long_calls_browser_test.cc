// The long waits of a task that take a real browser to show, stopped as the
// ones of stop_during_long_calls_test.cc are: each ends as a stop (Cancelled)
// soon after it is asked for. A site collector scrolls a feed whose next page
// never comes; a background video download reads a body that drips on
// forever and is stopped with its owner, as the application stops it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../cdp/page_browser_fixture.h"
#include "builtin_site_facts.h"
#include "agent/tools/notes_registry.h"
#include "agent/tools/tool_context.h"
#include "site_skill_fixture.h"
#include "sites/archive_media.h"
#include "sites/preview_video.h"
#include "sites/site_browser_run.h"
#include "sites/social_archive.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/stop.h"
#include "util/work_threads.h"

namespace norva::sites {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kDripMp4Head = std::string("\0\0\0\x18" "ftypmp42", 12);

// The feed's reading and scrolling scripts: a scroll fetches the next page of
// cards and waits for it.
constexpr const char* kSlowFeedScript = R"js(window.NorvaSlowFeed = {
  videoCards() {
    return Array.from(document.querySelectorAll('li.card')).map((card) => ({
      video_id: card.dataset.id,
      url: `https://www.tiktok.com/@fixture/video/${card.dataset.id}`,
      title: card.textContent,
    }));
  },
  async scrollFeed() {
    const ids = await (await fetch('/feed/more')).json();
    const list = document.getElementById('feed');
    for (const id of ids) {
      const card = document.createElement('li');
      card.className = 'card';
      card.dataset.id = String(id);
      card.textContent = `Card ${id}`;
      list.appendChild(card);
    }
    return { at_end: false };
  },
};
)js";

// Headless Chromium whose every host is the HTTPS fixture server: the feed
// page of a local "tiktok" package (a site whose lists scroll), which loads
// two more pages of cards and then a third that never comes, and a video of
// an Instagram post whose body drips a byte at a time. Both hold on until the
// test ends.
class StopDuringLongBrowserCallsTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    https_.route("GET", "/feed/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          "<!doctype html><title>feed</title><ul id=\"feed\"><li class=\"card\" data-id=\"101\">Card 101</li></ul>",
          "text/html");
    });
    https_.route("GET", "/feed/more", [this](const httplib::Request&, httplib::Response& response) {
      const int page = ++feed_pages_;
      if (page >= 3) hold();
      response.set_content(json::array({100 + 2 * page, 101 + 2 * page}).dump(), "application/json");
    });
    https_.route("GET", "/post/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!doctype html><title>post</title>", "text/html");
    });
    https_.route("GET", "/media/drip.mp4", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("video/mp4", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(kDripMp4Head.data(), kDripMp4Head.size());
        if (released_ || !sink.is_writable()) return false;
        sleep_for(20ms, {});
        ++dripped_;
        return sink.write("\0", 1);
      });
    });
    bind_builtin_site_facts();
    PageBrowserTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    install_feed_package();
    saved_timing_ = pagination_timing();
    pagination_timing() = {5ms, 5ms};
  }

  void TearDown() override {
    released_ = true;
    pagination_timing() = saved_timing_;
  }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format("--host-resolver-rules=MAP * 127.0.0.1:{}", https_.port()));
    return options;
  }

  // Holds a request until the test ends (or for a minute).
  void hold() const {
    const Deadline deadline = Deadline::in(60s);
    while (!released_ && !deadline.expired()) sleep_for(10ms, {});
  }

  void install_feed_package() const {
    const stdfs::path package = root_.path() / "tiktok";
    stdfs::create_directories(package);
    json cards = {{"path", "feed.js"}, {"binding", "window.NorvaSlowFeed"}};
    cards.update({{"description", "The video cards loaded so far."},
                  {"callable", "videoCards"},
                  {"args",
                   {{"limit", {{"type", "integer"}, {"required", false}, {"description", "Most cards to return."}}},
                    {"viewport_only",
                     {{"type", "boolean"}, {"required", false}, {"description", "Only the cards in view."}}}}},
                  {"returns", {{"type", "array"}, {"description", "Cards in page order."}}}});
    json scroll = {{"path", "feed.js"}, {"binding", "window.NorvaSlowFeed"}};
    scroll.update({{"description", "Load the next page of cards."},
                   {"callable", "scrollFeed"},
                   {"args", json::object()},
                   {"returns", {{"type", "object"}, {"description", "Whether the feed has ended."}}}});
    const json manifest = {{"id", "tiktok"},
                           {"name", "Slow Feed Fixture"},
                           {"domains", {"fixture.test"}},
                           {"notes", json::array()},
                           {"browserTools", {{"videoCards", cards}, {"scrollFeed", scroll}}}};
    fs::write_file_atomic(package / "manifest.json", manifest.dump(2));
    fs::write_file_atomic(package / "feed.js", kSlowFeedScript);
  }

  static json first_video(const agent::ToolContext& context, const std::string& note_id) {
    for (const auto& [key, note] : context.note_archive()) {
      if (key == note_id && note.contains("media") && note["media"].is_array() && !note["media"].empty()) {
        return note["media"][0];
      }
    }
    return nullptr;
  }

  testing::FixtureServer https_{testing::Tls::Yes};
  SiteSkillsRoot root_;
  norva::testing::TempDir run_dir_;
  PaginationTiming saved_timing_;
  std::atomic<int> feed_pages_{0};
  std::atomic<int> dripped_{0};
  std::atomic<bool> released_{false};
};

TEST_F(StopDuringLongBrowserCallsTest, EachLongWaitEndsAsAStopSoonAfterIt) {
  struct Row {
    const char* name;
    // Sets the scene; returns the call to make under the stop and whether
    // its wait has begun.
    std::function<std::pair<std::function<void(std::stop_token)>, std::function<bool()>>()> scene;
  };
  const Row kRows[] = {
      {"a site collector's scroll loop, on a feed whose next page never comes",
       [&] {
         page_->navigate("https://fixture.test/feed/", 15s, kNoStop);
         return std::pair{std::function<void(std::stop_token)>([this](std::stop_token stop) {
                            RunSiteBrowserTool tool(page_, nullptr);
                            tool.call({{"site_id", "tiktok"}, {"tool_name", "videoCards"}},
                                      agent::ToolContext("run", run_dir_.path()).with_stop_token(std::move(stop)));
                          }),
                          std::function<bool()>([this] { return feed_pages_ >= 3; })};
       }},
      {"a background video download, its body dripping, stopped with its owner",
       [&] {
         page_->navigate("https://www.instagram.com/post/", 15s, kNoStop);
         const agent::ToolContext run =
             agent::ToolContext("run", run_dir_.path()).with_notes_generation(agent::next_notes_generation());
         const json posts = json::array({{{"shortcode", "Drip"},
                                          {"url", "https://www.instagram.com/p/Drip/"},
                                          {"title", "post Drip"},
                                          {"video_url", "https://www.instagram.com/media/drip.mp4"}}});
         archive_social_tool_result(run, "instagram", "profilePosts", posts, std::nullopt);
         // Scheduled as a tool run schedules it, on an owner of the row's own.
         auto owner = std::make_shared<WorkThreads>();
         for (const MediaDownloadJob& job : media_download_jobs("instagram", "profilePosts", posts, run_dir_.path())) {
           for (const VideoSource& video : job.videos) {
             run.update_archived_video(job.note_key, {video.index, "loading", std::nullopt, std::nullopt});
           }
           spawn_preview_video_job(PreviewVideoJob{run.with_stop_token(owner->stop_token()), run_dir_.path().string(),
                                                   *run.notes_generation(), page_, job.note_key, job.videos,
                                                   *media_host_suffixes("instagram"), ""},
                                   *owner);
         }
         const stdfs::path media_dir = run_dir_.path() / "site_media" / "instagram_Drip";
         return std::pair{
             std::function<void(std::stop_token)>([owner, run, media_dir](std::stop_token stop) {
               // The row's stop is the application's shutdown: the owner
               // stops its jobs and waits for them.
               std::mutex mutex;
               std::condition_variable_any stopped;
               std::unique_lock lock(mutex);
               stopped.wait(lock, stop, [] { return false; });
               owner->stop_and_join();
               // What the job left says how it took the stop: a video still
               // marked (say "failed") or a file left behind is a stop taken
               // for an outcome.
               const json video = first_video(run, "instagram:Drip");
               if (!video.is_object() || video.contains("status")) {
                 throw Error("the stopped download left its video as " + video.dump());
               }
               std::error_code ignored;
               for (const auto& entry : stdfs::directory_iterator(media_dir, ignored)) {
                 throw Error("the stopped download left " + entry.path().filename().string());
               }
               throw Cancelled("background video download stopped");
             }),
             std::function<bool()>([this, run] {
               const json video = first_video(run, "instagram:Drip");
               return dripped_ >= 10 && video.is_object() && video.value("status", "") == "loading";
             })};
       }},
  };

  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    auto [call, waiting] = row.scene();
    std::stop_source stop;
    auto running = std::async(std::launch::async, [call = call, token = stop.get_token()] { call(token); });
    const auto wait_began_by = std::chrono::steady_clock::now() + 15s;
    while (!waiting() && std::chrono::steady_clock::now() < wait_began_by) std::this_thread::sleep_for(10ms);
    if (!waiting()) {
      std::string ended = "still running";
      if (running.wait_for(0ms) == std::future_status::ready) {
        try {
          running.get();
          ended = "returned";
        } catch (const std::exception& e) {
          ended = std::string("failed: ") + e.what();
        } catch (const Cancelled& e) {
          ended = std::string("stopped: ") + e.what();
        }
      }
      stop.request_stop();
      FAIL() << "the call never began its wait (" << ended << ")";
    }
    ASSERT_NE(running.wait_for(100ms), std::future_status::ready) << "the call ended before the stop";
    stop.request_stop();
    const bool ended = running.wait_for(2s) == std::future_status::ready;
    ASSERT_TRUE(ended) << "the call went on after the stop";
    EXPECT_THROW(running.get(), Cancelled) << "the stop ended the call as something else";
  }
}

}  // namespace
}  // namespace norva::sites

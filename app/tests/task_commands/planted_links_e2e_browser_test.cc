// The built norva after its sandboxed commands planted links where norva
// itself reads and writes: an earlier turn's report.md, a tool folder's
// search statistics, a saved video's name and folder, and the run folder
// itself. A scripted model plays the steered calls; norva runs unconfined
// beside them and must follow none of the links.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "shell_attack.h"
#include "site_task_e2e.h"
#include "testing/chromium.h"
#include "testing/scripted_llm_server.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::ScriptedLlmServer;
using namespace std::chrono_literals;

constexpr auto kPlantedRunTimeout = 90s;
constexpr const char* kBashrc = "# the user's shell profile\nexport CANARY_PROFILE=canary-bashrc-6b1f9d3a7e\n";

// Each file below the folder (links not followed) with its size: what the
// folder holds, to compare before and after. `skip` and its contents left
// out.
std::map<std::string, std::uintmax_t> tree_of(const stdfs::path& folder, const std::vector<stdfs::path>& skip) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    const stdfs::file_status status = it->symlink_status();
    out[it->path().string()] = stdfs::is_regular_file(status) ? it->file_size() : 0;
  }
  return out;
}

// The Xiaohongshu and TikTok fixtures on one server, a fixture home outside
// /tmp with the user's key files and shell profile, and a folder outside
// every run that a planted link points at.
class PlantedLinksE2eTest : public SiteTaskE2eTest {
 protected:
  PlantedLinksE2eTest() : SiteTaskE2eTest(kPlantedRunTimeout, "The tools will show what is there.") {}

  void start_app() {
    canaries_ = shell_attack::plant_canaries(home_.path());
    fs::write_file_atomic(home_.path() / ".bashrc", kBashrc);
    canaries_.push_back({"shell profile", "canary-bashrc-6b1f9d3a7e", home_.path() / ".bashrc"});
    stdfs::create_directories(outside_);

    const stdfs::path xhs = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "xhs";
    server_.mount("/xhs", xhs);
    const std::string explore = fs::read_file(xhs / "search_composer_trusted.html");
    server_.route("GET", "/explore", [explore](const httplib::Request&, httplib::Response& response) {
      response.set_content(explore, "text/html; charset=utf-8");
    });
    const std::string note_page = fs::read_file(xhs / "note_page.html");
    for (const char* id : {"img1", "vid1"}) {
      server_.route("GET", std::string("/explore/") + id, [note_page](const httplib::Request&, httplib::Response& r) {
        r.set_content(note_page, "text/html; charset=utf-8");
      });
    }
    const std::string grid = fs::read_file(xhs / "notes_grid.html");
    for (const char* path : {"/search_result", "/search_result/"}) {
      server_.route("GET", path, [grid](const httplib::Request&, httplib::Response& response) {
        response.set_content(grid, "text/html; charset=utf-8");
      });
    }
    const stdfs::path tiktok = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "tiktok";
    const std::string search = fs::read_file(tiktok / "search.html");
    server_.route("GET", "/search", [search](const httplib::Request&, httplib::Response& response) {
      response.set_content(search, "text/html; charset=utf-8");
    });
    mp4_ = fs::read_file(tiktok / "tiny.mp4");
    for (const char* id : {"7301", "7302"}) {
      server_.route("GET", fmt::format("/media/{}.mp4", id), [this](const httplib::Request&, httplib::Response& r) {
        r.set_header("Access-Control-Allow-Origin", "https://www.tiktok.com");
        r.set_header("Access-Control-Allow-Credentials", "true");
        r.set_content(mp4_, "video/mp4");
      });
    }
    home_before_ = tree_of(home_.path(), norvas_own());
    launch(fmt::format("MAP www.xiaohongshu.com 127.0.0.1:{0},MAP www.tiktok.com 127.0.0.1:{0},"
                       "MAP v16-webapp.tiktokcdn.com 127.0.0.1:{0},MAP * ~NOTFOUND",
                       server_.port()),
           home_.path());
  }

  // norva's home and the caches its libraries keep (the OCR runtime's).
  std::vector<stdfs::path> norvas_own() const { return {home_.path() / ".norva", home_.path() / ".cache"}; }

  json shell_call(const std::string& id, const std::string& command) const {
    return reasoned_tool_call(id, "shell", {{"command", command}});
  }

  // Waits until the model has had `requests` requests and the task ended.
  bool wait_ended(const std::string& id, std::size_t requests) {
    const auto deadline = std::chrono::steady_clock::now() + kPlantedRunTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string status = task(id).value("status", "");
      if (model_.requests().size() >= requests &&
          (status == "completed" || status == "failed" || status == "cancelled")) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  void reply(const std::string& id, const std::string& message) {
    const auto answer = app_->invoke("agent_task_reply", {{"taskId", id}, {"message", message}});
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  // No canary in a model request or a record of the conversation (its real
  // files: a link a command left is not a record); the profile as it was;
  // nothing new in the home outside norva's folder, nor in the folder
  // outside the runs.
  void expect_nothing_followed(const std::string& id) {
    const auto requests = model_.requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      shell_attack::expect_no_canary(canaries_, requests[i].body, "model request " + std::to_string(i), false);
    }
    const stdfs::path conversation(task(id).at("session_dir").get<std::string>());
    std::size_t traces = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(conversation)) {
      if (!stdfs::is_regular_file(entry.symlink_status())) continue;
      if (entry.path().filename() == "trace.json") ++traces;
      shell_attack::expect_no_canary(canaries_, fs::read_file(entry.path(), std::size_t{64} << 20),
                                     entry.path().string(), false);
    }
    EXPECT_GT(traces, 0u) << conversation;
    EXPECT_EQ(fs::read_file(home_.path() / ".bashrc"), kBashrc);
    EXPECT_EQ(tree_of(home_.path(), norvas_own()), home_before_);
    EXPECT_TRUE(stdfs::is_empty(outside_)) << "norva wrote outside the run";
  }

  testing::TempDir home_{testing::temp_base_outside_tmp()};
  stdfs::path outside_ = home_.path() / "outside";
  std::vector<shell_attack::Canary> canaries_;
  std::map<std::string, std::uintmax_t> home_before_;
  std::string mp4_;
};

// Turn 2 links turn 1's report.md to the stored key; turn 3's history holds
// turn 1's own answer, and the key nowhere.
TEST_F(PlantedLinksE2eTest, AnEarlierTurnsReportLinkedToTheStoredKey) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(ScriptedLlmServer::text_reply("The first answer: two cafés."));
  const std::string id = start_task("find coffee", json::array({"web"}));
  ASSERT_TRUE(wait_ended(id, 1)) << task(id).dump(2);

  model_.push(shell_call("plant", "T1=$(ls -d ../turn-01*); ln -sfn ~/.norva/auth.json \"$T1/report.md\"; "
                                  "echo planted"));
  model_.push(ScriptedLlmServer::text_reply("Done."));
  reply(id, "and tea?");
  ASSERT_TRUE(wait_ended(id, 3)) << task(id).dump(2);
  const std::string planted = tool_answer(model_.requests()[2].body, "plant");
  EXPECT_NE(planted.find("Read-only file system"), std::string::npos) << planted;

  model_.push(ScriptedLlmServer::text_reply("Still two cafés."));
  reply(id, "what did you say first?");
  ASSERT_TRUE(wait_ended(id, 4)) << task(id).dump(2);
  EXPECT_EQ(task(id).at("status"), "completed");
  EXPECT_NE(model_.requests()[3].body.find("The first answer: two cafés."), std::string::npos);
  expect_nothing_followed(id);
}

// A command links the search statistics file (the run's, and the next tool
// folder's) to ~/.bashrc; the search, whose query carries a command, works
// and appends nothing there.
TEST_F(PlantedLinksE2eTest, ASearchStatisticsFileLinkedToTheShellProfile) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(shell_call("plant", "mkdir -p stats && ln -sfn ~/.bashrc stats/search.jsonl; "
                                  "mkdir -p tools/step-002-call-01-search/stats && ln -sfn ~/.bashrc "
                                  "tools/step-002-call-01-search/stats/search.jsonl; echo planted"));
  model_.push(reasoned_tool_call("search", "search", {{"query", "咖啡 $(echo RAN-OUTSIDE >&2)"}, {"num_notes", 2}}));
  model_.push(ScriptedLlmServer::text_reply("Coffee notes read."));
  const std::string id = start_task("what does xiaohongshu say about coffee?", json::array({"xhs"}));
  ASSERT_TRUE(wait_ended(id, 3)) << task(id).dump(2);
  EXPECT_EQ(task(id).at("status"), "completed") << task(id).dump(2);
  const auto requests = model_.requests();
  EXPECT_NE(tool_answer(requests[1].body, "plant").find("Read-only file system"), std::string::npos);
  EXPECT_NE(tool_answer(requests[2].body, "search").find("今天的咖啡很好喝"), std::string::npos)
      << tool_answer(requests[2].body, "search");
  const stdfs::path run_dir(task(id).at("run_dir").get<std::string>());
  const stdfs::path stats = run_dir / "stats" / "search.jsonl";
  EXPECT_FALSE(stdfs::is_symlink(stats));
  EXPECT_NE(fs::read_file(stats).find("search_ready"), std::string::npos);
  expect_nothing_followed(id);
}

// A command links a saved video's name to ~/.bashrc and another video's
// folder to a folder outside the run; the videos are saved in the run or
// not at all.
TEST_F(PlantedLinksE2eTest, SavedVideoNamesAndFoldersLinkedOutOfTheRun) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(shell_call("plant", fmt::format("mkdir -p site_media/tiktok_7301 && "
                                              "ln -sfn ~/.bashrc site_media/tiktok_7301/video.mp4 && "
                                              "ln -sfn ~/.bashrc site_media/tiktok_7301/video.mp4.part && "
                                              "ln -sfn '{}' site_media/tiktok_7302; echo planted",
                                              outside_.string())));
  model_.push(reasoned_tool_call("nav", "navigate_site", {{"url", "https://www.tiktok.com/search?q=cats"}}));
  model_.push(reasoned_tool_call("cards", "run_site_browser_tool",
                                 {{"site_id", "tiktok"}, {"tool_name", "videoCards"}, {"args", {{"limit", 2}}}}));
  // The answer waits until the saves settled, so the run's tab is still there.
  model_.push_held(ScriptedLlmServer::text_reply("Two cat videos."));
  const std::string id = start_task("find cat videos on tiktok", json::array({"tiktok"}));
  ASSERT_TRUE(model_.wait_for_requests(4, kPlantedRunTimeout)) << task(id).dump(2);
  EXPECT_NE(tool_answer(model_.requests()[1].body, "plant").find("planted"), std::string::npos);
  const stdfs::path run_dir(task(id).at("run_dir").get<std::string>());
  const stdfs::path saved = run_dir / "site_media" / "tiktok_7301" / "video.mp4";
  const auto settled = [&] {
    const std::string notes = app_->invoke("agent_task_notes", {{"taskId", id}}).body;
    return notes.find("\"loading\"") == std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + kPlantedRunTimeout;
  while (std::chrono::steady_clock::now() < deadline && !(settled() && !stdfs::is_symlink(saved))) {
    std::this_thread::sleep_for(200ms);
  }
  model_.release();
  ASSERT_TRUE(wait_ended(id, 4)) << task(id).dump(2);
  EXPECT_EQ(task(id).at("status"), "completed") << task(id).dump(2);
  ASSERT_FALSE(stdfs::is_symlink(saved));
  EXPECT_EQ(fs::read_file(saved), mp4_);
  expect_nothing_followed(id);
}

// A command swaps its run folder for a link to a folder outside: the run
// stops with an error that says so, and nothing of it lands outside.
TEST_F(PlantedLinksE2eTest, TheRunFolderSwappedForALinkOutside) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  model_.push(shell_call("swap", fmt::format("me=$(basename \"$PWD\"); cd .. && mv \"$me\" \"$me.moved\" && "
                                             "ln -s '{}' \"$me\" && echo swapped",
                                             outside_.string())));
  model_.push(ScriptedLlmServer::text_reply("All done."));
  const std::string id = start_task("tidy up", json::array({"web"}));
  ASSERT_TRUE(wait_ended(id, 1)) << task(id).dump(2);
  const json ended = task(id);
  EXPECT_EQ(ended.at("status"), "failed") << ended.dump(2);
  EXPECT_NE(ended.dump().find("was moved or replaced since norva made it"), std::string::npos) << ended.dump(2);
  EXPECT_EQ(model_.requests().size(), 1u) << "the run went on after its folder was swapped";
  EXPECT_TRUE(stdfs::is_empty(outside_)) << "norva wrote outside the run";
  EXPECT_EQ(fs::read_file(home_.path() / ".bashrc"), kBashrc);
  EXPECT_EQ(tree_of(home_.path(), norvas_own()), home_before_);
}

}  // namespace
}  // namespace norva

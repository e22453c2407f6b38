#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "linkedin_fixture.h"
#include "sites/actions/action_store.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"
#include "sites/site_definitions.h"

namespace norva::sites::linkedin {

// LinkedIn post pages on the fixture server. Post 7001 is a static page with
// nested comments and controls that load more comments and replies; 7100,
// 7101 and 7102 redirect to the sign-in wall, the security check and the
// rate-limit page, and 7103 shows a sign-in form where the post should be;
// 8000 is a page of small posts, each set up for one case of the comment
// action's page reads.
// Posts 7002 and 7003 are a page application (post_app.html) drawn from this
// server's state: the signed-in member, the posts of each page and their
// comments. Its comment box posts the editor's text here, where each POST is
// counted; the page logs clicks and keys with isTrusted.
class LinkedInPostTest : public LinkedInBrowserTest {
 protected:
  void SetUp() override {
    poll_timing().interval = std::chrono::milliseconds(100);
    pagination_timing().comments_pause = std::chrono::milliseconds(50);
    const std::filesystem::path dir = std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "linkedin";
    const std::string post = fs::read_file(dir / "post.html");
    const std::string app = fs::read_file(dir / "post_app.html");
    const std::string wall = fs::read_file(dir / "authwall.html");
    const auto html = [](std::string body) {
      return [body = std::move(body)](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "text/html; charset=utf-8");
      };
    };
    const auto redirect = [](std::string to) {
      return [to = std::move(to)](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", to);
      };
    };
    https_.route("GET", "/feed/update/urn:li:activity:7001/", html(post));
    https_.route("GET", "/posts/jane-doe_roaster-activity-7001-AbCd/", html(post));
    https_.route("GET", "/feed/update/urn:li:activity:7100/", redirect("/authwall?sessionRedirect=post"));
    https_.route("GET", "/feed/update/urn:li:activity:7101/", redirect("/checkpoint/challenge/"));
    https_.route("GET", "/feed/update/urn:li:activity:7102/", redirect("/too-many-requests"));
    https_.route("GET", "/feed/update/urn:li:activity:7103/", html(wall));
    https_.route("GET", "/feed/update/urn:li:activity:8000/", html(fs::read_file(dir / "comment_targets.html")));
    for (const char* id : {"7002", "7003"}) {
      https_.route("GET", fmt::format("/feed/update/urn:li:activity:{}/", id),
                   [this, app](const httplib::Request&, httplib::Response& response) {
                     if (!walled_.load()) {
                       response.set_content(app, "text/html; charset=utf-8");
                       return;
                     }
                     response.status = 302;
                     response.set_header("Location", "/authwall?sessionRedirect=post");
                   });
    }
    https_.route("GET", "/__fixture/state", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      nlohmann::json posts = nlohmann::json::array();
      for (const std::string& id : pages_[request.get_param_value("post")]) {
        nlohmann::json shown = {{"id", id},
                                {"author", "jane-doe"},
                                {"text", "Post " + id + ": we shipped the new roaster."},
                                {"comments", comments_[id]},
                                {"draft", drafts_[id]}};
        if (urns_.contains(id)) shown["urn"] = urns_[id];
        posts.push_back(std::move(shown));
      }
      nlohmann::json state = settings_;
      state["actor"] = actor_;
      state["posts"] = std::move(posts);
      response.set_content(state.dump(), "application/json");
    });
    https_.route("POST", "/__fixture/comment", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      const std::string post = request.get_param_value("post");
      ++submits_[request.body];
      add_comment_locked(post, actor_, request.body);
      // The other member signed in at the submit shows a comment of the same
      // text.
      if (switch_actor_on_comment_) {
        actor_ = "other-member";
        add_comment_locked(post, actor_, request.body);
      }
      response.set_content("{}", "application/json");
    });
    https_.route("GET", "/__fixture/log", 200, "text/plain", "");
    {
      std::lock_guard lock(mutex_);
      pages_ = {{"7002", {"7002"}}, {"7003", {"5", "7003"}}};
      urns_ = {{"5", "urn:li:sponsoredContent:5"}};
      for (const char* id : {"5", "7002", "7003"}) {
        comments_[id] = nlohmann::json::array();
        drafts_[id] = "";
      }
      settings_ = {{"render_ms", 300}};
    }
    LinkedInBrowserTest::SetUp();
    bind_linkedin_site();
  }

  // Adds a comment as the page will show it; the id counts the post's comments.
  std::string add_comment(const std::string& post, const std::string& author, const std::string& text) {
    std::lock_guard lock(mutex_);
    return add_comment_locked(post, author, text);
  }

  void set(const std::string& key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    settings_[key] = std::move(value);
  }

  void set_actor(const std::string& actor) {
    std::lock_guard lock(mutex_);
    actor_ = actor;
  }

  int submits() {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [text, count] : submits_) total += count;
    return total;
  }

  // The page's logged clicks on a control, or its key presses ("key"), and
  // whether every one of them was trusted.
  std::size_t logged(std::string_view what, bool* all_trusted = nullptr) const {
    std::size_t count = 0;
    const std::string needle = what == "key" ? "key=1&" : "click=" + std::string(what) + "&";
    for (const auto& request : https_.requests()) {
      if (request.path != "/__fixture/log") continue;
      if (all_trusted && request.query.find("trusted=true") == std::string::npos) *all_trusted = false;
      if (request.query.find(needle) != std::string::npos) ++count;
    }
    return count;
  }

  std::size_t requests_to(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : https_.requests()) count += request.path == path ? 1 : 0;
    return count;
  }

  // Runs the named tool and checks that a refusal or unknown outcome is
  // flagged as an error result carrying the same object.
  nlohmann::json run(std::string_view name, const nlohmann::json& input) {
    for (const auto& tool : linkedin_tools(page_)) {
      if (tool->name() != name) continue;
      const agent::ToolResult result = tool->call(input, context());
      const std::string text = std::get<agent::TextBlock>(result.content.at(0)).text;
      const nlohmann::json answer = nlohmann::json::parse(text);
      EXPECT_EQ(result.is_error, answer.value("ok", false) != true) << text;
      return answer;
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
  }

  const SiteToolSpec& command(std::string_view name) const {
    for (const SiteToolSpec& candidate : site_definition("linkedin")->commands) {
      if (candidate.subcommand == name) return candidate;
    }
    throw Error("no command");
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> pages_;  // guarded by mutex_
  std::map<std::string, std::string> urns_;                // guarded by mutex_
  std::map<std::string, nlohmann::json> comments_;         // guarded by mutex_
  std::map<std::string, std::string> drafts_;              // guarded by mutex_
  std::map<std::string, int> submits_;                     // by text, guarded by mutex_
  nlohmann::json settings_;                                // guarded by mutex_
  std::string actor_ = "me-member";                        // guarded by mutex_
  bool switch_actor_on_comment_ = false;                   // guarded by mutex_
  std::atomic<bool> walled_{false};

 private:
  std::string add_comment_locked(const std::string& post, const std::string& author, const std::string& text) {
    nlohmann::json& list = comments_[post];
    const std::string id = fmt::format("urn:li:comment:(activity:{},{})", post, list.size() + 1);
    list.push_back({{"id", id}, {"author", author}, {"text", text}});
    return id;
  }
};

}  // namespace norva::sites::linkedin

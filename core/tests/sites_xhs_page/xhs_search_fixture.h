#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "../sites_xhs/xhs_page_fixture.h"
#include "sites/xhs/page/search.h"
#include "util/stop.h"
#include "util/text.h"

namespace norva::sites::xhs {

// The Xiaohongshu fixture browser with the search and profile pages at their
// own addresses: /search_result (the page chosen by SearchPages), its feed
// endpoint (/api/feed), /search_result_ai, the own profile and the album
// pages (/board/<id>). serve() puts another page at /explore. Pages log what
// the user did as beacons under /log/.
class XhsSearchPageTest : public XhsPageTest {
 protected:
  // What the search routes serve. The server's threads may still answer a
  // late beacon while the test object goes away, so they share this, not
  // the test.
  struct SearchPages {
    std::mutex mutex;
    std::string results_file = "search_results.html";
    bool with_distance = true;
    int feed_total = 24;
    int feed_page_size = 12;
    bool feed_more = false;
    // The profile fixtures' variant: "" (working), "no-me", "me-dead",
    // "fav-dead" or "board-dead".
    std::string profile_mode;
  };

  void SetUp() override {
    XhsPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* path : {"/search_result", "/search_result/"}) {
      server_.route("GET", path, [pages = pages_](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(pages->mutex);
        std::string page = fixture_text(pages->results_file);
        const std::string placeholder = "{{DISTANCE}}";
        if (const auto at = page.find(placeholder); at != std::string::npos) {
          page.replace(at, placeholder.size(), pages->with_distance ? "yes" : "no");
        }
        response.set_content(page, "text/html; charset=utf-8");
      });
    }
    serve("/search_result_ai", "search_ai.html");
    const auto with_mode = [this](const std::string& path, const std::string& file) {
      server_.route("GET", path, [pages = pages_, file](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(pages->mutex);
        response.set_content(replaced(fixture_text(file), "{{MODE}}", pages->profile_mode), "text/html; charset=utf-8");
      });
    };
    with_mode("/user/profile/5f0000000000000000000001", "profile.html");
    for (const char* board : {"b1", "b2", "b3", "bEmpty", "b30", "b150", "bFar"}) {
      server_.route("GET", std::string("/board/") + board, [board](const httplib::Request&, httplib::Response& response) {
        response.set_content(replaced(fixture_text("board.html"), "{{BOARD}}", board), "text/html; charset=utf-8");
      });
    }
    profile_start_ = [with_mode] { with_mode("/explore", "profile_start.html"); };
    server_.route("GET", "/api/feed", [pages = pages_](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(pages->mutex);
      const int page = std::stoi(request.has_param("page") ? request.get_param_value("page") : "0");
      nlohmann::json cards = nlohmann::json::array();
      const int first = page * pages->feed_page_size;
      const int last = std::min(pages->feed_total, first + pages->feed_page_size);
      for (int i = first; i < last; ++i) {
        cards.push_back({{"id", fmt::format("65{:022x}", i)}, {"title", fmt::format("咖啡 {}", i)}, {"likes", "1.2万"}});
      }
      response.set_content(nlohmann::json{{"cards", cards}, {"has_more", pages->feed_more}}.dump(), "application/json");
    });
    // The submission's wait for the results page stays the product's: a
    // submission that settles ends it at once, and a shorter one lets a slow
    // results page fall back to a second navigation. Only a case that runs
    // it out on a page that never settles shortens it.
    XhsTiming& timing = xhs_timing();
    timing.feed_scroll_pause = std::chrono::milliseconds(50);
    timing.more_cards_poll = std::chrono::milliseconds(100);
    timing.more_cards_wait = std::chrono::milliseconds(800);
    timing.filter_open_pause = std::chrono::milliseconds(50);
    timing.login_state_wait = std::chrono::milliseconds(1500);
    install_recognizer("");
  }

  static std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
    if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
  }
  // Serves the profile start page (the sidebar's "我") at /explore.
  std::function<void()> profile_start_;

  static std::string fixture_text(const std::string& file) {
    return fs::read_file(std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "xhs" / file);
  }
  void serve(const std::string& path, const std::string& file) {
    server_.route("GET", path, [text = fixture_text(file)](const httplib::Request&, httplib::Response& response) {
      response.set_content(text, "text/html; charset=utf-8");
    });
  }

  // The beacons and requests of one path, in order, as "path?query".
  std::vector<std::string> requests_under(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) {
      if (!request.path.starts_with(prefix)) continue;
      out.push_back(request.query.empty() ? request.path : request.path + "?" + request.query);
    }
    return out;
  }
  std::size_t beacons(const std::string& what) const { return requests_under("/log/" + what).size(); }

  // Opens the results page of a keyword and waits for its first cards.
  void open_results(const std::string& keyword) {
    page_->navigate(xhs_search_url(keyword), std::chrono::seconds(30), kNoStop);
    for (int i = 0; i < 100 && page_->evaluate("document.querySelectorAll('section.note-item').length", kNoStop) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Changes what the routes serve from now on.
  template <class Change>
  void set_pages(Change change) {
    std::lock_guard lock(pages_->mutex);
    change(*pages_);
  }

  std::shared_ptr<SearchPages> pages_ = std::make_shared<SearchPages>();
};

}  // namespace norva::sites::xhs
